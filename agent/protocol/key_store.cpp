#include "agent/protocol/key_store.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/md5.h"
#include "agent/base/system_info.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_internal.h"
#include "agent/protocol/random.h"
#include "platform/errors.h"

const char* KeyStoreException::what() const noexcept {
  if (textEmpty()) {
    const char* text = keystore::codeText(code_);
    std::snprintf(text_, sizeof text_, "%s, %d.", text != nullptr ? text : "Unknow error", code_);
  }
  return text_;
}

namespace keystore {

// "JX7 default company key material"
const unsigned char kDefaultCompanyKeyMaterial[kKeySize] = {
    0x4a, 0x58, 0x37, 0x20, 0x64, 0x65, 0x66, 0x61, 0x75, 0x6c, 0x74, 0x20, 0x63, 0x6f, 0x6d, 0x70,
    0x61, 0x6e, 0x79, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x6d, 0x61, 0x74, 0x65, 0x72, 0x69, 0x61, 0x6c};

namespace {

using gssimpl::wipe;

// The selection: what the key functions and the callbacks work with.
struct KeyState {
  unsigned char companyKey[kKeySize] = {};
  std::size_t companyKeyLength = 0;  // 0: none selected
  std::string systemName;
  std::string pluginName;
  unsigned char pluginDigest[16] = {};
  std::string keyStoreFile;  // the one last given to the selection
  std::string keysFile;      // where keys are read and written (the file in force)
  ExchangeParameters exchange;
  // The company key is the one built from the built-in material: no key
  // 2.0 is stored and no CompanyKeyFile replaced the material. Only then may
  // a start package come unenciphered (the first provisioning).
  bool builtInKey = false;

  KeyState() = default;
  KeyState(const KeyState&) = default;
  KeyState& operator=(const KeyState&) = default;
  ~KeyState() { wipe(companyKey, sizeof companyKey); }
};

struct Environment {
  std::string agentDirectory;
  unsigned char material[kKeySize] = {};
  bool materialConfigured = false;  // a CompanyKeyFile replaced the built-in material
  ~Environment() { wipe(material, sizeof material); }
};

// Guards the state and the environment; held through whole operations, so
// that commands, imports and the callbacks see one selection at a time.
std::mutex g_lock;
KeyState g_state;
Environment g_environment;
bool g_environmentSet = false;

const Environment& environment() {
  if (!g_environmentSet) {
    g_environment.agentDirectory = sys::programDirectory();
    std::memcpy(g_environment.material, kDefaultCompanyKeyMaterial, kKeySize);
    g_environmentSet = true;
  }
  return g_environment;
}

std::string pluginPath(const Environment& env, const std::string& name) {
  return env.agentDirectory + "/lib" + name + ".so";
}

// A name from a start package names a file in the agent's directory: no
// separator, no "..", not empty.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

// The default company key: the material enciphered under the system name.
int buildDefaultKey(const Environment& env, const std::string& systemName,
                    unsigned char key[kKeySize]) {
  std::memcpy(key, env.material, kKeySize);
  return encryptWithTextKey(key, systemName.c_str());
}

// Opens (creating when missing) a key store file, narrowing a mode wider than 0600.
int openKeyStoreFile(const std::string& fileName) {
  bool narrowed = false;
  const int created = KeyStoreFile(fileName).create(&narrowed);
  if (narrowed) {
    jx7::agentLog().trace(
        "Key store file '%s' was open to other users than the agent's; its mode is now 0600.",
        fileName.c_str());
  }
  return created;
}

// The selection on a copy of the state (committed by the caller). With
// `createFile` false a new key store file is not created here: the caller
// creates it once every check has passed.
int selectInto(KeyState& s, const Environment& env, const std::string& systemName,
               const std::string& agentName, const unsigned char* key, std::size_t keyLength,
               const std::string& pluginName, const std::string& fileName, bool createFile = true) {
  if (!systemName.empty()) s.systemName = systemName.substr(0, kMaxSystemName);
  // The plug-in first: a missing plug-in file leaves no new key store file behind.
  const bool withPlugin = !agentName.empty() && !pluginName.empty();
  if (withPlugin) {
    if (pluginName.size() > kMaxPluginName) return kKsWrongParameter;
    const int digested = digestPluginFile(pluginPath(env, pluginName).c_str(), s.pluginDigest);
    if (digested != 0) return digested;
    s.pluginName = pluginName;
  } else {
    s.pluginName.clear();
    std::memset(s.pluginDigest, 0, sizeof s.pluginDigest);
  }
  if (!fileName.empty()) {
    if (fileName.size() > kMaxFileName) return kKsWrongParameter;
    if (createFile) {
      const int created = openKeyStoreFile(fileName);
      if (created != 0) return created;
    }
    s.keyStoreFile = fileName;
    s.keysFile = fileName;
  } else if (s.keysFile.empty()) {
    s.keysFile = fileInForce();
  }

  gssimpl::Secret<kKeySize> selected;
  std::size_t n = 0;
  s.builtInKey = false;
  if (key != nullptr) {
    n = keyLength < kKeySize ? keyLength : kKeySize;
    std::memcpy(selected.b, key, n);
  } else {
    if (!withPlugin && s.systemName.empty()) return kKsWrongParameter;
    n = kKeySize;
    const int read = KeyStoreFile(s.keysFile).getKeyValue(kCompanySection, "2.0", selected.b, &n);
    if (read != 0 || n == 0) {
      // A missing or unusable stored key falls back on the default; the file stays.
      if (s.systemName.empty()) return kKsWrongParameter;
      const int built = buildDefaultKey(env, s.systemName, selected.b);
      if (built != 0) return built;
      n = kKeySize;
      s.builtInKey = !env.materialConfigured;
    }
  }
  if (n == 0) return kKsWrongParameter;
  std::memcpy(s.companyKey, selected.b, n);
  std::memset(s.companyKey + n, 0, kKeySize - n);
  s.companyKeyLength = n;
  s.exchange = chooseExchangeParameters(s.companyKey, n);
  return 0;
}

void commit(const KeyState& s) {
  g_state = s;
  setFileInForce(s.keysFile);
}

// The low 31 bits of 8 bytes from the system generator.
bool randomExponent(std::uint64_t* x) {
  unsigned char bytes[8];
  if (getRandomBytes(bytes, sizeof bytes) != 0) return false;
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = v << 8 | b;
  *x = v & 0x7fffffff;
  wipe(bytes, sizeof bytes);
  return true;
}

// The answer to a start package in `s`'s selection; the new name key into `nameKey`.
int exchangeKeys(const KeyState& s, const StartPackage& start, AnswerPackage* answer,
                 unsigned char nameKey[kKeySize]) {
  const ExchangeParameters& e = s.exchange;
  if (e.g == e.p) {
    jx7::agentLog().trace(
        "Key store command refused: the company key gives no usable key exchange. "
        "Install the name key with a key package.");
    return kKsExchangeFailed;
  }
  // Values outside [2, p - 2] make the shared values 0 or +-1, whatever
  // the agent draws: a name key that anybody knows.
  for (const std::uint64_t a : start.publicValues) {
    if (a < 2 || a > e.p - 2) {
      jx7::agentLog().trace(
          "Key store command refused: a public value of the start package lies outside "
          "[2, p - 2].");
      return kKsWrongData;
    }
  }
  for (int i = 0; i < 4; ++i) {
    std::uint64_t x = 0;
    if (!randomExponent(&x)) return kKsWrongData;
    answer->publicValues[i] = powMod(e.g, x, e.p);
    const std::uint64_t shared = powMod(start.publicValues[i], x, e.p);
    for (int b = 0; b < 8; ++b) {
      nameKey[8 * i + b] = static_cast<unsigned char>(shared >> (56 - 8 * b));
    }
  }
  return 0;
}

// True when key 4.0 of the agent's section locks the key store file against
// commands (a missing file locks nothing).
bool commandsLocked(const std::string& file, const std::string& agentName) {
  if (file.empty() || ::access(file.c_str(), F_OK) != 0) return false;
  return KeyStoreFile(file).findValue(agentName, "4.0", nullptr) > 0;
}

// A key store file that a command names: a plain name ending in ".kstr" in
// the agent's directory, of a file that is absent or a key store.
int checkCommandStore(const std::string& name, const std::string& path) {
  constexpr std::string_view kSuffix = ".kstr";
  if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(),
                                                    kSuffix.data(), kSuffix.size()) != 0) {
    jx7::agentLog().trace(
        "Key store command refused: the key store '%s' must be a name ending in \".kstr\".",
        name.c_str());
    return kKsWrongData;
  }
  const int checked = KeyStoreFile(path).checkExisting();
  if (checked != 0) {
    jx7::agentLog().trace(
        "Key store command refused: '%s' is not a key store file; it is left as it is.",
        name.c_str());
  }
  return checked;
}

// Key "version.index" of the section, enciphered under the company key, as an entry text.
int encipheredEntry(const KeyState& s, const unsigned char* key, std::string* value) {
  if (s.companyKeyLength == 0) return kKsCannotEncrypt;
  gssimpl::Secret<kKeySize> copy;
  std::memcpy(copy.b, key, kKeySize);
  if (EncryptBuffer(s.companyKey, s.companyKeyLength, copy.b, kKeySize) != 0) {
    return kKsCannotEncrypt;
  }
  *value = toHex(copy.b, kKeySize);
  return 0;
}

int commandLocked(const std::string& agentName, const unsigned char* package, std::size_t length,
                  unsigned char* answer, std::size_t* answerLength, char* pluginOut,
                  std::size_t pluginRoom, char* fileOut) {
  KeyState s = g_state;
  const Environment& env = environment();

  gssimpl::Secret<kMaxCommandSize> plain;
  std::memcpy(plain.b, package, length);
  const bool enciphered = length > 3 && (plain[3] & kStartEnciphered) != 0;
  if (enciphered) {
    if (s.companyKeyLength == 0) return kKsCannotDecrypt;
    if (length != kStartPackageSize) return kKsWrongData;
    const int deciphered =
        DecryptBuffer(s.companyKey, s.companyKeyLength, plain + 4, length - 4, nullptr);
    if (deciphered != 0) return deciphered;
  } else if (s.companyKeyLength != 0 && !s.builtInKey) {
    // A server that shares a configured company key enciphers under it;
    // a clear package can come from anybody who answers the agent's connect.
    jx7::agentLog().trace(
        "Key store command refused: the start package is not enciphered, and the company key "
        "is configured (key 2.0 or CompanyKeyFile), not the built-in default.");
    return kKsWrongData;
  }
  StartPackage start;
  const int split = splitStartPackage(plain.b, length, &start);
  if (split != 0) return split;
  if (start.agentName != agentName) return kKsWrongData;
  if (start.pluginName.size() + 1 > pluginRoom) return kKsBufferTooSmall;
  if (start.keyStoreFile.size() + 1 > kCommandFileRoom) return kKsBufferTooSmall;
  const bool withPlugin = !start.pluginName.empty();
  if (withPlugin && (!isPlainName(start.pluginName) ||
                     (!start.keyStoreFile.empty() && !isPlainName(start.keyStoreFile)))) {
    jx7::agentLog().trace(
        "Key store command refused: the plug-in '%s' and key store '%s' must be plain file names.",
        start.pluginName.c_str(), start.keyStoreFile.c_str());
    return kKsWrongData;
  }
  const std::string file = withPlugin && !start.keyStoreFile.empty()
                               ? env.agentDirectory + "/" + start.keyStoreFile
                               : std::string();
  if (!file.empty()) {
    const int checked = checkCommandStore(start.keyStoreFile, file);
    if (checked != 0) return checked;
  }
  if (s.companyKeyLength == 0) return kKsCannotEncrypt;
  // The store in force decides first: a locked store is never left.
  if (commandsLocked(s.keysFile, agentName)) return kKsCommandsLocked;

  AnswerPackage reply;
  gssimpl::Secret<kKeySize> nameKey;
  const int exchanged = exchangeKeys(s, start, &reply, nameKey.b);
  if (exchanged != 0) return exchanged;

  if (withPlugin) {
    // The same company key; the plug-in and the key store may move.
    gssimpl::Secret<kKeySize> companyKey;
    const std::size_t n = s.companyKeyLength;
    const bool builtIn = s.builtInKey;
    std::memcpy(companyKey.b, s.companyKey, n);
    const int selected =
        selectInto(s, env, s.systemName, agentName, companyKey.b, n, start.pluginName, file, false);
    if (selected != 0) return selected;
    s.builtInKey = builtIn;
    std::memcpy(reply.pluginDigest, s.pluginDigest, 16);
  }
  if (commandsLocked(s.keysFile, agentName)) return kKsCommandsLocked;

  // Everything that can fail before the file is touched.
  std::string value;
  const int encrypted = encipheredEntry(s, nameKey.b, &value);
  if (encrypted != 0) return encrypted;
  unsigned char built[kAnswerPackageSize];
  std::size_t builtLength = sizeof built;
  int result = buildAnswerPackage(reply, enciphered ? s.companyKey : nullptr, s.companyKeyLength,
                                  built, &builtLength);
  // A store file the command names comes into being only now, and goes
  // again when the write fails.
  const bool fresh = result == 0 && !file.empty() && ::access(file.c_str(), F_OK) != 0;
  if (result == 0 && !file.empty()) result = openKeyStoreFile(file);
  if (result == 0 &&
      KeyStoreFile(s.keysFile).writeKeyValue({agentName, keyName(0, 0), value}) != 0) {
    if (fresh) ::unlink(file.c_str());
    result = kKsCannotSetValue;
  }
  wipeText(value);
  if (result != 0) return result;
  std::memcpy(answer, built, builtLength);
  *answerLength = builtLength;
  commit(s);
  std::memcpy(pluginOut, start.pluginName.c_str(), start.pluginName.size() + 1);
  std::memcpy(fileOut, start.keyStoreFile.c_str(), start.keyStoreFile.size() + 1);
  return 0;
}

// The key of a pass phrase: its bytes and zeros up to the next multiple of
// 16 (a 16-byte key up to 15 characters, 32 bytes up to 31).
int passPhraseKey(const char* phrase, gssimpl::Secret<kKeySize>* key, std::size_t* keyLength) {
  const std::size_t n = std::strlen(phrase);
  *keyLength = (n / 16 + 1) * 16;
  if (*keyLength > kKeySize) {
    jx7::agentLog().trace(
        "Key package not imported: its pass phrase (the system name) has %zu characters; "
        "at most 31 give an AES key.",
        n);
    return kKsCannotDecrypt;
  }
  std::memcpy(key->b, phrase, n);
  return 0;
}

int importLocked(const std::string& agentName, int* packageNumber, const char* passPhrase,
                 const unsigned char* package, std::size_t length, std::uint32_t* flags,
                 ImportRefusal& refusal) {
  if (package[0] != 0x09) return kKsWrongVersion;
  std::vector<unsigned char> body(package + 1, package + length);
  struct Wiper {
    std::vector<unsigned char>& bytes;
    ~Wiper() { wipe(bytes.data(), bytes.size()); }
  } wiper{body};

  if (*passPhrase != '\0') {
    gssimpl::Secret<kKeySize> key;
    std::size_t keyLength = 0;
    const int made = passPhraseKey(passPhrase, &key, &keyLength);
    if (made != 0) return made;
    if (body.empty() || DecryptBuffer(key.b, keyLength, body.data(), body.size(), nullptr) != 0) {
      refusal.why = ImportRefusal::kNotDeciphered;
      return kKsCannotDecrypt;
    }
  }
  KeyPackage parts;
  const int parsed = parseKeyPackage(body.data(), body.size(), &parts);
  if (parsed != 0) {
    // Deciphered under another system's name, a package reads as noise.
    if (*passPhrase != '\0') refusal.why = ImportRefusal::kNotDeciphered;
    return parsed;
  }
  *flags = parts.flags;
  if (*packageNumber != -1 && static_cast<std::uint32_t>(*packageNumber) != parts.number) {
    return kKsWrongData;
  }
  *packageNumber = static_cast<int>(parts.number);
  const bool withNameKey = (parts.flags & kPackageNoAgentKey) == 0;
  if (withNameKey && strcasecmp(parts.agentName.c_str(), agentName.c_str()) != 0) {
    refusal.why = ImportRefusal::kOtherAgent;
    refusal.packageAgent = parts.agentName;
    return kKsWrongData;
  }
  // Plug-in and key store names in a package are not taken: the names in force stay.
  if (!parts.pluginName.empty() || !parts.keyStoreFile.empty()) return kKsBufferTooSmall;

  // The package's company key becomes the selected one, so that the name key
  // is enciphered under the key that is stored with it.
  KeyState s = g_state;
  const std::string plugin = s.pluginName;
  const std::string file = s.keyStoreFile;
  const int selected = selectInto(s, environment(), s.systemName, agentName, parts.companyKey,
                                  kKeySize, plugin, file);
  if (selected != 0) return selected;

  std::string companyValue = toHex(parts.companyKey, kKeySize);
  std::string nameValue;
  struct TextWiper {
    std::string& a;
    std::string& b;
    ~TextWiper() {
      wipeText(a);
      wipeText(b);
    }
  } textWiper{companyValue, nameValue};
  const std::string companyName = keyName(2, 0);
  const std::string name = keyName(0, static_cast<int>(parts.number));
  const Entry company{kCompanySection, companyName, companyValue};
  if (withNameKey) {
    const int encrypted = encipheredEntry(s, parts.nameKey, &nameValue);
    if (encrypted != 0) return encrypted;
  }
  const Entry entries[2] = {company, {agentName, name, nameValue}};
  if (KeyStoreFile(s.keysFile).writeKeyValues({entries, withNameKey ? 2u : 1u}) != 0) {
    return kKsCannotSetValue;
  }
  commit(s);
  return 0;
}

int decryptLocked(unsigned char* bytes, std::size_t length) {
  if (g_state.companyKeyLength == 0) return kKsNotInitialized;
  if (length % kAesBlockSize != 0) return kKsWrongData;
  return DecryptBuffer(g_state.companyKey, g_state.companyKeyLength, bytes, length, nullptr) == 0
             ? 0
             : kKsCannotDecrypt;
}

// The security layer's key source.
int forwardUserKey(const char*, const char*, const char*, unsigned char*, std::size_t*) {
  return kKsNotImplemented;  // this system has no source of user or anonymous keys
}

int newSessionKey(unsigned char* key, std::size_t length) {
  if (key == nullptr || length == 0) return kKsWrongParameter;
  return getRandomBytes(key, static_cast<long long>(length)) == 0 ? 0 : kKsWrongData;
}

int acceptPiHash(const char*, const unsigned char*, std::size_t) { return 0; }

int selectedPluginName(const char*, unsigned char* buffer, std::size_t length,
                       const gss_name_rec*) {
  if (buffer == nullptr) return kKsWrongParameter;
  std::lock_guard<std::mutex> guard(g_lock);
  std::strncpy(reinterpret_cast<char*>(buffer), g_state.pluginName.c_str(), length);
  return 0;
}

int noPiHash(const char*, const unsigned char*, unsigned char*, std::size_t) { return 0; }

}  // namespace

int loadCompanyKeyMaterial(const char* path, unsigned char material[kKeySize]) {
  if (path == nullptr || material == nullptr) return kKsWrongParameter;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    jx7::agentLog().trace("Company key file '%s' cannot be opened: %s.", path,
                          platform::describeErrno(errno).c_str());
    return kKsCannotOpenFile;
  }
  struct stat st;
  char text[256];
  ssize_t n = -1;
  const bool privateFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  if (privateFile) n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (!privateFile) {
    jx7::agentLog().trace(
        "Company key file '%s' is not used: it must be a regular file of the agent's user, "
        "without access for group and others.",
        path);
    return kKsCannotOpenFile;
  }
  std::string_view content(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  // White space only: strchr would find a NUL byte as the text's end.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!content.empty() && blank(content.front())) content.remove_prefix(1);
  while (!content.empty() && blank(content.back())) content.remove_suffix(1);
  const bool hex = content.size() == 2 * kKeySize &&
                   content.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (hex) hexToBytes(content, material, kKeySize);
  wipe(text, sizeof text);
  if (!hex) {
    jx7::agentLog().trace("Company key file '%s' is not used: it must hold 64 hexadecimal digits.",
                          path);
    return kKsWrongData;
  }
  return 0;
}

void setKeyStoreEnvironment(const char* agentDirectory, const unsigned char material[kKeySize]) {
  std::lock_guard<std::mutex> guard(g_lock);
  environment();
  if (agentDirectory != nullptr && *agentDirectory != '\0') {
    g_environment.agentDirectory = agentDirectory;
  }
  if (material != nullptr) {
    std::memcpy(g_environment.material, material, kKeySize);
    g_environment.materialConfigured =
        std::memcmp(material, kDefaultCompanyKeyMaterial, kKeySize) != 0;
  }
}

tstring pluginFilePath(const char* pluginName) {
  std::lock_guard<std::mutex> guard(g_lock);
  return tstring(pluginPath(environment(), pluginName != nullptr ? pluginName : "").c_str());
}

tstring keyStoreFileName(const tstring& iniFileName, const tstring& configured) {
  if (!configured.empty()) return configured;
  const std::int64_t slash = iniFileName.rfind('/');
  const std::int64_t dot = iniFileName.rfind('.');
  // Only a dot of the last name part starts the extension.
  const tstring stem =
      dot > slash ? iniFileName.substring(0, static_cast<std::size_t>(dot)) : iniFileName;
  return stem + ".kstr";
}

int selectCompanyKey(const char* systemName, const char* agentName, const unsigned char* key,
                     std::size_t keyLength, const char* pluginName, const char* keyStoreFile) {
  std::lock_guard<std::mutex> guard(g_lock);
  KeyState s = g_state;
  auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
  const int result = selectInto(s, environment(), text(systemName), text(agentName), key, keyLength,
                                text(pluginName), text(keyStoreFile));
  if (result == 0) commit(s);
  return result;
}

int processKeystoreCommand(const char* agentName, int messageClass, const unsigned char* package,
                           std::size_t length, unsigned char* answer, std::size_t* answerLength,
                           char* pluginName, std::size_t pluginRoom, char* keyStoreFile,
                           CommandLink link) {
  if (agentName == nullptr || package == nullptr || length == 0 || answer == nullptr ||
      answerLength == nullptr || pluginName == nullptr || pluginRoom == 0 ||
      keyStoreFile == nullptr || length > kMaxCommandSize) {
    return kKsWrongParameter;
  }
  if (link != CommandLink::kServerLink) {
    jx7::agentLog().trace("Key store command refused: it did not come on the server link.");
    return kKsWrongParameter;
  }
  if (messageClass == kGssClassAnswerPackage) return kKsNotSynchronized;
  if (messageClass != kGssClassStartPackage) return kKsWrongData;
  if (*answerLength < kAnswerPackageSize) return kKsBufferTooSmall;
  std::lock_guard<std::mutex> guard(g_lock);
  return commandLocked(agentName, package, length, answer, answerLength, pluginName, pluginRoom,
                       keyStoreFile);
}

int importKeyPackage(const char* agentName, int* packageNumber, const char* passPhrase,
                     const unsigned char* package, std::size_t length, std::uint32_t* flags,
                     ImportRefusal* refusal) {
  if (agentName == nullptr || packageNumber == nullptr || passPhrase == nullptr ||
      package == nullptr || length == 0 || flags == nullptr) {
    return kKsWrongParameter;
  }
  ImportRefusal ignored;
  std::lock_guard<std::mutex> guard(g_lock);
  return importLocked(agentName, packageNumber, passPhrase, package, length, flags,
                      refusal != nullptr ? *refusal : ignored);
}

int digestPluginFile(const char* fileName, unsigned char digest[16]) {
  if (digest == nullptr || fileName == nullptr) return kKsWrongParameter;
  const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kKsCannotOpenFile;
  struct stat st;
  int result = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = kKsWrongData;
  } else if (st.st_size == 0) {
    result = kKsWrongParameter;
  } else {
    MD5Context context;
    MD5Init(&context);
    unsigned char chunk[65536];
    off_t left = st.st_size;
    while (left > 0) {
      const ssize_t n = ::read(fd, chunk, left < off_t(sizeof chunk) ? left : sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = kKsCannotReadFile;
        break;
      }
      MD5Update(&context, chunk, static_cast<std::size_t>(n));
      left -= n;
    }
    if (result == 0) MD5Final(digest, &context);
  }
  ::close(fd);
  return result;
}

int encryptWithTextKey(unsigned char bytes[kKeySize], const char* text) {
  if (bytes == nullptr || text == nullptr || *text == '\0') return kKsWrongParameter;
  unsigned char key[16];
  MD5Buffer(text, std::strlen(text), key);
  const int result = EncryptBuffer(key, sizeof key, bytes, kKeySize);
  wipe(key, sizeof key);
  return result;
}

int getMachineKey(const char* name, std::uint32_t /*lookup*/, unsigned char* key,
                  std::size_t* keyLength) {
  if (name == nullptr || key == nullptr || keyLength == nullptr) return kKsWrongParameter;
  std::lock_guard<std::mutex> guard(g_lock);
  const int read = KeyStoreFile(fileInForce()).getKeyValue(name, "0.0", key, keyLength);
  if (read != 0) return read;
  return decryptLocked(key, *keyLength);
}

int decryptWithCompanyKey(unsigned char* bytes, std::size_t length) {
  std::lock_guard<std::mutex> guard(g_lock);
  return decryptLocked(bytes, length);
}

void resetSelection() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_state = KeyState();
  setFileInForce(std::string());
}

}  // namespace keystore

KeyStore::KeyStore(const tstring& systemName, const tstring& agentName, const tstring& keyStoreFile,
                   const KeyStoreSettings& settings)
    : agentName_(agentName), systemName_(systemName) {
  gssimpl::Secret<keystore::kKeySize> material;
  std::memcpy(material.b, keystore::kDefaultCompanyKeyMaterial, keystore::kKeySize);
  if (!settings.companyKeyFile.empty()) {
    const int loaded =
        keystore::loadCompanyKeyMaterial(settings.companyKeyFile.c_str(), material.b);
    if (loaded != 0) throw KeyStoreException(loaded, settings.companyKeyFile.c_str());
  }
  keystore::setKeyStoreEnvironment(settings.agentDirectory.c_str(), material.b);

  const int selected = keystore::selectCompanyKey(systemName.c_str(), agentName.c_str(), nullptr, 0,
                                                  keystore::kPluginName, keyStoreFile.c_str());
  if (selected != 0) {
    const tstring text = systemName + "|" + agentName + "|" + keyStoreFile;
    throw KeyStoreException(selected, text.c_str());
  }

  gss_callbacks table;
  table.machineKey = keystore::getMachineKey;
  table.userKey = keystore::forwardUserKey;
  table.anonymousKey = keystore::forwardUserKey;
  table.getNewSessionKey = keystore::newSessionKey;
  table.checkPiHash = keystore::acceptPiHash;
  table.pluginName = keystore::selectedPluginName;
  table.piHash = keystore::noPiHash;
  const unsigned char version[4] = {1, 0, 0, 0};
  const OM_uint32 registered = gss_setCallbacks(&table, version);
  if (registered != 0) throw KeyStoreException(static_cast<int>(registered));
}

void KeyStore::importPackage(const unsigned char* bytes, std::size_t length,
                             keystore::ImportRefusal* refusal) {
  int number = 0;
  std::uint32_t flags = 0;
  const int result = keystore::importKeyPackage(agentName_.c_str(), &number, systemName_.c_str(),
                                                bytes, length, &flags, refusal);
  if (result != 0) throw KeyStoreException(result);
}

std::array<unsigned char, keystore::kAnswerPackageSize> KeyStore::processCommand(
    int messageClass, const void* body, std::size_t length, keystore::CommandLink link) {
  std::array<unsigned char, keystore::kAnswerPackageSize> answer{};
  std::size_t answerLength = answer.size();
  char plugin[keystore::kMaxPluginName + 1];
  char file[keystore::kCommandFileRoom];
  const int result = keystore::processKeystoreCommand(
      agentName_.c_str(), messageClass, static_cast<const unsigned char*>(body), length,
      answer.data(), &answerLength, plugin, sizeof plugin, file, link);
  if (result != 0) throw KeyStoreException(result);
  return answer;
}
