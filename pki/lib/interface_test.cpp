// The interface table as callers see it: the built libmvpki.so, loaded with
// dlopen from an installation tree and reached only through the table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mvpki_interface.h"
#include "mvpki_layout.h"
#include "pki/ssock/peer_test_util.h"
#include "pki/zrpki_test_util.h"

namespace {

using zrpkitest::kVersion;
using GetInterface = int (*)(int, void**);

void* const kSentinel = reinterpret_cast<void*>(uintptr_t{0x5e5e5e5e5e5e5e5e});
constexpr int kSlots = MVPKI_INTERFACE_SLOTS;

// The rows of the slot list: slot, name, alias, and whether it carries a
// prototype. Read here on its own, not through the generator.
struct SlotRow {
  int slot;
  std::string name;
  std::string alias;
  bool prototype;
};

std::vector<SlotRow> slotRows() {
  std::ifstream in(ZRPKI_INTERFACE_SLOTS);
  EXPECT_TRUE(in.good());
  std::vector<SlotRow> rows;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    const size_t bar = line.find('|');
    std::istringstream words(line.substr(0, bar));
    SlotRow row{};
    int gate = 0;
    if (line.empty() || line[0] == '@' || !(words >> row.slot >> gate >> row.name)) continue;
    words >> row.alias;
    row.prototype = bar != std::string::npos;
    rows.push_back(row);
  }
  return rows;
}

// libmvpki.so and its companions in an installation tree that MVPKIHOME
// names; the library is loaded once per process and stays loaded.
class Library {
 public:
  Library() {
    tree_.addCompanions();
    path_ = tree_.libDir() + MVPKI_LIB_FILE;
    tree_.add(MVPKI_LIB_FILE, ZRPKI_MVPKI_SO);
    environment_.set(MVPKI_HOME_ENV, tree_.home());
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    if (handle_ != nullptr) {
      get_ = reinterpret_cast<GetInterface>(::dlsym(handle_, MVPKI_GET_INTERFACE));
    }
    EXPECT_NE(get_, nullptr);
  }

  int fill(int version, void** table) const { return get_(version, table); }
  // Calls slot `slot` as `Fn` with the version first.
  template <typename Fn, typename... Args>
  auto call(int slot, Args... args) const {
    return reinterpret_cast<Fn>(table_[slot])(kVersion, args...);
  }
  void* symbol(const char* name) const { return ::dlsym(handle_, name); }

  // The whole table, and the companions bound through it the service
  // manager's way (crypto and ssl get the library's path, the thread
  // loader its directory).
  bool bind() {
    if (get_ == nullptr || get_(kVersion, table_.data()) != 0) return false;
    using Load = int (*)(int, const char*, Zrpki_NameCallback);
    return call<Load>(MVPKI_SLOT_mvopenssl_crypto_load_functions_ext, path_.c_str(), nullptr) ==
               0 &&
           call<Load>(MVPKI_SLOT_mvopenssl_ssl_load_functions_ext, path_.c_str(), nullptr) == 0 &&
           call<Load>(MVPKI_SLOT_zrpkiex_thread_load_functions_ext, tree_.libDir().c_str(),
                      nullptr) == 0;
  }
  // Gives the library back (the end of the process's life with it).
  void unload() {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
  void unbind() {
    for (int slot :
         {MVPKI_SLOT_mvopenssl_crypto_unload_functions, MVPKI_SLOT_mvopenssl_ssl_unload_functions,
          MVPKI_SLOT_zrpkiex_thread_unload_functions}) {
      call<void (*)(int)>(slot);
    }
  }

  void* slot(int slot) const { return table_[slot]; }

 private:
  zrpkitest::InstallTree tree_;
  zrpkitest::Environment environment_;
  std::string path_;
  void* handle_ = nullptr;
  GetInterface get_ = nullptr;
  std::vector<void*> table_ = std::vector<void*>(kSlots, nullptr);
};

Library& library() {
  static Library loaded;
  return loaded;
}

TEST(InterfaceTableTest, NullTableIsRefused) {
  for (int version : {-5, 0, 169, 324, 325}) EXPECT_EQ(library().fill(version, nullptr), -1);
}

struct VersionReach {
  int version;
  int result;
  int lastSlot;  // the highest slot written; -1: none
};

TEST(InterfaceTableTest, VersionWritesExactlyItsSlots) {
  const VersionReach cases[] = {
      {-5, 0, 694},  {-1, 0, 694},  {0, 0, 694},   {1, 0, 694},   {169, 0, 694}, {170, 0, 700},
      {171, 0, 704}, {255, 0, 704}, {256, 0, 707}, {323, 0, 707}, {324, 0, 708}, {325, -1, -1},
  };
  for (const VersionReach& c : cases) {
    std::vector<void*> table(kSlots, kSentinel);
    EXPECT_EQ(library().fill(c.version, table.data()), c.result) << c.version;
    for (int slot = 0; slot < kSlots; ++slot) {
      EXPECT_EQ(table[slot] != kSentinel, slot <= c.lastSlot)
          << "version " << c.version << ", slot " << slot;
    }
  }
}

TEST(InterfaceTableTest, EverySlotHoldsItsOwnFunction) {
  std::vector<void*> table(kSlots, kSentinel);
  ASSERT_EQ(library().fill(kVersion, table.data()), 0);
  std::set<void*> seen;
  for (const SlotRow& row : slotRows()) {
    void* const function = table[row.slot];
    // Every row names a built function with its prototype.
    EXPECT_TRUE(row.prototype) << row.name;
    EXPECT_NE(function, nullptr) << "slot " << row.slot << " " << row.name;
    EXPECT_NE(function, kSentinel) << "slot " << row.slot << " " << row.name;
    EXPECT_TRUE(seen.insert(function).second) << "slot " << row.slot << " shares its address";
  }
}

TEST(InterfaceTableTest, LibraryExportsOnlyTheTableAndTheFormatter) {
  EXPECT_NE(library().symbol("mvpki_lib_get_interface"), nullptr);
  EXPECT_NE(library().symbol("zrpki_vsnprintf"), nullptr);
  EXPECT_EQ(library().symbol("zrpkiex_lib_init"), nullptr);
  EXPECT_EQ(library().symbol("zrpkiex_create_security"), nullptr);
}

TEST(InterfaceTableTest, SlotListHas709RowsInOrderWithDistinctNames) {
  const std::vector<SlotRow> rows = slotRows();
  ASSERT_EQ(rows.size(), 709u);
  std::set<std::string> names;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].slot, static_cast<int>(i));
    EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
    if (!rows[i].alias.empty()) {
      EXPECT_TRUE(names.insert(rows[i].alias).second) << rows[i].alias;
    }
  }
}

// Calls a shifted table would send elsewhere: each slot's answer is its own.
TEST(InterfaceTableTest, SlotsAnswerAsTheirFunctions) {
  Library& lib = library();
  ASSERT_TRUE(lib.bind());
  using IntOfVersion = int (*)(int);
  EXPECT_EQ(reinterpret_cast<int (*)()>(lib.slot(MVPKI_SLOT_zrpkiex_lib_get_fips_mode))(), 5);
  lib.call<IntOfVersion>(MVPKI_SLOT_zrpkiex_error_clear);
  EXPECT_EQ(lib.call<IntOfVersion>(MVPKI_SLOT_zrpkiex_error_code), -1);
  EXPECT_EQ(lib.call<IntOfVersion>(MVPKI_SLOT_zrpkiex_lib_cleanup), 2);
  EXPECT_EQ(reinterpret_cast<IntOfVersion>(lib.slot(MVPKI_SLOT_zrpkiex_lib_init))(0), -1);

  ASSERT_EQ(lib.call<mvpki_fn_zrpkiex_lib_init_ex>(MVPKI_SLOT_zrpkiex_lib_init_ex, 1, nullptr), 0);
  EXPECT_EQ(reinterpret_cast<int (*)()>(lib.slot(MVPKI_SLOT_zrpkiex_lib_get_fips_mode))(), 1);
  // The plain sockets' start.
  EXPECT_EQ(lib.call<IntOfVersion>(MVPKI_SLOT_zrpkiex_socket_init), 0);
  lib.call<void (*)(int)>(MVPKI_SLOT_zrpkiex_socket_term);
  Zrpki_Security* policy = nullptr;
  EXPECT_EQ(lib.call<mvpki_fn_zrpkiex_create_security>(MVPKI_SLOT_zrpkiex_create_security, &policy),
            0);
  EXPECT_NE(policy, nullptr);
  lib.call<mvpki_fn_zrpkiex_security_release>(MVPKI_SLOT_zrpkiex_security_release, policy);

  jxtest::TempDir dir;
  const std::string certPath = dir.file("cert.pem");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-subj /CN=table -days 2 -keyout " +
                         dir.file("key.pem") + " -out " + certPath + " 2>/dev/null")
                            .c_str()),
            0);
  Zrpki_Cert* cert = nullptr;
  ASSERT_EQ(lib.call<mvpki_fn_zrpkiex_pem_file_to_cert>(MVPKI_SLOT_zrpkiex_pem_file_to_cert,
                                                        certPath.c_str(), &cert),
            0);
  char* thumbprint = nullptr;
  // The result is the text's length: 20 bytes in hexadecimal.
  ASSERT_EQ(lib.call<mvpki_fn_zrpkiex_cert_get_thumbprint>(MVPKI_SLOT_zrpkiex_cert_get_thumbprint,
                                                           cert, &thumbprint),
            40);
  EXPECT_EQ(std::string(thumbprint), ssocktest::sha1Fingerprint(certPath));
  lib.call<mvpki_fn_zrpki_mem_free>(MVPKI_SLOT_zrpki_mem_free, static_cast<void*>(thumbprint));
  lib.call<mvpki_fn_zrpkiex_cert_release>(MVPKI_SLOT_zrpkiex_cert_release, cert);

  EXPECT_EQ(lib.call<IntOfVersion>(MVPKI_SLOT_zrpkiex_lib_cleanup), 0);
  EXPECT_EQ(reinterpret_cast<int (*)()>(lib.slot(MVPKI_SLOT_zrpkiex_lib_get_fips_mode))(), 5);
  lib.unbind();
}

// For a death test's child: the companions bound and the library started
// in FIPS mode 1, else the child ends with 3.
Library& startedLibrary() {
  Library& lib = library();
  if (!lib.bind() ||
      lib.call<mvpki_fn_zrpkiex_lib_init_ex>(MVPKI_SLOT_zrpkiex_lib_init_ex, 1, nullptr) != 0) {
    std::_Exit(3);
  }
  return lib;
}

// Without its clean-up the library goes with the process: the unload hook
// destroys its locks, and the sanitizers find nothing to report.
TEST(InterfaceTableTest, ProcessExitingWithoutCleanupExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        startedLibrary();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The service manager's way to the end: the last clean-up, the companions
// unloaded, then the library. Nothing the library made stays behind.
TEST(InterfaceTableTest, UnloadAfterTheLastCleanupLeavesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Library& lib = startedLibrary();
        if (lib.call<mvpki_fn_zrpkiex_lib_cleanup>(MVPKI_SLOT_zrpkiex_lib_cleanup) != 0) {
          std::_Exit(4);
        }
        lib.unbind();
        lib.unload();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
