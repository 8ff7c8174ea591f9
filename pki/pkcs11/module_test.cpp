// Loading PKCS#11 modules against SoftHSM2 and the test module: sharing by
// realpath, finalising once, the fall-back without locking arguments and
// its module-call lock, the default path, a module without slots, and the
// module information against pkcs11-tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pki/pkcs11/p11_test_util.h"

namespace {

using namespace p11test;

TEST(P11Module, LoadingTwiceSharesOneRecordAndFinalisesOnce) {
  SoftHsm hsm;
  hsm.initToken("one");
  TestModule module;
  Zrpki_P11Lib *first = nullptr, *second = nullptr;
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, TestModule::path(), &first), 0) << newestMessage();
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, TestModule::path(), &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->refs, 2);
  EXPECT_EQ(first->callbacksAccepted, 1);
  EXPECT_EQ(module.count("C_Initialize"), 1);
  zrpkiex_p11_lib_release(kVersion, first);
  EXPECT_EQ(module.count("C_Finalize"), 0);
  zrpkiex_p11_lib_release(kVersion, second);
  EXPECT_EQ(module.count("C_Finalize"), 1);
  // Loaded again after the last release: a new initialisation.
  LibRef again;
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, TestModule::path(), &again.lib), 0) << newestMessage();
  EXPECT_EQ(module.count("C_Initialize"), 2);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST(P11Module, SymbolicLinkAndTargetAreOneRecord) {
  SoftHsm hsm;
  jxtest::TempDir dir;
  char* target = realpath(kSoftHsmLink, nullptr);
  ASSERT_NE(target, nullptr);
  const std::string link = dir.file("module.so");
  ASSERT_EQ(symlink(target, link.c_str()), 0);
  LibRef byLink, byTarget, byDebianLink;
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, link.c_str(), &byLink.lib), 0) << newestMessage();
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, target, &byTarget.lib), 0) << newestMessage();
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, kSoftHsmLink, &byDebianLink.lib), 0);
  EXPECT_EQ(byLink.lib, byTarget.lib);
  EXPECT_EQ(byLink.lib, byDebianLink.lib);
  EXPECT_EQ(byLink.lib->refs, 3);
  EXPECT_STREQ(byLink.lib->fullPath, target);
  std::free(target);
}

TEST(P11Module, RefusedLockingArgumentsFallBackUnderTheModuleCallLock) {
  LoadedModule loaded("one", "refuse_args", 1);
  Zrpki_P11Token* token = loaded.token;
  ASSERT_NE(token, nullptr) << newestMessage();
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0) << newestMessage();
  EXPECT_EQ(loaded.ref.lib->callbacksAccepted, 0);
  EXPECT_EQ(loaded.module.count("C_Initialize"), 2);
  // Threads that reach the module at once: each call is made alone.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([token] {
      for (int i = 0; i < 50; ++i) {
        int flags = 0;
        char* label = nullptr;
        EXPECT_EQ(zrpkiex_p11_token_get_flags(kVersion, token, &flags), 0);
        EXPECT_EQ(zrpkiex_p11_token_get_label(kVersion, token, &label), 0);
        zrpki_mem_free(kVersion, label);
        EXPECT_EQ(zrpkiex_p11_slot_get_flags(kVersion, token->slot, &flags), 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(loaded.module.count("C_GetTokenInfo"), 400);
  EXPECT_EQ(loaded.module.overlaps(), 0);
}

// One case of the default path: set (or clear) it, load with a null path.
struct DefaultPathCase {
  const char* name;
  const char* defaultPath;  // null: cleared
  bool loads;
};

const DefaultPathCase kDefaultPathCases[] = {
    {"cleared default", nullptr, false},
    {"SoftHSM2 as default", kSoftHsmLink, true},
    {"missing file", "/nonexistent/libnothing.so", false},
};

TEST(P11Module, DefaultPath) {
  SoftHsm hsm;
  for (const DefaultPathCase& c : kDefaultPathCases) {
    SCOPED_TRACE(c.name);
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpkiex_p11_set_lib_path(kVersion, c.defaultPath), 0);
    Zrpki_P11Lib* lib = nullptr;
    EXPECT_EQ(zrpkiex_p11_lib_load(kVersion, nullptr, &lib), c.loads ? 0 : -1);
    if (!c.loads) {
      EXPECT_EQ(lib, nullptr);
      EXPECT_EQ(newestCode(), 0x90001);
      continue;
    }
    // The last release of a module takes the default path with it.
    zrpkiex_p11_lib_release(kVersion, lib);
    EXPECT_EQ(zrpkiex_p11_lib_load(kVersion, nullptr, &lib), -1);
    EXPECT_EQ(newestMessage(),
              "bad parameter: filename is NULL and it is not even set with "
              "zrpki_p11_set_lib_path function");
  }
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_lib_load(kVersion, kSoftHsmLink, nullptr), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"0x90001|zrpki_pkcs11|module.cpp|bad parameter: "
                                               "library is NULL"});
  zrpkiex_error_clear(kVersion);
  Zrpki_P11Lib* lib = nullptr;
  EXPECT_EQ(zrpkiex_p11_lib_load(kVersion, "/nonexistent/libnothing.so", &lib), -1);
  EXPECT_EQ(newestMessage(), "error loading PKCS#11 library: /nonexistent/libnothing.so");
}

TEST(P11Module, ModuleWithoutSlots) {
  LoadedModule loaded("one", "no_slots", 1);
  ASSERT_NE(loaded.ref.lib, nullptr);
  EXPECT_EQ(loaded.ref.lib->slotCount, 0);
  EXPECT_EQ(loaded.token, nullptr);
  Zrpki_P11SlotIter* slots = nullptr;
  ASSERT_EQ(zrpkiex_p11_slot_iter_create(kVersion, loaded.ref.lib, &slots), 0);
  Zrpki_P11Slot* slot = nullptr;
  EXPECT_EQ(zrpkiex_p11_slot_iter_next(kVersion, slots, &slot), 0);
  zrpkiex_p11_slot_iter_release(kVersion, slots);
}

TEST(P11Module, InformationEqualsPkcs11Tool) {
  SoftHsm hsm;
  const std::string shown =
      run(std::string("pkcs11-tool --module ") + kSoftHsmLink + " --show-info");
  std::smatch cryptoki, manufacturer, library;
  ASSERT_TRUE(std::regex_search(shown, cryptoki, std::regex("Cryptoki version (\\d+)\\.(\\d+)")))
      << shown;
  ASSERT_TRUE(std::regex_search(shown, manufacturer, std::regex("Manufacturer +(.*)\n"))) << shown;
  ASSERT_TRUE(
      std::regex_search(shown, library, std::regex("Library +(.*) \\(ver (\\d+)\\.(\\d+)\\)")))
      << shown;
  LibRef ref;
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, kSoftHsmLink, &ref.lib), 0) << newestMessage();
  char *vendor = nullptr, *description = nullptr;
  ASSERT_EQ(zrpkiex_p11_lib_get_vendor_info(kVersion, ref.lib, &vendor, &description), 0);
  EXPECT_EQ(vendor, manufacturer[1].str());
  EXPECT_EQ(description, library[1].str());
  zrpki_mem_free(kVersion, vendor);
  zrpki_mem_free(kVersion, description);
  EXPECT_EQ(zrpkiex_p11_lib_get_vendor_info(kVersion, ref.lib, nullptr, nullptr), 0);
  int numbers[4] = {-1, -1, -1, -1};
  ASSERT_EQ(zrpkiex_p11_lib_get_ver_info(kVersion, ref.lib, &numbers[0], &numbers[1], &numbers[2],
                                         &numbers[3]),
            0);
  EXPECT_EQ(numbers[0], std::stoi(cryptoki[1]));
  EXPECT_EQ(numbers[1], std::stoi(cryptoki[2]));
  EXPECT_EQ(numbers[2], std::stoi(library[2]));
  EXPECT_EQ(numbers[3], std::stoi(library[3]));
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_lib_get_ver_info(kVersion, nullptr, nullptr, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"0x90003|zrpki_pkcs11|module.cpp|bad parameter: "
                                               "library is NULL"});
}

// The locking callbacks' lines reach standard error only with
// MVPKI_INIT_DEBUG set.
TEST(P11Module, MutexLinesOnlyWithInitDebug) {
  for (const bool debug : {false, true}) {
    SoftHsm hsm;
    hsm.initToken("one");
    zrpkitest::Environment environment;
    environment.set("MVPKI_INIT_DEBUG", debug ? std::optional<std::string>("1") : std::nullopt);
    jxtest::TempDir dir;
    const std::string errFile = dir.file("stderr");
    fflush(stderr);
    const int saved = dup(2);
    FILE* capture = fopen(errFile.c_str(), "w");
    ASSERT_NE(capture, nullptr);
    dup2(fileno(capture), 2);
    {
      LibRef ref;
      EXPECT_EQ(zrpkiex_p11_lib_load(kVersion, kSoftHsmLink, &ref.lib), 0);
      Zrpki_P11Token* token = firstToken(ref.lib);
      zrpkiex_p11_token_release(kVersion, token);
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(capture);
    const std::string written = jxtest::readFile(errFile);
    if (debug) {
      EXPECT_NE(written.find("mutex created\n"), std::string::npos) << written;
      EXPECT_NE(written.find("mutex locked\n"), std::string::npos) << written;
    } else {
      EXPECT_EQ(written, "");
    }
  }
}

}  // namespace
