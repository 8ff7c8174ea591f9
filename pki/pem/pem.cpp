// PEM certificates and certificate databases in memory and in files, the
// reading and writing pattern every PEM object shares, and Base64.
#include "pki/pem/pem.h"

#include <climits>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/certdb/certdb.h"

namespace zrpki::pem {

BIO* openBuffer(int version, const char* buffer, int length) {
  mvopenssl_ERR_clear_error();
  BIO* in = buffer == nullptr ? nullptr : mvopenssl_BIO_new_mem_buf(buffer, length);
  if (in == nullptr) ZRPKI_PUSH(version, kModPem, kErrMemory, "creating memory based input stream");
  return in;
}

BIO* openFile(int version, const char* path, const char* mode) {
  mvopenssl_ERR_clear_error();
  BIO* in = path == nullptr ? nullptr : mvopenssl_BIO_new_file(path, mode);
  if (in == nullptr) {
    ZRPKI_PUSHF(version, kModPem, kErrFile, "creating file based input stream: %s",
                path == nullptr ? "(NULL)" : path);
  }
  return in;
}

bool noStartLine() {
  const unsigned long error = mvopenssl_ERR_peek_error();
  return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

void readFailure(int version, const char* noStart, const char* failed) {
  readFailureAs(version, noStartLine(), noStart, failed);
}

void readFailureAs(int version, bool noBlock, const char* noStart, const char* failed) {
  if (noBlock) {
    ZRPKI_PUSH(version, kModPem, kPemNoStart, noStart);
  } else {
    ZRPKI_PUSH(version, kModPem, kErrUnderlying, failed);
  }
  // Nothing of this read may be taken for a later call's failure.
  mvopenssl_ERR_clear_error();
}

BIO* openOutput(int version, char** text, bool secret) {
  if (text == nullptr || *text != nullptr) {
    ZRPKI_PUSH(version, kModPem, kErrParameter, "Cannot add to an existing buffer");
    return nullptr;
  }
  BIO* out = mvopenssl_BIO_new(secret ? mvopenssl_BIO_s_secmem() : mvopenssl_BIO_s_mem());
  if (out == nullptr) {
    ZRPKI_PUSH(version, kModPem, kErrMemory, "creating memory based output stream");
  }
  return out;
}

int handOver(int version, BIO* bio, char** text) {
  char* data = nullptr;
  const long length = mvopenssl_BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  if (length < 0 || length >= INT_MAX) return -1;
  auto* copy = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
  if (copy == nullptr) return -1;
  if (length > 0) std::memcpy(copy, data, static_cast<size_t>(length));
  copy[length] = '\0';
  *text = copy;
  return static_cast<int>(length);
}

}  // namespace zrpki::pem

namespace {

using zrpki::kModPem;
namespace pem = zrpki::pem;

// OpenSSL would ask on the terminal for the passphrase of an encrypted
// block; a certificate has none to give.
int refusePassphrase(char*, int, int, void*) { return -1; }

// The next certificate block of the stream: 0 with a new handle, or -1
// with null.
int readCert(int version, BIO* in, Zrpki_Cert** cert) {
  *cert = nullptr;
  X509* x509 = mvopenssl_PEM_read_bio_X509(in, nullptr, refusePassphrase, nullptr);
  if (x509 == nullptr) {
    pem::readFailure(version, "looking for start of certificate", "loading certificate from PEM");
    return -1;
  }
  const int made = zrpki_cert_from_x509(version, x509, cert);
  mvopenssl_X509_free(x509);
  return made;
}

int readCertFrom(int version, BIO* in, Zrpki_Cert** cert) {
  if (cert == nullptr) {
    ZRPKI_PUSH(version, kModPem, zrpki::kErrParameter, "invalid parameter");
    mvopenssl_BIO_free(in);
    return -1;
  }
  const int result = in == nullptr ? -1 : readCert(version, in, cert);
  if (in == nullptr) *cert = nullptr;
  mvopenssl_BIO_free(in);
  return result;
}

// Every certificate block of the stream into `*db` (a new database when
// null). A database made here goes again on failure.
int readDbFrom(int version, BIO* in, Zrpki_CertDB** db) {
  if (db == nullptr) {
    ZRPKI_PUSH(version, kModPem, zrpki::kErrParameter, "NULL cert array");
    mvopenssl_BIO_free(in);
    return -1;
  }
  if (in == nullptr) return -1;
  const bool made = *db == nullptr;
  bool ok = !made || zrpkiex_create_certdb(version, db) == 0;
  Zrpki_Cert* cert = nullptr;
  while (ok && readCert(version, in, &cert) == 0) {
    ok = zrpkiex_certdb_add(version, *db, cert) == 0;
    zrpkiex_cert_release(version, cert);
  }
  mvopenssl_BIO_free(in);
  if (ok && zrpkiex_error_code(version) == zrpki::kPemNoStart) {
    zrpkiex_error_clear(version);
    return 0;
  }
  if (made) {
    zrpkiex_certdb_release(version, *db);
    *db = nullptr;
  }
  return -1;
}

int writeCert(int version, Zrpki_Cert* cert, BIO* out) {
  X509* x509 = nullptr;
  zrpki_cert_get_x509(version, cert, &x509);
  const int written = mvopenssl_PEM_write_bio_X509(out, x509);
  mvopenssl_X509_free(x509);
  if (written == 1) return 0;
  ZRPKI_PUSH(version, kModPem, zrpki::kErrUnderlying, "writing certificate in PEM format");
  return -1;
}

// Every certificate in the database's order; one that cannot be written is
// skipped. -1 only when the iteration fails.
int writeDb(int version, Zrpki_CertDB* db, BIO* out) {
  Zrpki_Iterator* items = nullptr;
  if (zrpkiex_certdb_items(version, db, &items) != 0) return -1;
  Zrpki_Cert* cert = nullptr;
  int next;
  while ((next = zrpkiex_cert_iter_next(version, items, &cert)) == 1) {
    writeCert(version, cert, out);
    zrpkiex_cert_release(version, cert);
  }
  zrpkiex_cert_iter_release(version, items);
  return next == 0 ? 0 : -1;
}

// ---- Base64 ---------------------------------------------------------------------

int base64Fail(int version, int code, const char* message, BIO* bio) {
  ZRPKI_PUSH(version, kModPem, code, message);
  if (bio != nullptr) mvopenssl_BIO_free_all(bio);
  return -1;
}

// A Base64 filter, without line breaks for flag 0.
BIO* base64Filter(int lineBreaks) {
  BIO* filter = mvopenssl_BIO_new(mvopenssl_BIO_f_base64());
  if (filter != nullptr && lineBreaks == 0) mvopenssl_BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  return filter;
}

// The memory stream's bytes and a NUL in a new buffer: their number + 1.
int base64Result(int version, BIO* memory, char** out, BIO* chain) {
  const int length = pem::handOver(version, memory, out);
  if (length < 0)
    return base64Fail(version, zrpki::kErrMemory, "cannot allocate output buffer", chain);
  mvopenssl_BIO_free_all(chain);
  return length + 1;
}

bool base64Arguments(int version, const void* input, int length, const void* const* output) {
  if (input == nullptr || length <= 0) {
    base64Fail(version, zrpki::kErrParameter,
               "input_data may not be NULL or input_size may not be 0", nullptr);
    return false;
  }
  if (output == nullptr || *output != nullptr) {
    base64Fail(version, zrpki::kErrParameter, "output buffer must not already be allocated",
               nullptr);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int zrpki_libpem_init(int version, int fips_mode, const char* lib_dir) {
  return zrpki_libcertdb_init(version, fips_mode, lib_dir);
}

int zrpki_libpem_cleanup(int version) { return zrpki_libcertdb_cleanup(version); }

int zrpkiex_pem_buf_to_cert(int version, const char* buffer, int length, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_pem_buf_to_cert", kModPem, version, static_cast<const void*>(buffer),
                     length, cert);
  return trace.ret(readCertFrom(version, pem::openBuffer(version, buffer, length), cert));
}

int zrpkiex_pem_file_to_cert(int version, const char* path, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_pem_file_to_cert", kModPem, version, zrpki::Path{path}, cert);
  return trace.ret(readCertFrom(version, pem::openFile(version, path, "r"), cert));
}

int zrpkiex_cert_to_pem_buf(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_to_pem_buf", kModPem, version, cert, text);
  return trace.ret(pem::writeToBuffer(version, cert, text, writeCert));
}

int zrpkiex_cert_to_pem_file(int version, Zrpki_Cert* cert, const char* path) {
  zrpki::Trace trace("zrpkiex_cert_to_pem_file", kModPem, version, cert, zrpki::Path{path});
  return trace.ret(
      pem::writeToFile(version, cert, path, "creating file based output stream: %s", writeCert));
}

int zrpkiex_pem_buf_to_certdb(int version, const char* buffer, int length, Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_pem_buf_to_certdb", kModPem, version,
                     static_cast<const void*>(buffer), length, db);
  BIO* in = db == nullptr ? nullptr : pem::openBuffer(version, buffer, length);
  return trace.ret(readDbFrom(version, in, db));
}

int zrpkiex_pem_file_to_certdb(int version, const char* path, Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_pem_file_to_certdb", kModPem, version, zrpki::Path{path}, db);
  BIO* in = db == nullptr ? nullptr : pem::openFile(version, path, "r");
  return trace.ret(readDbFrom(version, in, db));
}

int zrpkiex_certdb_to_pem_buf(int version, Zrpki_CertDB* db, char** text) {
  zrpki::Trace trace("zrpkiex_certdb_to_pem_buf", kModPem, version, db, text);
  return trace.ret(pem::writeToBuffer(version, db, text, writeDb));
}

int zrpkiex_certdb_to_pem_file(int version, Zrpki_CertDB* db, const char* path) {
  zrpki::Trace trace("zrpkiex_certdb_to_pem_file", kModPem, version, db, zrpki::Path{path});
  return trace.ret(
      pem::writeToFile(version, db, path, "opening file based output stream: %s", writeDb));
}

int zrpkiex_base64_encode(int version, const unsigned char* data, int length, char** text,
                          int line_breaks) {
  zrpki::Trace trace("zrpkiex_base64_encode", kModPem, version, data, length, text, line_breaks);
  if (!base64Arguments(version, data, length, reinterpret_cast<const void* const*>(text))) {
    return trace.ret(-1);
  }
  BIO* filter = base64Filter(line_breaks);
  if (filter == nullptr)
    return trace.ret(base64Fail(version, 1, "unable to create base 64 BIO", nullptr));
  BIO* memory = mvopenssl_BIO_new(mvopenssl_BIO_s_mem());
  if (memory == nullptr)
    return trace.ret(base64Fail(version, zrpki::kErrMemory, "out of memory", filter));
  BIO* chain = mvopenssl_BIO_push(filter, memory);
  if (mvopenssl_BIO_write(chain, data, length) != length ||
      mvopenssl_BIO_ctrl(chain, BIO_CTRL_FLUSH, 0, nullptr) != 1) {
    return trace.ret(base64Fail(version, 1, "unable to encode base 64 data", chain));
  }
  return trace.ret(base64Result(version, memory, text, chain));
}

int zrpkiex_base64_decode(int version, const char* text, int length, unsigned char** data,
                          int line_breaks) {
  zrpki::Trace trace("zrpkiex_base64_decode", kModPem, version, static_cast<const void*>(text),
                     length, data, line_breaks);
  if (!base64Arguments(version, text, length, reinterpret_cast<const void* const*>(data))) {
    return trace.ret(-1);
  }
  BIO* filter = base64Filter(line_breaks);
  if (filter == nullptr)
    return trace.ret(base64Fail(version, 1, "unable to create base 64 BIO", nullptr));
  BIO* in = mvopenssl_BIO_new_mem_buf(text, length);
  if (in == nullptr) {
    return trace.ret(base64Fail(version, 1, "unable to create bio for read operation", filter));
  }
  BIO* chain = mvopenssl_BIO_push(filter, in);
  BIO* memory = mvopenssl_BIO_new(mvopenssl_BIO_s_mem());
  if (memory == nullptr)
    return trace.ret(base64Fail(version, zrpki::kErrMemory, "out of memory", chain));
  unsigned char chunk[1024];
  int read;
  bool ok = true;
  while (ok && (read = mvopenssl_BIO_read(chain, chunk, sizeof chunk)) > 0) {
    ok = mvopenssl_BIO_write(memory, chunk, read) == read;
  }
  if (!ok || mvopenssl_BIO_ctrl(memory, BIO_CTRL_FLUSH, 0, nullptr) != 1) {
    mvopenssl_BIO_free(memory);
    return trace.ret(base64Fail(version, 1, "unable to encode base 64 data", chain));
  }
  if (mvopenssl_BIO_ctrl(memory, BIO_CTRL_PENDING, 0, nullptr) <= 0) {
    mvopenssl_BIO_free(memory);
    return trace.ret(base64Fail(version, 1, "unable to decode base 64 data", chain));
  }
  const int result = base64Result(version, memory, reinterpret_cast<char**>(data), chain);
  mvopenssl_BIO_free(memory);
  return trace.ret(result);
}

}  // extern "C"
