#include "svcmgr/tls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "pki/zrpki2_stub/pki_loader.h"
#include "platform/event_loop.h"
#include "platform/profile.h"
#include "svcmgr/service_program.h"

namespace svcmgr {
namespace {

constexpr int kCertificateVersion3 = 2;
constexpr int kRsaBits = 4096;
constexpr unsigned long kRsaExponent = 65537;
constexpr int kSerialBytes = 20;
constexpr int kValidityDays = 365;
constexpr int kDigestSha1 = 1;
constexpr char kSubjectAltNameOid[] = "2.5.29.17";
constexpr char kSection[] = "MVPKI";
constexpr int kFipsMode = 1;
constexpr int kCreateWaitHintMs = 60000;
constexpr int kProtocolTls12OrLater = 5;
constexpr int kPeerAuthNone = 1;
constexpr int kPeerAuthOptional = 2;

void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The key file exists, empty and readable by its owner alone, before the
// library writes the key into it.
int prepareKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  int rc = ::fchmod(fd, 0600);
  ::close(fd);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int CreateSelfSignedIdentity(const std::string& certificatePath, const std::string& keyPath,
                             std::string& step) {
  char host[512] = {};
  ::gethostname(host, sizeof host - 1);
  std::string subject = std::string("CN=") + host + ",C=AT,O=Velkora Software GmbH";

  Zrpki_CertInfo* info = nullptr;
  Zrpki_Extension* ext = nullptr;
  Zrpki_KeyGen* gen = nullptr;
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  Zrpki_Cert* cert = nullptr;
  int rc = 0;
  // Each step names itself, then runs; the first negative result ends it.
  auto run = [&](const char* name, auto&& call) {
    if (rc < 0) return;
    if (name != nullptr) step = name;
    rc = call();
  };
  run("zrpki_create_certinfo",
      [&] { return zrpkiex_create_certinfo(kPkiVersion, kCertificateVersion3, &info); });
  run("zrpki_create_ext",
      [&] { return zrpkiex_create_ext(kPkiVersion, kSubjectAltNameOid, &ext); });
  run("zrpki_create_keygen", [&] { return zrpkiex_create_keygen(kPkiVersion, &gen); });
  run("zrpki_keygen_create_rsa_keypair", [&] {
    return zrpkiex_keygen_create_rsa_keys(kPkiVersion, gen, kRsaBits, kRsaExponent, &pub, &priv);
  });
  std::string serial;
  run(nullptr, [&] {
    unsigned char bytes[kSerialBytes];
    int r = zrpkiex_random_data(kPkiVersion, bytes, kSerialBytes);
    // A positive INTEGER of 20 octets: the first byte's top bit is clear
    // and the byte is not 0 (DER would drop it).
    bytes[0] &= 0x7F;
    if (bytes[0] == 0) bytes[0] = 1;
    char digits[3];
    for (unsigned char b : bytes) {
      snprintf(digits, sizeof digits, "%.2X", b);
      serial += digits;
    }
    return r;
  });
  run("zrpki_certinfo_set_serial",
      [&] { return zrpkiex_certinfo_set_serial(kPkiVersion, info, serial.c_str()); });
  run("zrpki_certinfo_set_subject",
      [&] { return zrpkiex_certinfo_set_subject(kPkiVersion, info, subject.c_str()); });
  run("zrpki_certinfo_set_pubkey",
      [&] { return zrpkiex_certinfo_set_pubkey(kPkiVersion, info, pub); });
  run("zrpki_certinfo_set_validity",
      [&] { return zrpkiex_certinfo_set_validity(kPkiVersion, info, kValidityDays); });
  run("zrpki_certinfo_add_extension",
      [&] { return zrpkiex_certinfo_add_extension(kPkiVersion, info, ext); });
  run("zrpki_create_cert_from_certinfo", [&] {
    return zrpkiex_create_crt_frm_crtinf(kPkiVersion, info, nullptr, kDigestSha1, priv, 1, &cert);
  });
  run("zrpki_cert_to_pem_file",
      [&] { return zrpkiex_cert_to_pem_file(kPkiVersion, cert, certificatePath.c_str()); });
  run("zrpki_key_to_pem_file", [&] {
    if (prepareKeyFile(keyPath) != 0) return -1;
    return zrpkiex_key_to_pem_file(kPkiVersion, priv, keyPath.c_str(), 0, nullptr);
  });

  if (info != nullptr) zrpkiex_certinfo_release(kPkiVersion, info);
  if (gen != nullptr) zrpkiex_keygen_release(kPkiVersion, gen);
  if (pub != nullptr) zrpkiex_key_release(kPkiVersion, pub);
  if (priv != nullptr) zrpkiex_key_release(kPkiVersion, priv);
  if (ext != nullptr) zrpkiex_ext_release(kPkiVersion, ext);
  if (cert != nullptr) zrpkiex_cert_release(kPkiVersion, cert);
  return rc < 0 ? rc : 0;
}

std::string DefaultPkiFile(const std::string& iniPath, const char* suffix) {
  std::size_t slash = iniPath.rfind('/');
  std::size_t dot = iniPath.rfind('.');
  bool inName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (inName ? iniPath.substr(0, dot) : iniPath) + suffix;
}

void StartTls(Manager& m, TlsState& tls) {
  const std::string& ini = m.iniPath;
  tls.trustedFolder = platform::getProfileString(ini, kSection, "TRUSTED_CERT_FOLDER", "");
  if (zrpkiex_lib_init_ex(kPkiVersion, kFipsMode, nullptr) < 0) {
    m.logMsg(22070, "");
    return;
  }
  m.logMsg(22071, "");
  tls.on = true;
  zrpkiex_socket_init(kPkiVersion);

  // Without a certificate the identity is the default pair beside the ini
  // file, without a chain; the defaults stay in memory (the settings file is
  // the user's).
  std::string certificate = platform::getProfileString(ini, kSection, "certificate", "");
  std::string key, chain;
  if (certificate.empty()) {
    certificate = DefaultPkiFile(ini, "_certificate.pem");
    key = DefaultPkiFile(ini, "_key.pem");
  } else {
    key = platform::getProfileString(ini, kSection, "key", "");
    chain = platform::getProfileString(ini, kSection, "chain", "");
  }

  if (FILE* f = std::fopen(certificate.c_str(), "re")) {
    std::fclose(f);
  } else {
    ReportServiceStatus(ServiceState::kStartPending, 0, kCreateWaitHintMs);
    std::string step;
    if (CreateSelfSignedIdentity(certificate, key, step) < 0) {
      m.logText("The TLS identity was not created: " + step + " failed.");
    }
  }

  struct stat st {};
  if (::stat(key.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    m.logText("The TLS key file " + key + " may be read by others.");
  }
  if (zrpkiex_pem_file_to_key(kPkiVersion, key.c_str(), nullptr, &tls.key) != 0 ||
      tls.key == nullptr) {
    tls.key = nullptr;
    m.logText("The TLS key was not loaded from " + key + ".");
  }
  if (zrpkiex_pem_file_to_cert(kPkiVersion, certificate.c_str(), &tls.certificate) != 0 ||
      tls.certificate == nullptr) {
    tls.certificate = nullptr;
    m.logText("The TLS certificate was not loaded from " + certificate + ".");
  }
  if (!chain.empty() && (zrpkiex_pem_file_to_certdb(kPkiVersion, chain.c_str(), &tls.chain) != 0 ||
                         tls.chain == nullptr)) {
    tls.chain = nullptr;
    m.logText("The TLS chain was not loaded from " + chain + ".");
  }
}

void AcquireTlsContext(const Manager& m, TlsState& tls) {
  if (++tls.references != 1) return;
  std::string folder =
      tls.trustedFolder.empty() ? executableDirectory(m) + "/trusted" : tls.trustedFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  m.traceText("         Search trusted certificates in folder \"" + folder + "\".");
  if (DIR* d = ::opendir(folder.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      std::string path = folder + "/" + name;
      Zrpki_Cert* cert = nullptr;
      if (zrpkiex_pem_file_to_cert(kPkiVersion, path.c_str(), &cert) == 0 && cert != nullptr) {
        tls.trusted.push_back(cert);
        m.traceText("         Trusted certificate \"" + path + "\" loaded.");
      }
    }
  }
  zrpkiex_create_security(kPkiVersion, &tls.security);
  zrpkiex_security_set_protocol(kPkiVersion, tls.security, kProtocolTls12OrLater);
  zrpkiex_security_set_peer_auth(kPkiVersion, tls.security,
                                 tls.trusted.empty() ? kPeerAuthNone : kPeerAuthOptional);
  zrpkiex_security_set_ident_cert(kPkiVersion, tls.security, tls.certificate);
  zrpkiex_security_set_ident_key(kPkiVersion, tls.security, tls.key);
  if (tls.chain != nullptr) zrpkiex_security_set_idnt_chain(kPkiVersion, tls.security, tls.chain);
  if (!tls.trusted.empty()) {
    tls.trustedMode = true;
    zrpkiex_create_trust(kPkiVersion, &tls.trust);
    zrpkiex_create_certdb(kPkiVersion, &tls.trustedDb);
    for (Zrpki_Cert* cert : tls.trusted) zrpkiex_certdb_add(kPkiVersion, tls.trustedDb, cert);
    zrpkiex_trust_set_trusted_db(kPkiVersion, tls.trust, tls.trustedDb);
    zrpkiex_security_set_trust_pol(kPkiVersion, tls.security, tls.trust);
  }
}

void ReleaseTlsContext(TlsState& tls) {
  if (--tls.references > 0) return;
  tls.references = 0;
  if (tls.security != nullptr) zrpkiex_security_release(kPkiVersion, tls.security);
  tls.security = nullptr;
  if (!tls.trusted.empty()) {
    if (tls.trust != nullptr) zrpkiex_trust_release(kPkiVersion, tls.trust);
    if (tls.trustedDb != nullptr) zrpkiex_certdb_release(kPkiVersion, tls.trustedDb);
    for (Zrpki_Cert* cert : tls.trusted) zrpkiex_cert_release(kPkiVersion, cert);
    tls.trusted.clear();
  }
  tls.trust = nullptr;
  tls.trustedDb = nullptr;
}

bool TlsAccept(const Manager& m, TlsState& tls, int fd) {
  setBlocking(fd, false);
  AcquireTlsContext(m, tls);
  if (zrpkiex_ssock_register(kPkiVersion, fd, tls.security, 1) != 0) {
    ReleaseTlsContext(tls);
    return false;
  }
  return true;
}

namespace {

// After a step that did not finish: the way to wait, or none (a failure).
bool waitFor(int fd, unsigned& want) {
  switch (zrpkiex_ssock_wait_cond(kPkiVersion, fd)) {
    case 1:
      want = platform::kFdRead;
      return true;
    case 2:
      want = platform::kFdWrite;
      return true;
    case 3:
      want = platform::kFdRead | platform::kFdWrite;
      return true;
    default:
      return false;
  }
}

}  // namespace

TlsStep TlsHandshake(const Manager& m, int fd, unsigned& want, bool& clientCertificate) {
  clientCertificate = false;
  const Zrpki_Time now{0, 0};  // one step, never a wait
  int rc = zrpkiex_ssock_handshake(kPkiVersion, fd, &now);
  if (rc == 0 && waitFor(fd, want)) return TlsStep::kWait;
  if (rc != 1) {
    char code[16];
    snprintf(code, sizeof code, "%.8x",
             static_cast<unsigned>(zrpkiex_ssock_error(kPkiVersion, fd)));
    m.traceText(std::string("         zrpki_ssock_handshake error ") + code);
    return TlsStep::kFailed;
  }
  Zrpki_Cert* peer = nullptr;
  if (zrpkiex_ssock_get_peer_cert(kPkiVersion, fd, &peer) == 0 && peer != nullptr) {
    clientCertificate = true;
    zrpkiex_cert_release(kPkiVersion, peer);
  }
  return TlsStep::kDone;
}

TlsStep TlsRead(int fd, void* buffer, std::size_t size, std::size_t& got, unsigned& want) {
  got = 0;
  int64_t n = zrpkiex_ssock_read(kPkiVersion, fd, buffer, size);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return TlsStep::kDone;
  }
  if (n == 0) return TlsStep::kClosed;
  return waitFor(fd, want) ? TlsStep::kWait : TlsStep::kFailed;
}

TlsStep TlsWrite(int fd, const void* data, std::size_t length, std::size_t& put, unsigned& want) {
  put = 0;
  int64_t n = zrpkiex_ssock_write(kPkiVersion, fd, data, length);
  if (n > 0) {
    put = static_cast<std::size_t>(n);
    return TlsStep::kDone;
  }
  return waitFor(fd, want) ? TlsStep::kWait : TlsStep::kFailed;
}

void TlsClose(TlsState& tls, int fd) {
  const Zrpki_Time now{0, 0};  // the close-notify goes out; the peer's is not awaited
  zrpkiex_ssock_shutdown(kPkiVersion, fd, &now);
  ::close(fd);
  ReleaseTlsContext(tls);
}

void StopTls(TlsState& tls) {
  if (!tls.on) return;
  if (tls.certificate != nullptr) zrpkiex_cert_release(kPkiVersion, tls.certificate);
  if (tls.key != nullptr) zrpkiex_key_release(kPkiVersion, tls.key);
  if (tls.chain != nullptr) zrpkiex_certdb_release(kPkiVersion, tls.chain);
  tls.certificate = nullptr;
  tls.key = nullptr;
  tls.chain = nullptr;
  zrpkiex_socket_term(kPkiVersion);
  zrpkiex_lib_cleanup(kPkiVersion);
  tls.on = false;
}

}  // namespace svcmgr
