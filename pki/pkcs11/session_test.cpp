// The session pool, login counting and token and PIN management against
// SoftHSM2 and the test module; pkcs11-tool logs in with the PIN set here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mvpki_layout.h"
#include "pki/base/base_module.h"
#include "pki/pkcs11/p11_test_util.h"

namespace {

using namespace p11test;

using TokenFixture = LoadedModule;

int loginUser(Zrpki_P11Token* token, const char* pin) {
  return zrpkiex_p11_token_login_user(kVersion, token, bytes(pin), std::strlen(pin));
}

TEST(P11Session, PoolOfOneIsSharedByTwoThreads) {
  TokenFixture f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_P11Session* held = zrpki_p11_session_acquire(kVersion, f.token);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(f.token->refs, 2);
  std::atomic<bool> givenBack{false};
  std::promise<void> started;
  std::thread second([&] {
    started.set_value();
    Zrpki_P11Session* got = zrpki_p11_session_acquire(kVersion, f.token);
    // Only the first holder's release can have freed the single session.
    EXPECT_TRUE(givenBack.load());
    EXPECT_EQ(got, held);
    zrpki_p11_session_release(kVersion, got);
  });
  started.get_future().wait();
  givenBack = true;
  zrpki_p11_session_release(kVersion, held);
  second.join();
  EXPECT_EQ(f.token->inUseCount, 0);
  EXPECT_EQ(f.token->refs, 1);
}

TEST(P11Session, PoolGrowsAndNeverShrinks) {
  TokenFixture f;
  ASSERT_NE(f.token, nullptr);
  EXPECT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 3), 3);
  EXPECT_EQ(f.module.count("C_OpenSession"), 3);
  EXPECT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 2), 3);
  EXPECT_EQ(f.module.count("C_OpenSession"), 3);
  // Three taken at once are three different sessions.
  Zrpki_P11Session* taken[3];
  for (auto*& session : taken) session = zrpki_p11_session_acquire(kVersion, f.token);
  EXPECT_NE(taken[0]->handle, taken[1]->handle);
  EXPECT_NE(taken[1]->handle, taken[2]->handle);
  EXPECT_EQ(f.token->inUseCount, 3);
  for (auto* session : taken) zrpki_p11_session_release(kVersion, session);
  // Given back last, taken first.
  Zrpki_P11Session* again = zrpki_p11_session_acquire(kVersion, f.token);
  EXPECT_EQ(again, taken[2]);
  zrpki_p11_session_release(kVersion, again);
}

TEST(P11Session, RefusedThirdSessionLeavesTwo) {
  TokenFixture f("one", "open_limit", 2);
  ASSERT_NE(f.token, nullptr);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 3), 2);
  EXPECT_EQ(errors(), std::vector<std::string>{"0x90017|zrpki_pkcs11|session.cpp|C_OpenSession "
                                               "failed: CKR_SESSION_COUNT"});
  EXPECT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 1), 2);
}

TEST(P11Session, LoginsAndLogoutsAreCounted) {
  TokenFixture f;
  ASSERT_NE(f.token, nullptr);
  EXPECT_EQ(loginUser(f.token, kUserPin), 0) << newestMessage();
  EXPECT_EQ(loginUser(f.token, kUserPin), 0) << newestMessage();
  EXPECT_EQ(f.module.count("C_Login"), 1);
  EXPECT_EQ(zrpkiex_p11_token_logout(kVersion, f.token), 0);
  EXPECT_EQ(f.module.count("C_Logout"), 0);
  EXPECT_EQ(zrpkiex_p11_token_logout(kVersion, f.token), 0);
  EXPECT_EQ(f.module.count("C_Logout"), 1);
  // A logout the library did not count reaches the module; SoftHSM2 accepts
  // it although nobody is logged in.
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_token_logout(kVersion, f.token), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"0x3|zrpki_pkcs11|session.cpp|null token pointer"});
  EXPECT_EQ(f.module.count("C_Logout"), 2);
}

struct LoginFailure {
  const char* name;
  bool userFirst;  // log the user in first
  bool so;         // then log in as the security officer
  const char* pin;
  const char* message;
};

const LoginFailure kLoginFailures[] = {
    {"wrong user PIN", false, false, "00000000", "C_Login failed with CKR_PIN_INCORRECT"},
    {"SO after user", true, true, kSoPin, "C_Login failed with CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
};

TEST(P11Session, LoginFailuresNameTheModulesResult) {
  for (const LoginFailure& c : kLoginFailures) {
    SCOPED_TRACE(c.name);
    TokenFixture f;
    ASSERT_NE(f.token, nullptr);
    if (c.userFirst) {
      ASSERT_EQ(loginUser(f.token, kUserPin), 0) << newestMessage();
    }
    zrpkiex_error_clear(kVersion);
    const int result =
        c.so ? zrpkiex_p11_token_login_so(kVersion, f.token, bytes(c.pin), std::strlen(c.pin))
             : loginUser(f.token, c.pin);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errors(), std::vector<std::string>{std::string("0x90015|zrpki_pkcs11|session.cpp|") +
                                                 c.message});
  }
}

// A token's logins go with the token object: a new object's session that
// receives an old handle logs in at the module again, so a wrong PIN fails.
TEST(P11Session, LoginRecordsGoWithTheToken) {
  TokenFixture f;
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(loginUser(f.token, kUserPin), 0) << newestMessage();
  Zrpki_P11Slot* slot = f.token->slot;
  zrpkiex_p11_slot_addref(kVersion, slot);
  zrpkiex_p11_token_release(kVersion, f.token);
  f.token = nullptr;
  ASSERT_EQ(zrpkiex_p11_slot_get_token(kVersion, slot, &f.token), 0);
  zrpkiex_p11_slot_release(kVersion, slot);
  EXPECT_EQ(loginUser(f.token, "00000000"), -1);
  EXPECT_EQ(newestMessage(), "C_Login failed with CKR_PIN_INCORRECT");
  EXPECT_EQ(loginUser(f.token, kUserPin), 0) << newestMessage();
  EXPECT_EQ(f.module.count("C_Login"), 3);
}

// PINs and their lengths reach the trace as "<hidden>" only.
TEST(P11Session, PinsAreTracedHidden) {
  SoftHsm hsm;
  jxtest::TempDir home;
  std::filesystem::create_symlink(ZRPKI_LOG_SO, home.file(MVPKI_LOG_LIB_FILE));
  jxtest::writeFile(home.file(MVPKI_LOG_CONFIG_FILE), "file = trace.log\n");
  ASSERT_EQ(zrpki_set_home(kVersion, home.path().c_str()), 0);
  hsm.initToken("one");
  // Letters: digits could turn up in the trace's addresses and times.
  constexpr char kNewPin[] = "NewPinQz";
  {
    LibRef ref;
    ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, kSoftHsmLink, &ref.lib), 0) << newestMessage();
    Zrpki_P11Token* token = firstToken(ref.lib);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(loginUser(token, kUserPin), 0);
    EXPECT_EQ(zrpkiex_p11_token_set_pin(kVersion, token, bytes(kUserPin), 8, bytes(kNewPin), 8), 0);
    EXPECT_EQ(zrpkiex_p11_token_logout(kVersion, token), 0);
    zrpkiex_p11_token_release(kVersion, token);
  }
  const std::string trace = jxtest::readFile(home.file("trace.log"));
  EXPECT_NE(trace.find("--> zrpkiex_p11_token_login_user() with args: 324, 0x"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find(", <hidden>, <hidden>\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("<hidden>, <hidden>, <hidden>, <hidden>\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(kUserPin), std::string::npos);
  EXPECT_EQ(trace.find(kNewPin), std::string::npos);
}

TEST(P11Session, BadParameters) {
  SoftHsm hsm;
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(loginUser(nullptr, kUserPin), -1);
  EXPECT_EQ(zrpkiex_p11_token_logout(kVersion, nullptr), -1);
  EXPECT_EQ(zrpkiex_p11_token_init(kVersion, nullptr, bytes(kSoPin), 8, "x"), -1);
  EXPECT_EQ(zrpkiex_p11_token_set_pin(kVersion, nullptr, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(zrpkiex_p11_token_open_sessions(kVersion, nullptr, 2), -1);
  const std::string prefix = "0x90015|zrpki_pkcs11|session.cpp|bad parameter: ";
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          prefix + "token is NULL", prefix + "token is NULL",
                          prefix + "slot is NULL", prefix + "token is NULL",
                          "0x90017|zrpki_pkcs11|session.cpp|bad parameter: token is NULL"}));
}

// Makes a token in the free slot through the library. SoftHSM2 then lists a
// new free slot, which this load of the module never listed, and gives the
// new token a slot id of its own at its next initialisation.
TEST(P11Session, TokenMadeHereIsUsableAfterTheNextLoad) {
  SoftHsm hsm;
  hsm.initToken("one");
  TestModule module;
  module.set("hide_uninit", 1);  // the free slot shows no token
  const char* label = "made here";
  CK_SLOT_ID madeIn = 0;
  {
    LibRef ref;
    ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, TestModule::path(), &ref.lib), 0) << newestMessage();
    ASSERT_EQ(ref.lib->slotCount, 2);
    Zrpki_P11Slot* free = nullptr;
    for (int i = 0; i < ref.lib->slotCount && free == nullptr; ++i) {
      Zrpki_P11Slot* slot = zrpki_p11_lib_get_slot(kVersion, ref.lib, ref.lib->slotIds[i]);
      int flags = 0;
      ASSERT_EQ(zrpkiex_p11_slot_get_flags(kVersion, slot, &flags), 0);
      if (!(flags & CKF_TOKEN_PRESENT)) {
        free = slot;
      } else {
        zrpkiex_p11_slot_release(kVersion, slot);
      }
    }
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(zrpkiex_p11_token_init(kVersion, free, bytes(kSoPin), 8, nullptr), -1);
    EXPECT_EQ(module.count("C_InitToken"), 0);
    EXPECT_EQ(zrpkiex_p11_token_init(kVersion, free, bytes(kSoPin), 8, label), 0)
        << newestMessage();
    madeIn = free->slotId;
    zrpkiex_p11_slot_release(kVersion, free);

    module.set("hide_uninit", 0);
    zrpkiex_error_clear(kVersion);
    Zrpki_P11TokenIter* iter = nullptr;
    ASSERT_EQ(zrpkiex_p11_token_iter_create(kVersion, ref.lib, &iter), 0);
    int steps = 0, failures = 0;
    Zrpki_P11Token* token = nullptr;
    for (int step; (step = zrpkiex_p11_token_iter_next(kVersion, iter, &token)) != 0; ++steps) {
      if (step == 1) zrpkiex_p11_token_release(kVersion, token);
      if (step == -1) ++failures;
    }
    zrpkiex_p11_token_iter_release(kVersion, iter);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(failures, 1);
    bool unknown = false;
    for (const std::string& entry : errors()) {
      unknown = unknown || entry.find("|unknown PKCS#11 slot id: ") != std::string::npos;
    }
    EXPECT_TRUE(unknown);
  }
  // Loaded again: the new token is listed; the SO sets the user PIN, the user
  // changes it, and pkcs11-tool logs in with the new one.
  LibRef ref;
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, TestModule::path(), &ref.lib), 0) << newestMessage();
  Zrpki_P11TokenIter* iter = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_iter_create(kVersion, ref.lib, &iter), 0);
  Zrpki_P11Token* made = nullptr;
  Zrpki_P11Token* token = nullptr;
  while (zrpkiex_p11_token_iter_next(kVersion, iter, &token) == 1) {
    char* text = nullptr;
    ASSERT_EQ(zrpkiex_p11_token_get_label(kVersion, token, &text), 0);
    if (std::string(text) == label && made == nullptr) {
      made = token;
    } else {
      zrpkiex_p11_token_release(kVersion, token);
    }
    zrpki_mem_free(kVersion, text);
  }
  zrpkiex_p11_token_iter_release(kVersion, iter);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->slot->slotId, madeIn);
  ASSERT_EQ(zrpkiex_p11_token_login_so(kVersion, made, bytes(kSoPin), 8), 0) << newestMessage();
  ASSERT_EQ(zrpkiex_p11_token_init_user_pin(kVersion, made, bytes("1111"), 4), 0)
      << newestMessage();
  ASSERT_EQ(zrpkiex_p11_token_logout(kVersion, made), 0) << newestMessage();
  ASSERT_EQ(loginUser(made, "1111"), 0) << newestMessage();
  ASSERT_EQ(zrpkiex_p11_token_set_pin(kVersion, made, bytes("1111"), 4, bytes("222222"), 6), 0)
      << newestMessage();
  ASSERT_EQ(zrpkiex_p11_token_logout(kVersion, made), 0) << newestMessage();
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_token_init_user_pin(kVersion, made, bytes("1111"), 4), -1);
  EXPECT_EQ(newestMessage(), "C_InitPIN failed with CKR_USER_NOT_LOGGED_IN");
  zrpkiex_p11_token_release(kVersion, made);

  const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsmLink +
                           " --token-label '" + label + "' --login --list-objects --pin ";
  int status = -1;
  std::string output = run(tool + "222222", &status);
  EXPECT_EQ(status, 0) << output;
  output = run(tool + "1111", &status);
  EXPECT_NE(status, 0) << output;
}

}  // namespace
