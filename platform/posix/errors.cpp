#include "platform/errors.h"

#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

struct ErrnoRow {
  int sysErrno;
  int code;
};

// The one errno table. Context-dependent values are settled in codeFromErrno.
constexpr ErrnoRow kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_INVALID_PARAMETER},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ECHILD, ERROR_WAIT_NO_CHILDREN},
    {EAGAIN, WSAEWOULDBLOCK},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_INVALID_ADDRESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_INVALID_PARAMETER},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_INVALID_PARAMETER},
    {EPIPE, WSAECONNRESET},
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENODATA, ERROR_NOT_FOUND},
    {ETIME, ERROR_TIMEOUT},
    {EOVERFLOW, ERROR_INVALID_PARAMETER},
    {EILSEQ, ERROR_INVALID_NAME},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EALREADY, WSAEALREADY},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EDQUOT, ERROR_DISK_FULL},
    {ECANCELED, ERROR_OPERATION_ABORTED},
};

constexpr char kLinkNotFollowed[] = "Symbolic link not followed";

struct TextRow {
  int code;
  const char* text;
};

constexpr TextRow kTexts[] = {
#define JX_ERROR(code, name, text) {code, text},
#include "platform/error_codes.def"
#undef JX_ERROR
};

// True when the directory part of `path` exists (or there is none).
bool parentExists(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return true;
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int codeFromErrno(int sysErrno, ErrorContext ctx) {
  switch (sysErrno) {
    case EEXIST:
      return ctx == ErrorContext::kCreateDirectory || ctx == ErrorContext::kRenameNoReplace ||
                     ctx == ErrorContext::kJobName
                 ? ERROR_ALREADY_EXISTS
                 : ERROR_FILE_EXISTS;
    case ENOTDIR:
      return ctx == ErrorContext::kOpenDirectory ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    case EOPNOTSUPP:
      return ctx == ErrorContext::kSocket ? WSAEOPNOTSUPP : ERROR_NOT_SUPPORTED;
    case EINTR:
      return ctx == ErrorContext::kSocket ? WSAEINTR : ERROR_OPERATION_ABORTED;
    default:
      break;
  }
  for (const auto& row : kErrnoTable) {
    if (row.sysErrno == sysErrno) return row.code;
  }
  return ERROR_IO_DEVICE;
}

int codeFromErrnoForPath(int sysErrno, const char* path, ErrorContext ctx) {
  if (sysErrno == ENOENT && path != nullptr && !parentExists(path)) {
    return ERROR_PATH_NOT_FOUND;
  }
  return codeFromErrno(sysErrno, ctx);
}

int codeFromGaiError(int gaiError) {
  switch (gaiError) {
    case 0:
      return ERROR_SUCCESS;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
    case EAI_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SYSTEM:
      return codeFromErrno(errno, ErrorContext::kSocket);
    default:
      return WSAHOST_NOT_FOUND;
  }
}

std::string describeGaiError(int gaiError, int sysErrno) {
  if (gaiError == EAI_SYSTEM) {
    return describe(codeFromErrno(sysErrno, ErrorContext::kSocket), sysErrno);
  }
  static constexpr struct {
    int value;
    const char* name;
  } kNames[] = {
      {EAI_BADFLAGS, "EAI_BADFLAGS"},     {EAI_NONAME, "EAI_NONAME"},
      {EAI_AGAIN, "EAI_AGAIN"},           {EAI_FAIL, "EAI_FAIL"},
      {EAI_FAMILY, "EAI_FAMILY"},         {EAI_SOCKTYPE, "EAI_SOCKTYPE"},
      {EAI_SERVICE, "EAI_SERVICE"},       {EAI_MEMORY, "EAI_MEMORY"},
      {EAI_OVERFLOW, "EAI_OVERFLOW"},     {EAI_NODATA, "EAI_NODATA"},
      {EAI_ADDRFAMILY, "EAI_ADDRFAMILY"},
  };
  for (const auto& row : kNames) {
    if (row.value == gaiError) return std::string(row.name) + ": " + ::gai_strerror(gaiError);
  }
  return describe(codeFromGaiError(gaiError));
}

const char* errorText(int code) noexcept {
  for (const auto& row : kTexts) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

bool errnoWords(int sysErrno, const char** name, const char** text) noexcept {
  const char* n = sysErrno > 0 ? ::strerrorname_np(sysErrno) : nullptr;
  const char* t = sysErrno > 0 ? ::strerrordesc_np(sysErrno) : nullptr;
  // Every name a request gives is walked or opened without following links:
  // ELOOP is a link the system did not follow.
  if (sysErrno == ELOOP) t = kLinkNotFollowed;
  if (n == nullptr || t == nullptr) return false;
  *name = n;
  *text = t;
  return true;
}

SystemError lastError(ErrorContext ctx) {
  int e = errno;
  return SystemError{codeFromErrno(e, ctx), e};
}

std::string describe(int code, int sysErrno) {
  const char* name = nullptr;
  const char* text = nullptr;
  if (errnoWords(sysErrno, &name, &text)) return std::string(name) + ": " + text;
  if (const char* own = errorText(code)) return own;
  return "error " + std::to_string(code);
}

std::string describeErrno(int sysErrno) { return describe(codeFromErrno(sysErrno), sysErrno); }

}  // namespace platform
