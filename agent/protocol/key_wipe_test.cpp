// Key material is wiped once used: while a watch is on, every block handed
// back to operator delete is searched for the hex texts of the keys in the
// key store file, so a text of keys that was freed without being wiped (a
// value read, the file's text, a buffer left behind by growing) shows. This
// file replaces the global operator new and delete of the test executable.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "agent/protocol/gss.h"
#include "agent/protocol/key_store.h"
#include "agent/protocol/python_peer_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::size_t kMaxPatterns = 8;
constexpr std::size_t kPatternSize = 64;

// Written only while no watch is on; read by inspect() during one.
char g_patterns[kMaxPatterns][kPatternSize];
std::size_t g_patternCount = 0;
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};

void inspect(void* block) noexcept {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(block);
  for (std::size_t i = 0; i < g_patternCount; ++i) {
    if (memmem(block, size, g_patterns[i], kPatternSize) != nullptr) ++g_found;
  }
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace {

using jxtest::writeFile;
using peertest::Bytes;
using peertest::hex;
using peertest::unhex;
namespace ks = keystore;

// Watches freed blocks for the keys' hex texts, in both cases, while it lives.
class Watch {
 public:
  explicit Watch(std::initializer_list<std::string_view> hexTexts) {
    g_patternCount = 0;
    for (const std::string_view text : hexTexts) {
      for (const bool upper : {false, true}) {
        char* pattern = g_patterns[g_patternCount++];
        for (std::size_t i = 0; i < kPatternSize; ++i) {
          const auto c = static_cast<unsigned char>(text[i]);
          pattern[i] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
        }
      }
    }
    g_found = 0;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
  int found() const { return g_found; }
};

TEST(KeyWipe, KeyTextsAreWipedBeforeTheyAreFreed) {
  jxtest::TempDir dir;
  ks::resetSelection();
  writeFile(dir.file("libjxkeystore.so"), "the key store plug-in");
  ks::setKeyStoreEnvironment(dir.path().c_str(), ks::kDefaultCompanyKeyMaterial);
  KeyStoreSettings settings;
  settings.agentDirectory = dir.path().c_str();
  const std::string store = dir.file("agent.kstr");
  const std::string companyKey = hex(std::string("a company key from a key package"));
  const std::string storedNameKey = hex(std::string("the enciphered name key 32 bytes"));
  // Many other entries, so that reading the file takes more than one buffer.
  std::string text =
      "[CompanyKey]\n2.0 = " + companyKey + "\n[AGENT1]\n0.0 = " + storedNameKey + "\n[OTHERS]\n";
  for (int i = 0; i < 400; ++i) text += std::to_string(i) + ".0 = " + std::string(64, 'A') + "\n";
  writeFile(store, text);

  peertest::PythonPeer peer{"key_store_peer.py"};
  const Bytes package =
      unhex(peer.ask("key_package number=0 flags=2 agent=" + hex(std::string("AGENT1")) +
                     " company=" + companyKey + " name_key=" + storedNameKey +
                     " pass=" + hex(std::string("SYSTEM1")))["package"]);
  const Bytes start =
      unhex(peer.ask("start key=" + companyKey + " encipher=1 agent=" + hex(std::string("AGENT1")) +
                     " plugin=" + hex(std::string("jxkeystore")) +
                     " file=" + hex(std::string("moved.kstr")))["package"]);
  int found = 0;
  {
    Watch watch{companyKey, storedNameKey};
    {
      KeyStore keys("SYSTEM1", "AGENT1", store.c_str(), settings);  // reads 2.0
      unsigned char key[32];
      std::size_t length = sizeof key;
      ks::getMachineKey("AGENT1", 0, key, &length);        // reads 0.0
      keys.importPackage(package.data(), package.size());  // writes 2.0 and 0.0
      keys.processCommand(kGssClassStartPackage, start.data(), start.size(),
                          ks::CommandLink::kServerLink);  // checks 4.0, writes 0.0
    }
    found = watch.found();
  }
  EXPECT_EQ(found, 0);
  ks::resetSelection();

  // The watch itself: a copy of a key text freed as it is shows.
  Watch watch{companyKey};
  {
    const std::string copy = companyKey;
    asm volatile("" : : "r"(copy.data()) : "memory");
  }
  EXPECT_EQ(watch.found(), 1);
}

}  // namespace
