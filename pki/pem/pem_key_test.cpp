// PEM keys: the blocks written for private and public RSA and DSA keys,
// plain and under a passphrase, opened by the openssl command; keys that
// `openssl genpkey`, `pkcs8 -topk8` and `pkey -traditional` write read
// back; the refusals; and the key file's mode and replacement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pki/certdb/certdb_test_util.h"
#include "pki/pem/pem.h"

namespace {

using certdbtest::kVersion;
using certdbtest::newestCode;
using certtest::newestMessage;
using certtest::quoted;
using cryptotest::readBack;
using cryptotest::runCommand;

constexpr int kAes128Cbc = 1024 + 28;
constexpr int kDes3Cbc = 1024 + 12;
constexpr int kAes256Cbc = 1024 + 36;
const char kPhrase[] = "s3cret phrase!";

// A software key (the test releases it) for a private key's DER or for its
// public half.
Zrpki_Key* softwareKey(const std::string& der, bool isPrivate) {
  EVP_PKEY* pkey = cryptotest::privateKeyFromDer(der);
  EVP_PKEY* half = isPrivate ? nullptr : cryptotest::publicHalfOf(pkey);
  Zrpki_Key* key = cryptotest::libraryKeyOf(isPrivate ? pkey : half);
  EVP_PKEY_free(half);
  EVP_PKEY_free(pkey);
  return key;
}

std::string pemOfKey(Zrpki_Key* key, int cipher, const char* passphrase) {
  char* text = nullptr;
  const int length = zrpkiex_key_to_pem_buf(kVersion, key, &text, cipher, passphrase);
  if (length < 0) return "(failed)";
  EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
  std::string pem(text, length);
  zrpki_mem_free(kVersion, text);
  return pem;
}

// The generated key as PKCS#8 DER, by `openssl pkcs8`.
std::string pkcs8Der(const std::string& kind) {
  return readBack("openssl pkcs8 -topk8 -nocrypt -inform DER -in {} -outform DER",
                  cryptotest::generatedKeyDer(kind));
}

// The PKCS#8 DER of a library key.
std::string pkcs8Of(Zrpki_Key* key) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_key_exp_p8_priv_key(kVersion, key, &der);
  return cryptotest::takeBuffer(der, length);
}

// The key `text` reads to, as PKCS#8 DER; "(failed)" when it does not.
std::string readKey(const std::string& text, const char* passphrase) {
  Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(1);
  if (zrpkiex_pem_buf_to_key(kVersion, text.data(), static_cast<int>(text.size()), passphrase,
                             &key) != 0) {
    EXPECT_EQ(key, nullptr);
    return "(failed)";
  }
  std::string der = pkcs8Of(key);
  zrpkiex_key_release(kVersion, key);
  return der;
}

// The DER between a block's boundaries, decoded by `openssl base64 -d`.
std::string blockContent(const std::string& pem) {
  const size_t begin = pem.find('\n') + 1;
  const size_t end = pem.find("-----END");
  return readBack("openssl base64 -d -in {}", pem.substr(begin, end - begin));
}

struct WrittenBlock {
  const char* kind;
  bool isPrivate;
  int cipher;
  const char* passphrase;
  const char* label;
  const char* dekInfo;  // null: not encrypted
};

TEST(PemKey, WrittenBlocksCarryTheLabelsAndOpenWithOpenssl) {
  cryptotest::CryptoModule module;
  const WrittenBlock blocks[] = {
      {"rsa2048", true, 0, nullptr, "RSA PRIVATE KEY", nullptr},
      {"rsa2048", true, kAes128Cbc, kPhrase, "RSA PRIVATE KEY", "AES-128-CBC"},
      {"rsa2048", true, 0, "", "RSA PRIVATE KEY", nullptr},
      {"dsa1024", true, 0, nullptr, "DSA PRIVATE KEY", nullptr},
      {"dsa1024", true, kDes3Cbc, kPhrase, "DSA PRIVATE KEY", "DES-EDE3-CBC"},
      {"rsa2048", false, 0, nullptr, "RSA PUBLIC KEY", nullptr},
      {"dsa1024", false, 0, nullptr, "DSA PUBLIC KEY", nullptr},
      {"rsa2048", false, kAes256Cbc, kPhrase, "RSA PUBLIC KEY", "AES-256-CBC"},
  };
  jxtest::TempDir dir;
  for (const WrittenBlock& block : blocks) {
    SCOPED_TRACE(std::string(block.label) + " " + std::to_string(block.cipher));
    const std::string& der = cryptotest::generatedKeyDer(block.kind);
    Zrpki_Key* key = softwareKey(der, block.isPrivate);
    const std::string pem = pemOfKey(key, block.cipher, block.passphrase);
    zrpkiex_key_release(kVersion, key);
    EXPECT_EQ(pem.rfind(std::string("-----BEGIN ") + block.label + "-----\n", 0), 0u) << pem;
    EXPECT_NE(pem.find(std::string("-----END ") + block.label + "-----\n"), std::string::npos);
    if (block.dekInfo == nullptr) {
      EXPECT_EQ(pem.find("Proc-Type"), std::string::npos);
    } else {
      EXPECT_NE(pem.find("Proc-Type: 4,ENCRYPTED\nDEK-Info: " + std::string(block.dekInfo) + ","),
                std::string::npos);
    }
    if (block.isPrivate) {
      const std::string path = dir.file("key.pem");
      jxtest::writeFile(path, pem);
      const std::string pass = block.dekInfo == nullptr ? "" : " -passin pass:" + quoted(kPhrase);
      EXPECT_EQ(runCommand("openssl pkey -in " + path + pass + " -outform DER"),
                readBack("openssl pkey -inform DER -in {} -outform DER", der));
      EXPECT_EQ(readKey(pem, block.passphrase), pkcs8Der(block.kind));
    } else if (block.dekInfo == nullptr) {
      const std::string expected =
          block.label[0] == 'R'
              ? readBack("openssl rsa -inform DER -in {} -RSAPublicKey_out -outform DER", der)
              : readBack("openssl pkey -inform DER -in {} -pubout -outform DER", der);
      EXPECT_EQ(blockContent(pem), expected);
      // No private key block in it.
      EXPECT_EQ(readKey(pem, nullptr), "(failed)");
      EXPECT_EQ(newestCode(), 0xb0001);
      EXPECT_EQ(newestMessage(), "looking for start of key");
    }
  }
}

struct OpensslKey {
  const char* kind;
  const char* command;  // {} stands for the DER key file
  const char* passphrase;
};

TEST(PemKey, ReadsKeysOpensslWrites) {
  cryptotest::CryptoModule module;
  const OpensslKey keys[] = {
      {"rsa2048", "openssl pkey -inform DER -in {}", nullptr},
      {"rsa2048", "openssl pkcs8 -topk8 -v2 aes256 -inform DER -in {} -passout pass:x", "x"},
      {"rsa2048", "openssl pkey -inform DER -in {} -traditional -aes128 -passout pass:x", "x"},
      {"dsa1024", "openssl pkey -inform DER -in {} -traditional", nullptr},
      {"dsa1024", "openssl pkcs8 -topk8 -v2 aes256 -inform DER -in {} -passout pass:x", "x"},
  };
  for (const OpensslKey& key : keys) {
    SCOPED_TRACE(key.command);
    const std::string& der = cryptotest::generatedKeyDer(key.kind);
    const std::string pem = readBack(key.command, der);
    EXPECT_EQ(readKey(pem, key.passphrase), pkcs8Der(key.kind));
    if (key.passphrase != nullptr) {
      EXPECT_EQ(readKey(pem, "wrong"), "(failed)");
      EXPECT_EQ(newestCode(), 10);
      EXPECT_EQ(newestMessage(), "loading key from PEM");
      // Without a passphrase the block stays closed (nobody is asked).
      EXPECT_EQ(readKey(pem, nullptr), "(failed)");
      EXPECT_EQ(newestCode(), 10);
      EXPECT_EQ(readKey(pem, ""), "(failed)");
    }
  }
  // A certificate block before the key.
  certdbtest::CertMaker maker;
  const std::string& der = cryptotest::generatedKeyDer("rsa2048");
  const std::string mixed = certdbtest::opensslPem(maker.make("/CN=before", "01")) + "text\n" +
                            readBack("openssl pkey -inform DER -in {}", der);
  EXPECT_EQ(readKey(mixed, nullptr), pkcs8Der("rsa2048"));
  // Keys of other algorithms are not taken.
  EXPECT_EQ(readKey(readBack("openssl pkey -inform DER -in {}", cryptotest::generatedKeyDer("ec")),
                    nullptr),
            "(failed)");
  EXPECT_EQ(newestCode(), 0x30002);
  EXPECT_EQ(readKey("no key here", nullptr), "(failed)");
  EXPECT_EQ(newestCode(), 0xb0001);
  // Broken blocks are not missing ones.
  std::string broken = readBack("openssl pkey -inform DER -in {}", der);
  EXPECT_EQ(readKey(broken.substr(0, 200), nullptr), "(failed)");
  EXPECT_EQ(newestCode(), 10);
  broken.replace(broken.find('\n') + 70, 4, "!@#$");
  EXPECT_EQ(readKey(broken, nullptr), "(failed)");
  EXPECT_EQ(newestCode(), 10);
}

TEST(PemKey, WriteRefusals) {
  cryptotest::CryptoModule module;
  Zrpki_Key* key = softwareKey(cryptotest::generatedKeyDer("rsa2048"), true);
  const std::string both = "encrypted PEM requires both a cipher and a passphrase";
  EXPECT_EQ(pemOfKey(key, kAes128Cbc, ""), "(failed)");
  EXPECT_EQ(newestCode(), 3);
  EXPECT_EQ(newestMessage(), both);
  EXPECT_EQ(pemOfKey(key, kAes128Cbc, nullptr), "(failed)");
  EXPECT_EQ(newestMessage(), both);
  EXPECT_EQ(pemOfKey(key, 0, kPhrase), "(failed)");
  EXPECT_EQ(newestCode(), 3);
  EXPECT_EQ(pemOfKey(key, 999, kPhrase), "(failed)");
  EXPECT_EQ(newestCode(), 0x3000e);
  char letter = 0;
  char* given = &letter;
  EXPECT_EQ(zrpkiex_key_to_pem_buf(kVersion, key, &given, 0, nullptr), -1);
  EXPECT_EQ(given, &letter);
  EXPECT_EQ(newestMessage(), "Cannot add to an existing buffer");
  given = nullptr;
  EXPECT_EQ(zrpkiex_key_to_pem_buf(kVersion, nullptr, &given, 0, nullptr), -1);
  Zrpki_Key* read = reinterpret_cast<Zrpki_Key*>(1);
  EXPECT_EQ(zrpkiex_pem_buf_to_key(kVersion, nullptr, 3, nullptr, &read), -1);
  EXPECT_EQ(read, nullptr);
  zrpkiex_key_release(kVersion, key);
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  while (dirent* entry = dir == nullptr ? nullptr : ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  if (dir != nullptr) ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The permission bits of a regular file (lstat: a link is not followed);
// 0 for anything else.
unsigned modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return S_ISREG(status.st_mode) ? status.st_mode & 07777 : 0;
}

TEST(PemKey, KeyFilesAreMode0600AndReplaceTheirPath) {
  cryptotest::CryptoModule module;
  const std::string& der = cryptotest::generatedKeyDer("rsa2048");
  Zrpki_Key* key = softwareKey(der, true);
  jxtest::TempDir dir;
  const std::string path = dir.file("key.pem");
  // An existing file of another mode is replaced.
  jxtest::writeFile(path, "old contents");
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(zrpkiex_key_to_pem_file(kVersion, key, path.c_str(), kAes128Cbc, kPhrase), 0);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"key.pem"});
  Zrpki_Key* read = nullptr;
  ASSERT_EQ(zrpkiex_pem_file_to_key(kVersion, path.c_str(), kPhrase, &read), 0);
  EXPECT_EQ(pkcs8Of(read), pkcs8Der("rsa2048"));
  zrpkiex_key_release(kVersion, read);

  // A symbolic link at the path is replaced; its target stays as it was.
  const std::string target = dir.file("target");
  const std::string link = dir.file("link.pem");
  jxtest::writeFile(target, "target contents");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(zrpkiex_key_to_pem_file(kVersion, key, link.c_str(), 0, nullptr), 0);
  EXPECT_EQ(modeOf(link), 0600u);
  EXPECT_EQ(jxtest::readFile(target), "target contents");
  EXPECT_EQ(runCommand("openssl pkcs8 -topk8 -nocrypt -in " + link + " -outform DER"),
            pkcs8Der("rsa2048"));

  const std::string missing = dir.file("none/key.pem");
  EXPECT_EQ(zrpkiex_key_to_pem_file(kVersion, key, missing.c_str(), 0, nullptr), -1);
  EXPECT_EQ(newestCode(), 8);
  EXPECT_EQ(newestMessage(), "creating file based output stream: " + missing);
  read = reinterpret_cast<Zrpki_Key*>(1);
  EXPECT_EQ(zrpkiex_pem_file_to_key(kVersion, missing.c_str(), nullptr, &read), -1);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(newestMessage(), "creating file based input stream: " + missing);
  // A failed write leaves the path alone.
  EXPECT_EQ(zrpkiex_key_to_pem_file(kVersion, key, path.c_str(), 0, kPhrase), -1);
  EXPECT_EQ(zrpkiex_pem_file_to_key(kVersion, path.c_str(), kPhrase, &read), 0);
  zrpkiex_key_release(kVersion, read);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"key.pem", "link.pem", "target"}));
  zrpkiex_key_release(kVersion, key);
}

}  // namespace
