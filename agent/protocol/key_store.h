// The agent's key store: the selection of the company key (the key that
// enciphers the agent's name key in the key store file and the key store
// commands), the key store command by which the server installs a new name
// key over the link (a start package answered by an answer package, a small
// Diffie-Hellman style exchange), the import of a key package from the
// configuration, the digest of the key store plug-in file, and the key
// source that the security layer calls (gss_setCallbacks).
//
// The agent context creates one KeyStore at start, before any link is
// served:
//   KeyStoreSettings settings{agentDirectory, companyKeyFile};
//   KeyStore store(systemName, agentName, keyStoreFileName(iniName, configured), settings);
//   store.importPackage(bytes, n);  // [AUTHORIZATION] InitialPackage, when set
// and hands every "GSS" body of class 16 on the CP link it opened, while the
// link is not yet protected, to KeyStore::processCommand, sending the answer
// back as a "GSS" body.
//
// The key state (company key, plug-in name and digest, key store file, the
// exchange's primes) is process-wide and guarded by one lock; an operation
// that fails leaves it and the key store file unchanged. Key values and pass
// phrases never reach a log or a trace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/tstring.h"
#include "agent/protocol/key_packages.h"
#include "agent/protocol/key_store_file.h"

// A failed key store operation: its code (key_store_codes.def) and a text;
// an empty text reads "<code's text>, <code>." ("Unknow error" for codes
// without a text).
class KeyStoreException : public RuntimeException {
 public:
  explicit KeyStoreException(int code, const char* text = nullptr) noexcept
      : RuntimeException(text), code_(code) {}
  int code() const noexcept { return code_; }
  const char* what() const noexcept override;

 private:
  int code_;
};

namespace keystore {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kMaxCommandSize = 512;
inline constexpr std::size_t kMaxSystemName = 63;
inline constexpr std::size_t kMaxPluginName = 255;
// Room for the key store file name of a command: 128 characters and the NUL.
inline constexpr std::size_t kCommandFileRoom = 129;
inline constexpr char kPluginName[] = "jxkeystore";
inline constexpr char kCompanySection[] = "CompanyKey";

// The built-in default company key material, the default of the setting
// [AUTHORIZATION] CompanyKeyFile: the ASCII text "JX7 default company key
// material" (32 bytes). The default company key is this material
// AES-128-enciphered (ECB) under the MD5 digest of the system name; the
// server must use the same material.
extern const unsigned char kDefaultCompanyKeyMaterial[kKeySize];

// Reads company key material from a file of 64 hexadecimal digits (white
// space around them allowed) that must be a regular file owned by the
// agent's user with no access for group or others: 0; 5014 when it cannot
// be opened or is open to others; 5011 for other content. Logged, without
// the content.
int loadCompanyKeyMaterial(const char* path, unsigned char material[kKeySize]);

// The directory of the plug-in file and of key store files that start
// packages name (the agent's directory), and the default company key
// material. Until set: the running program's directory and the built-in
// material.
void setKeyStoreEnvironment(const char* agentDirectory, const unsigned char material[kKeySize]);
// The plug-in file of a plug-in name: "<agent directory>/lib<name>.so".
tstring pluginFilePath(const char* pluginName);
// The key store file of an agent whose ini file is `iniFileName`: the
// configured name ([AUTHORIZATION] KeyStore) when not empty, else the ini
// file's name without its extension, followed by ".kstr".
tstring keyStoreFileName(const tstring& iniFileName, const tstring& configured);

// Selects the company key and the exchange's primes: the explicit key (its
// first 32 bytes) when given, else key 2.0 of [CompanyKey], else the default
// company key. With an agent name and a plug-in name the plug-in file must
// exist and be digested; with a file name that file becomes the file in
// force (created when missing). 0 or a code; on failure nothing changes.
int selectCompanyKey(const char* systemName, const char* agentName, const unsigned char* key,
                     std::size_t keyLength, const char* pluginName, const char* keyStoreFile);

// Where a key store command came from. Commands are accepted only on the
// link the agent opened to a CP of the server, before it is protected; the
// link handling calls only then, and says which link it is.
enum class CommandLink { kOtherLink, kServerLink };

// Handles one key store command (a "GSS" body of class 16): 0 with the
// answer in `answer` and its length (115) in *answerLength (room on entry),
// the plug-in and key store file names it named in the two outputs
// (pluginName room `pluginRoom`, keyStoreFile room kCommandFileRoom). Else a
// code: 5002 for a missing argument, more than 512 bytes or another link;
// 5013 for an answer package (class 17), 5011 for any other class, a wrong
// layout, another agent name, a name that is no plain file name, a public
// value outside [2, p - 2], or a package in clear while the company key is
// a configured one (key 2.0 or CompanyKeyFile; only the built-in default
// takes clear packages, for the first provisioning); 5012 for
// a wrong digest; 5007 for an enciphered package without a company key;
// 5010 when the answer or a name does not fit; 5006 without a company key;
// 5023 when the company key's exchange is degenerate (g = p); 5024 when key
// 4.0 of the agent's section locks commands; 5022 when the key cannot be
// written; the plug-in file's codes. On failure nothing changes.
int processKeystoreCommand(const char* agentName, int messageClass, const unsigned char* package,
                           std::size_t length, unsigned char* answer, std::size_t* answerLength,
                           char* pluginName, std::size_t pluginRoom, char* keyStoreFile,
                           CommandLink link);

// Why a key package was refused, where the code alone cannot tell: it does
// not read under the pass phrase (the system name: a package of another
// system, or a damaged one), or it names another agent (`packageAgent`).
struct ImportRefusal {
  enum Why { kOther, kNotDeciphered, kOtherAgent } why = kOther;
  std::string packageAgent;
};

// Installs a key package (0x09, then "CRY1" and the fields, enciphered under
// the pass phrase when it is not empty): its company key becomes the
// selected one and key 2.0 of [CompanyKey], its name key (enciphered under
// the company key) key "0.<package number>" of the agent's section, unless
// flag 4 says it carries none. *packageNumber: the number expected (-1: any),
// set to the package's; *flags: the package's flags. 0 or a code: 5002,
// 5021 (no tab), 5007 (cannot decipher, also for pass phrases of 32
// characters or more), 5011, 5010 (plug-in or file name texts, which are not
// taken), 5006, 5022. On failure nothing changes; `refusal`, when given,
// says why where it can.
int importKeyPackage(const char* agentName, int* packageNumber, const char* passPhrase,
                     const unsigned char* package, std::size_t length, std::uint32_t* flags,
                     ImportRefusal* refusal = nullptr);

// MD5 of a whole file: 0; 5002 without output or for an empty file; 5014
// when it cannot be opened, 5011 when its size cannot be had, 5015 for a
// short read.
int digestPluginFile(const char* fileName, unsigned char digest[16]);
// AES-128 (ECB) of 32 bytes in place under the MD5 of the text: 0; 5002 for
// no bytes or an empty text; 5006 when the cipher fails.
int encryptWithTextKey(unsigned char bytes[kKeySize], const char* text);

// Callback slot 0 of the security layer: the name key of a machine name, key
// 0.0 of its section deciphered under the company key.
int getMachineKey(const char* name, std::uint32_t lookup, unsigned char* key,
                  std::size_t* keyLength);
// AES (ECB) decryption in place under the company key: 0; 5003 without a
// company key; 5011 for a length that is not whole blocks; 5007 on failure.
int decryptWithCompanyKey(unsigned char* bytes, std::size_t length);

// Forgets the selection, as at process start (tests).
void resetSelection();

}  // namespace keystore

// The agent context's key store object: selects the company key at start,
// registers the security layer's callbacks and imports key packages.
struct KeyStoreSettings {
  // The agent's directory: where "lib<plug-in>.so" lies and where key store
  // file names from start packages resolve. Empty: the running program's.
  tstring agentDirectory;
  // [AUTHORIZATION] CompanyKeyFile: a file of 64 hex digits that replaces the
  // built-in default company key material. Empty: the built-in material.
  tstring companyKeyFile;
};

class KeyStore {
 public:
  // Runs the selection with plug-in "jxkeystore" and the file, then
  // registers the callback table. KeyStoreException on failure (its text
  // "<system>|<agent>|<file>" for a failed selection); the callbacks are then
  // not registered.
  KeyStore(const tstring& systemName, const tstring& agentName, const tstring& keyStoreFile,
           const KeyStoreSettings& settings = KeyStoreSettings());

  // Imports a key package for this agent (package number 0, the system name
  // as pass phrase). KeyStoreException on failure; `refusal`, when given,
  // says why where the code cannot (another system's package, another
  // agent's).
  void importPackage(const unsigned char* bytes, std::size_t length,
                     keystore::ImportRefusal* refusal = nullptr);
  // Answers a key store command. KeyStoreException on failure.
  std::array<unsigned char, keystore::kAnswerPackageSize> processCommand(
      int messageClass, const void* body, std::size_t length, keystore::CommandLink link);

  const tstring& agentName() const noexcept { return agentName_; }
  const tstring& systemName() const noexcept { return systemName_; }

 private:
  tstring agentName_;
  tstring systemName_;
};
