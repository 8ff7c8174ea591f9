#include "agent/base/crash_log.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "agent/base/clock.h"
#include "agent/base/crash_hook.h"
#include "agent/base/journal.h"
#include "agent/base/signal_safe_text.h"
#include "agent/base/system_time.h"
#include "agent/base/thread.h"
#include "agent/base/version.h"
#include "platform/errors.h"

namespace {

// The ring's lock. A spin flag with the owner's thread id rather than a
// mutex: the crash writer takes it in a signal handler, where it must see
// that the crashing thread holds it already, and may only wait for a while.
class RingLock {
 public:
  enum Result { kTaken, kHeldByCaller, kTimedOut };

  void lock(std::uint32_t tid) noexcept {
    std::uint32_t expected = 0;
    for (int spins = 0; !owner_.compare_exchange_weak(expected, tid, std::memory_order_acquire,
                                                      std::memory_order_relaxed);
         ++spins) {
      expected = 0;
      if (spins >= kSpins) ::sched_yield();
    }
  }
  void unlock() noexcept { owner_.store(0, std::memory_order_release); }

  // For the crash path: gives up after `milliseconds`.
  Result lockFor(std::uint32_t tid, int milliseconds) noexcept {
    if (owner_.load(std::memory_order_relaxed) == tid) return kHeldByCaller;
    const std::int64_t deadline = nowMillis() + milliseconds;
    std::uint32_t expected = 0;
    while (!owner_.compare_exchange_weak(expected, tid, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      expected = 0;
      if (nowMillis() >= deadline) return kTimedOut;
      ::sched_yield();
    }
    return kTaken;
  }

 private:
  static constexpr int kSpins = 4000;
  static std::int64_t nowMillis() noexcept {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  std::atomic<std::uint32_t> owner_{0};
};

struct CallRingEntry {
  const char* name;
  std::int32_t slot;  // -1: free
  std::uint32_t threadId;
  char copy[kCallNameSize];
};

constexpr std::uint32_t kMarker = 0x54422525u;
constexpr int kCallbackPlaces = 4;

// The process-wide crash area. Static storage: nothing of it is allocated.
struct CrashArea {
  std::uint32_t marker;
  std::int32_t nextSlot;
  std::atomic<bool> initialised;
  bool dumpOff;
  RingLock lock;
  CallRingEntry ring[kCallRingSize];
  char directory[PATH_MAX];
  char prefix[64];  // in front of "crash_" in the file names
  std::atomic<CrashCallback> callbacks[kCallbackPlaces];
};

CrashArea g_area;

// The kernel's id of the calling thread; safe in a signal handler.
std::uint32_t signalSafeThreadId() noexcept {
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

void freeRing() noexcept {
  for (CallRingEntry& entry : g_area.ring) entry.slot = -1;
  g_area.nextSlot = 0;
}

void writeEntry(SignalSafeText& line, int fd, const CallRingEntry& entry) noexcept {
  line.text("\t0x").hex(entry.threadId, 8, false).text("\t");
  line.pointer(reinterpret_cast<std::uintptr_t>(entry.name)).text("\t").text(entry.copy);
  line.text("\r\n").flush(fd);
}

// The ring, newest first; the caller holds the lock.
void writeRing(SignalSafeText& line, int fd) noexcept {
  line.text("\r\nStack protocol:\r\n").flush(fd);
  line.text("\r\n\t   Thread-ID\tAddress\t\tFunction\r\n").flush(fd);
  const int next = g_area.nextSlot;
  for (int i = next - 1; i >= 0; --i) {
    if (g_area.ring[i].slot != -1) writeEntry(line, fd, g_area.ring[i]);
  }
  if (next < kCallRingSize && g_area.ring[next].slot != -1) {
    line.text("\t ... old stack protocol\r\n").flush(fd);
    for (int i = kCallRingSize - 1; i >= next; --i) {
      if (g_area.ring[i].slot != -1) writeEntry(line, fd, g_area.ring[i]);
    }
  }
  line.text("\r\n\r\n").flush(fd);
}

// ---- the crash writer ----

// What the crash log shows of a crash, in the form of a Windows exception record.
struct CrashRecord {
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  std::uint64_t address = 0;
  int parameterCount = 0;
  std::uint64_t parameters[15] = {};
  // rax rbx rcx rdx rsi rdi rip rsp rbp
  std::uint64_t registers[9] = {};
  // The signal and how it came (0: a failure the program itself reported).
  int signal = 0;
  int signalCode = 0;
  bool sent = false;  // by a process: sender below
  pid_t senderPid = 0;
  uid_t senderUid = 0;
  const char* description = nullptr;  // the program's own words, if any
};

constexpr std::uint32_t kStatusAccessViolation = 0xC0000005u;
constexpr std::uint32_t kStatusInPageError = 0xC0000006u;
constexpr std::uint32_t kStatusMisalignment = 0x80000002u;
constexpr std::uint32_t kStatusBreakpoint = 0x80000003u;
constexpr std::uint32_t kStatusSingleStep = 0x80000004u;
constexpr std::uint32_t kStatusIllegalInstruction = 0xC000001Du;
constexpr std::uint32_t kStatusPrivilegedInstruction = 0xC0000096u;
constexpr std::uint32_t kStatusFatalAppExit = 0x40000015u;  // abort()
constexpr std::uint32_t kCppException = 0xE06D7363u;
constexpr std::uint32_t kNonContinuable = 1;

// What the crash file says of a crash: the signal in the system's words
// (its name and text, and what its si_code means), or, for a failure the
// program reported itself, what it was.
struct CodeText {
  std::uint32_t code;
  const char* text;
};

constexpr CodeText kOwnFailures[] = {
    {sys::kStatusNoMemory, "ENOMEM: Cannot allocate memory (an allocation failed)"},
    {kCppException, "a C++ exception that no handler caught"},
    {kStatusFatalAppExit, "std::terminate was called"},
    {0xC0000022u, "the thread's identity could not be restored"},
};

struct SignalCodeText {
  int signal;  // 0: any signal
  int code;
  const char* name;
  const char* text;
};

// The si_code values of siginfo(2).
constexpr SignalCodeText kSignalCodes[] = {
    {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR", "address not mapped to object"},
    {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR", "invalid permissions for mapped object"},
    {SIGBUS, BUS_ADRALN, "BUS_ADRALN", "invalid address alignment"},
    {SIGBUS, BUS_ADRERR, "BUS_ADRERR", "nonexistent physical address"},
    {SIGBUS, BUS_OBJERR, "BUS_OBJERR", "object-specific hardware error"},
    {SIGILL, ILL_ILLOPC, "ILL_ILLOPC", "illegal opcode"},
    {SIGILL, ILL_ILLOPN, "ILL_ILLOPN", "illegal operand"},
    {SIGILL, ILL_ILLADR, "ILL_ILLADR", "illegal addressing mode"},
    {SIGILL, ILL_ILLTRP, "ILL_ILLTRP", "illegal trap"},
    {SIGILL, ILL_PRVOPC, "ILL_PRVOPC", "privileged opcode"},
    {SIGILL, ILL_PRVREG, "ILL_PRVREG", "privileged register"},
    {SIGILL, ILL_COPROC, "ILL_COPROC", "coprocessor error"},
    {SIGILL, ILL_BADSTK, "ILL_BADSTK", "internal stack error"},
    {SIGFPE, FPE_INTDIV, "FPE_INTDIV", "integer divide by zero"},
    {SIGFPE, FPE_INTOVF, "FPE_INTOVF", "integer overflow"},
    {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV", "floating-point divide by zero"},
    {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF", "floating-point overflow"},
    {SIGFPE, FPE_FLTUND, "FPE_FLTUND", "floating-point underflow"},
    {SIGFPE, FPE_FLTRES, "FPE_FLTRES", "floating-point inexact result"},
    {SIGFPE, FPE_FLTINV, "FPE_FLTINV", "floating-point invalid operation"},
    {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB", "subscript out of range"},
    {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT", "process breakpoint"},
    {SIGTRAP, TRAP_TRACE, "TRAP_TRACE", "process trace trap"},
    {0, SI_USER, "SI_USER", "sent by kill"},
    {0, SI_TKILL, "SI_TKILL", "sent by tkill or tgkill"},
    {0, SI_QUEUE, "SI_QUEUE", "sent by sigqueue"},
    {0, SI_KERNEL, "SI_KERNEL", "sent by the kernel"},
};

// "SIGSEGV: Segmentation fault, SEGV_ACCERR: invalid permissions for mapped
// object", and who sent it when a process did.
void describeCrash(const CrashRecord& crash, SignalSafeText& line) noexcept {
  if (crash.signal == 0) {
    const char* text = "an unknown failure";
    for (const CodeText& row : kOwnFailures) {
      if (row.code == crash.code) text = row.text;
    }
    line.text(text);
    return;
  }
  const char* abbrev = ::sigabbrev_np(crash.signal);
  const char* words = ::sigdescr_np(crash.signal);
  if (abbrev != nullptr) {
    line.text("SIG").text(abbrev).text(": ").text(words != nullptr ? words : "");
  } else {
    line.text("signal ").dec(crash.signal);
  }
  // The codes of this signal first; the general ones (who sent it) after.
  const SignalCodeText* found = nullptr;
  for (const SignalCodeText& row : kSignalCodes) {
    if (found == nullptr && row.code == crash.signalCode && row.signal == crash.signal) {
      found = &row;
    }
  }
  for (const SignalCodeText& row : kSignalCodes) {
    if (found == nullptr && row.code == crash.signalCode && row.signal == 0) found = &row;
  }
  if (found != nullptr) {
    line.text(", ").text(found->name).text(": ").text(found->text);
  } else {
    line.text(", si_code ").dec(crash.signalCode);
  }
  if (crash.sent) {
    line.text(" (process ").dec(crash.senderPid).text(", user ").dec(crash.senderUid).text(")");
  }
}

// Texts of the host, taken at initialisation: the crash path can't read them.
char g_image[PATH_MAX];
int g_imageError = 0;
// Where the program itself is loaded: the loader names it by argv[0], the
// crash file by g_image.
const void* g_programBase = nullptr;
char g_systemName[128];
char g_systemVersion[160];
char g_buildStamp[32];  // "<date>-<time>" of the program's build

std::atomic<bool> g_crashing{false};

// How the kernel names a core dump (core(5)), read at initialisation.
char g_corePattern[256];
bool g_coreUsesPid = false;
char g_hostName[72];
char g_programName[64];
// The core dump of this crash: a path, a pipe's program ("|..."), or empty.
char g_corePath[PATH_MAX + 128];
// The directory the kernel writes a core with a relative name into, and the
// descriptor the process changes into before it ends (-1: none).
char g_coreDirectory[PATH_MAX + 64];
int g_coreDirectoryFd = -1;
// Why the core dump is not written (the core directory could not be had):
// the reason's words and its errno (0: none), or null.
const char* g_coreRefusal = nullptr;
int g_coreRefusalErrno = 0;
// The crash directory, opened at the crash: the crash file and the core's
// directory are made in it, whatever its name leads to later.
int g_crashDirectoryFd = -1;
int g_crashDirectoryErrno = 0;
// The crash file's name in that directory.
char g_crashName[128];

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr int kCrashSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];
struct sigaction g_previousActions[kCrashSignalCount];
bool g_handlersInstalled = false;
std::terminate_handler g_previousTerminate = nullptr;
sys::CrashInfoWriter g_previousWriter = nullptr;
sys::CrashEndAction g_previousEndAction = nullptr;

void copyText(char* out, std::size_t size, const char* text, std::size_t length) noexcept {
  if (length >= size) length = size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// The product name of the host's system (os-release) and the kernel's name.
void captureHostTexts() noexcept {
  const ssize_t n = ::readlink("/proc/self/exe", g_image, sizeof g_image - 1);
  if (n > 0) {
    g_image[n] = '\0';
    g_imageError = 0;
  } else {
    g_image[0] = '\0';
    g_imageError = errno;
  }
  copyText(g_systemName, sizeof g_systemName, "Linux", 5);
  const int fd = ::open("/etc/os-release", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got > 0) {
      buffer[got] = '\0';
      static const char kKey[] = "PRETTY_NAME=";
      for (char* line = buffer; line != nullptr && *line != '\0';) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
          char* value = line + sizeof kKey - 1;
          std::size_t length = std::strlen(value);
          if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
            ++value;
            length -= 2;
          }
          if (length > 0) copyText(g_systemName, sizeof g_systemName, value, length);
        }
        line = end != nullptr ? end + 1 : nullptr;
      }
    }
  }
  utsname host;
  if (::uname(&host) == 0) {
    SignalSafeText text;
    text.text(host.sysname).text(" ").text(host.release);
    copyText(g_systemVersion, sizeof g_systemVersion, text.data(), text.length());
  } else {
    g_systemVersion[0] = '\0';
  }
  const std::string build = jx7::buildDate() + "-" + jx7::buildTime();
  copyText(g_buildStamp, sizeof g_buildStamp, build.data(), build.size());
}

// The kernel's core pattern, the host's name and the program's name.
void captureCoreSettings() noexcept {
  g_corePattern[0] = '\0';
  g_coreUsesPid = false;
  char buffer[sizeof g_corePattern];
  int fd = ::open("/proc/sys/kernel/core_pattern", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' ')) --length;
    copyText(g_corePattern, sizeof g_corePattern, buffer, length);
  }
  fd = ::open("/proc/sys/kernel/core_uses_pid", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    g_coreUsesPid = ::read(fd, buffer, 1) == 1 && buffer[0] != '0';
    ::close(fd);
  }
  if (::gethostname(g_hostName, sizeof g_hostName) != 0) g_hostName[0] = '\0';
  g_hostName[sizeof g_hostName - 1] = '\0';
  const char* slash = std::strrchr(g_image, '/');
  const char* name = slash != nullptr ? slash + 1 : g_image;
  copyText(g_programName, sizeof g_programName, name, std::strlen(name));
}

// The name the kernel gives this crash's core by its pattern (the
// specifiers of core(5) it can know here; others stay as written).
void expandCorePattern(SignalSafeText& out, const char* pattern, int signal, std::int64_t seconds,
                       std::uint32_t tid) noexcept {
  bool pid = false;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p != '%' || p[1] == '\0') {
      out.text(p, 1);
      continue;
    }
    switch (*++p) {
      case '%':
        out.text("%");
        break;
      case 'p':
      case 'P':
        out.dec(::getpid());
        pid = true;
        break;
      case 'i':
      case 'I':
        out.dec(tid);
        break;
      case 'u':
        out.dec(::getuid());
        break;
      case 'g':
        out.dec(::getgid());
        break;
      case 's':
        out.dec(signal);
        break;
      case 't':
        out.dec(seconds);
        break;
      case 'h':
        out.text(g_hostName);
        break;
      case 'e': {
        char comm[17] = {};
        if (::prctl(PR_GET_NAME, comm, 0, 0, 0) != 0) comm[0] = '\0';
        out.text(comm);
        break;
      }
      case 'E':
        for (const char* c = g_image; *c != '\0'; ++c) out.text(*c == '/' ? "!" : c, 1);
        break;
      default:
        out.text("%").text(p, 1);
        break;
    }
  }
  if (g_coreUsesPid && !pid) out.text(".").dec(::getpid());
}

// The failure text, then the errno's number and words.
void writeSystemError(int sysErrno, const char* failure, SignalSafeText& line, int fd) noexcept {
  line.text(failure).text("Reason, errno ").dec(sysErrno);
  const char* name = nullptr;
  const char* text = nullptr;
  if (platform::errnoWords(sysErrno, &name, &text)) {
    line.text(" - ").text(name).text(": ").text(text);
  }
  line.text("\r\n").flush(fd);
}

// The stack of the calling thread, read by the unwinder (through the signal
// frame into the interrupted code): each frame's program or library and the
// offset in it, which `addr2line -e <file> <offset>` turns into a function
// and a line, and the function's name when the file exports it. Frames of
// the crash handling itself are left out: the list starts at `from` (the
// interrupted instruction) when it is among them.
void writeBacktrace(SignalSafeText& line, int fd, std::uint32_t tid, std::uint64_t from) noexcept {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  int first = 0;
  bool interrupted = false;  // frames[first] is the interrupted instruction itself
  for (int i = 0; i < count && from != 0 && !interrupted; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == from) {
      first = i;
      interrupted = true;
    }
  }
  line.text("\r\nStack of the crashing thread ").dec(tid).text(":\r\n").flush(fd);
  for (int i = first; i < count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    line.text("\t#").dec(i - first).text("\t").pointer(address).text("\t");
    Dl_info info{};
    void* entry = nullptr;
    const bool found = ::dladdr1(frames[i], &info, &entry, RTLD_DL_SYMENT) != 0;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    if (found && info.dli_fname != nullptr) {
      // A return address lies behind its call: the call's offset is one less.
      const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      const std::uintptr_t call = interrupted && i == first ? address : address - 1;
      const bool program = info.dli_fbase == g_programBase && g_image[0] != '\0';
      line.text(program ? g_image : info.dli_fname).text(" +0x").hex(call - base, 0, false);
      const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
      // Only a symbol that holds the address names it (else the nearest
      // export before a static function would).
      if (info.dli_sname != nullptr && symbol != nullptr && address >= start &&
          address < start + symbol->st_size) {
        line.text(" (").text(info.dli_sname).text("+0x").hex(address - start, 0, false).text(")");
      }
    } else {
      line.text("?");
    }
    line.text("\r\n").flush(fd);
  }
  if (count <= 0) line.text("\t(no frames could be read)\r\n").flush(fd);
}

void writePointers(SignalSafeText& line, int fd, const std::uint64_t* values, int count,
                   const char* end) noexcept {
  for (int i = 0; i < count; ++i) {
    if (i > 0) line.text(" ");
    line.pointer(values[i]);
  }
  line.text(end).flush(fd);
}

// Makes the core's own directory `name` in the crash directory and holds it
// (g_coreDirectoryFd). Others may write the crash directory: a name that was
// there before (a link or a directory someone planted) is not this crash's,
// and what the name holds once made must still be the agent's own private
// directory. False with the reason in g_coreRefusal.
bool makeCoreDirectory(const char* name) noexcept {
  if (g_crashDirectoryFd < 0) {
    g_coreRefusal = "the crash directory cannot be opened";
    g_coreRefusalErrno = g_crashDirectoryErrno;
    return false;
  }
  if (::mkdirat(g_crashDirectoryFd, name, S_IRWXU) != 0) {
    g_coreRefusalErrno = errno;
    g_coreRefusal = errno == EEXIST ? "it was there before the crash, the agent did not make it"
                                    : "it cannot be made";
    if (errno == EEXIST) g_coreRefusalErrno = 0;
    return false;
  }
  const int dir =
      ::openat(g_crashDirectoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    if (dir >= 0) ::close(dir);
    g_coreRefusal = "it was replaced after the agent made it";
    return false;
  }
  g_coreDirectoryFd = dir;
  return true;
}

// No core where the kernel would write it instead (the working directory):
// the limit goes to 0, and the crash file says why.
void refuseCore(rlimit& limit, bool known, SignalSafeText& line, int fd) noexcept {
  if (known) {
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
  }
  line.text("Core dump not written: the directory '").text(g_coreDirectory).text("' is not used, ");
  line.text(g_coreRefusal);
  if (g_coreRefusalErrno != 0) {
    writeSystemError(g_coreRefusalErrno, ". ", line, fd);
  } else {
    line.text(".\r\n").flush(fd);
  }
}

// The kernel writes a core dump in place of the minidump: allowed up to the
// hard limit with dumps on, not at all with dumps off. A core with a
// relative name goes where the crash files go, into a directory of its own
// named after the crash file (the kernel gives every core the same name);
// the line names it.
void writeDumpPart(SignalSafeText& line, int fd, int signal, std::uint32_t tid) noexcept {
  g_corePath[0] = '\0';
  g_coreDirectory[0] = '\0';
  if (g_coreDirectoryFd >= 0 && g_coreDirectoryFd != g_crashDirectoryFd) ::close(g_coreDirectoryFd);
  g_coreDirectoryFd = -1;
  g_coreRefusal = nullptr;
  g_coreRefusalErrno = 0;
  rlimit limit;
  const bool known = ::getrlimit(RLIMIT_CORE, &limit) == 0;
  if (g_area.dumpOff) {
    if (known) {
      limit.rlim_cur = 0;
      ::setrlimit(RLIMIT_CORE, &limit);
    }
    line.text("Write minidump option is turned off.").flush(fd);
    return;
  }
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (known) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
  }
  if (known && limit.rlim_cur == 0) {
    line.text("Unable to write a core dump, the core file size limit is 0.\r\n").flush(fd);
    return;
  }
  if (g_corePattern[0] == '|') {
    // A program takes it (systemd-coredump: coredumpctl lists it).
    const char* program = g_corePattern + 1;
    std::size_t length = 0;
    while (program[length] != '\0' && program[length] != ' ') ++length;
    SignalSafeText path;
    path.text("|").text(program, length);
    copyText(g_corePath, sizeof g_corePath, path.data(), path.length());
    line.text("Core dump is handed by the system to '").text(program, length).text("'.\r\n");
    line.flush(fd);
    return;
  }
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  SignalSafeText name;
  expandCorePattern(name, g_corePattern[0] != '\0' ? g_corePattern : "core", signal, now.tv_sec,
                    tid);
  SignalSafeText path;
  if (name.length() > 0 && name.data()[0] != '/') {
    // "<crash file without .log>.core/", beside the crash file, or the crash
    // directory itself when there is no crash file.
    const char* crash = crashLogPath();
    const std::size_t crashLength = crash != nullptr ? std::strlen(crash) : 0;
    const std::size_t nameLength = std::strlen(g_crashName);
    if (crashLength > 4 && nameLength > 4) {
      path.text(crash, crashLength - 4).text(".core");
      copyText(g_coreDirectory, sizeof g_coreDirectory, path.data(), path.length());
      char directory[sizeof g_crashName + 8];
      SignalSafeText part;
      part.text(g_crashName, nameLength - 4).text(".core");
      copyText(directory, sizeof directory, part.data(), part.length());
      if (!makeCoreDirectory(directory)) {
        refuseCore(limit, known, line, fd);
        return;
      }
    } else {
      path.text(g_area.directory);
      copyText(g_coreDirectory, sizeof g_coreDirectory, path.data(), path.length());
      if (g_crashDirectoryFd < 0) {
        g_coreRefusal = "it cannot be opened";
        g_coreRefusalErrno = g_crashDirectoryErrno;
        refuseCore(limit, known, line, fd);
        return;
      }
      g_coreDirectoryFd = g_crashDirectoryFd;
    }
    path.text("/");
  }
  path.text(name.data(), name.length());
  copyText(g_corePath, sizeof g_corePath, path.data(), path.length());
  line.text("Core dump is written by the system to '").text(g_corePath).text("'.\r\n").flush(fd);
}

// The one line on standard error (the journal's under systemd) that names the
// crash and its files; never waits for a reader.
void writeCrashLine(const CrashRecord& crash) noexcept {
  SignalSafeText line;
  if (jx7::journalServiceMode()) line.text("<3>");
  line.text(g_programName[0] != '\0' ? g_programName : "jxagent").text(": The program crashed (");
  describeCrash(crash, line);
  line.text(")");
  if (const char* path = crashLogPath()) line.text("; crash file '").text(path).text("'");
  if (g_corePath[0] == '|') {
    line.text("; core dump handed to '").text(g_corePath + 1).text("'");
  } else if (g_corePath[0] != '\0') {
    line.text("; core dump '").text(g_corePath).text("'");
  } else if (g_coreRefusal != nullptr) {
    line.text("; no core dump: the directory '").text(g_coreDirectory).text("' is not used, ");
    line.text(g_coreRefusal);
    if (g_coreRefusalErrno != 0) {
      const char* name = nullptr;
      const char* text = nullptr;
      if (platform::errnoWords(g_coreRefusalErrno, &name, &text)) {
        line.text(" (").text(name).text(": ").text(text).text(")");
      }
    }
  }
  line.text(".\n");
  struct stat st;
  if (::fstat(2, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    ::send(2, line.data(), line.length(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else if (S_ISFIFO(st.st_mode)) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t n = ::write(fd, line.data(), line.length());
      (void)n;
      ::close(fd);
    }
  } else {
    line.flush(2);
  }
}

// The crash file while the callbacks run (crashLogDescriptor), else -1.
std::atomic<int> g_crashFd{-1};
char g_crashPath[PATH_MAX + 64];

// Creates "<directory>/crash_<yyyy-mm-dd>_<hh-mm-ss>.<mmm>.log" (local
// time), never over an existing file: a second crash within the same
// millisecond adds its thread id. Returns the descriptor or -1.
int openCrashFile(const SystemTime& local, std::uint32_t tid, SignalSafeText& line) noexcept {
  const std::size_t length = ::strnlen(g_area.directory, PATH_MAX - 1);
  if (g_crashDirectoryFd >= 0) ::close(g_crashDirectoryFd);
  g_crashDirectoryFd = ::open(g_area.directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  g_crashDirectoryErrno = errno;
  if (g_crashDirectoryFd < 0) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    line.clear();
    line.text(g_area.prefix)
        .text("crash_")
        .dec(local.year, 4)
        .text("-")
        .dec(local.month, 2)
        .text("-");
    line.dec(local.day, 2).text("_").dec(local.hour, 2).text("-").dec(local.minute, 2);
    line.text("-").dec(local.second, 2).text(".").dec(local.milliseconds, 3);
    if (attempt > 0) line.text("_").dec(tid);
    line.text(".log");
    copyText(g_crashName, sizeof g_crashName, line.data(), line.length());
    std::memcpy(g_crashPath, g_area.directory, length);
    std::size_t at = length;
    if (length == 0 || g_area.directory[length - 1] != '/') g_crashPath[at++] = '/';
    copyText(g_crashPath + at, sizeof g_crashPath - at, g_crashName, std::strlen(g_crashName));
    line.clear();
    // A name of its own: never through a link, never a file that was there.
    const int fd =
        ::openat(g_crashDirectoryFd, g_crashName,
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void writeCrash(const CrashRecord& crash) noexcept {
  if (!g_area.initialised.load(std::memory_order_acquire)) return;
  g_crashing.store(true);
  const std::uint32_t tid = signalSafeThreadId();
  // Held to the end, so that the ring does not change while it is written.
  const RingLock::Result locked = g_area.lock.lockFor(tid, kCrashLockMillis);

  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t localMillis = static_cast<std::int64_t>(now.tv_sec) * 1000 +
                                   now.tv_nsec / 1000000 + sys::lastUtcOffset() * 1000LL;
  const SystemTime local = systemTimeFromUnixMillis(localMillis);

  SignalSafeText line;
  const int fd = openCrashFile(local, tid, line);
  g_crashFd.store(fd);

  line.text("Crash time ").dec(local.day, 2).text("/").dec(local.month, 2).text("/");
  line.dec(local.year, 4).text(" ").dec(local.hour, 2).text(":").dec(local.minute, 2);
  line.text(":").dec(local.second, 2).text(".").dec(local.milliseconds).text("\r\n").flush(fd);
  if (g_image[0] != '\0') {
    line.text("Image: '").text(g_image).text("'\r\n").flush(fd);
  } else {
    writeSystemError(g_imageError, "Unable to obtain module informations.\r\n", line, fd);
  }
  line.text("Version: ").text(jx7::kVersion).text(", ").text(g_buildStamp);
  line.text("\r\n\r\n").flush(fd);
  line.text("Process is native type.\r\nSystem version: ").flush(fd);
  line.text(g_systemName).text("\r\n").flush(fd);
  line.text(g_systemVersion).text("\r\n").flush(fd);
#if defined(__x86_64__)
  line.text("Processor architecture x64\r\n").flush(fd);
#elif defined(__i386__)
  line.text("Processor architecture x86\r\n").flush(fd);
#else
  line.text("Processor architecture Unknown\r\n").flush(fd);
#endif
  line.text("Process ").dec(::getpid()).text("\r\n").flush(fd);
  line.text("Current thread ").dec(tid).text("\r\n").flush(fd);
  line.text("\r\nException information, code 0x").hex(crash.code, 8, true).text(" - ");
  describeCrash(crash, line);
  line.text("\r\n").flush(fd);
  if (crash.description != nullptr) {
    line.text("Reason: ").text(crash.description).text("\r\n").flush(fd);
  }
  line.text("Exception address 0x").pointer(crash.address).text("\r\n").flush(fd);
  line.text("Exception flags\t0x").hex(crash.flags, 8, true).text("\r\n").flush(fd);
  line.text("Number of parameters ").dec(crash.parameterCount).text("\r\n").flush(fd);
  writePointers(line, fd, crash.parameters, 4, "\r\n");
  writePointers(line, fd, crash.parameters + 4, 4, "\r\n");
  writePointers(line, fd, crash.parameters + 8, 4, "\r\n");
  writePointers(line, fd, crash.parameters + 12, 3, "\r\n\r\n");
  const std::uint64_t* r = crash.registers;
  line.text("Register context:\r\n").flush(fd);
  line.text("rax=").pointer(r[0]).text(" rbx=").pointer(r[1]).text(" rcx=").pointer(r[2]);
  line.text("\r\n").flush(fd);
  line.text("rdx=").pointer(r[3]).text(" rsi=").pointer(r[4]).text(" rdi=").pointer(r[5]);
  line.text("\r\n").flush(fd);
  line.text("rip=").pointer(r[6]).text(" rsp=").pointer(r[7]).text(" rbp=").pointer(r[8]);
  line.text("\r\n").flush(fd);
  writeBacktrace(line, fd, tid, crash.signal != 0 ? crash.registers[6] : 0);
  writeRing(line, fd);
  writeDumpPart(line, fd, crash.signal != 0 ? crash.signal : SIGABRT, tid);

  // The callbacks may add to the file (crashLogDescriptor).
  for (auto& place : g_area.callbacks) {
    if (CrashCallback callback = place.load()) callback();
  }
  writeCrashLine(crash);
  g_crashFd.store(-1);
  if (fd >= 0) ::close(fd);
  if (locked == RingLock::kTaken) g_area.lock.unlock();
  g_crashing.store(false);
}

// Just before the process ends: the kernel writes a core with a relative
// name into the working directory, which becomes the core's own directory,
// the one made and checked for this crash (never a name looked up again).
void enterCoreDirectory() noexcept {
  if (g_coreDirectoryFd < 0) return;
  if (::fchdir(g_coreDirectoryFd) != 0) {
    // Not into the working directory either.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
}

void takeRegisters(const ucontext_t* context, CrashRecord& crash) noexcept {
#if defined(__x86_64__)
  if (context == nullptr) return;
  const greg_t* g = context->uc_mcontext.gregs;
  const int order[9] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI,
                        REG_RDI, REG_RIP, REG_RSP, REG_RBP};
  for (int i = 0; i < 9; ++i) crash.registers[i] = static_cast<std::uint64_t>(g[order[i]]);
  crash.address = crash.registers[6];
#else
  (void)context;
  (void)crash;
#endif
}

std::uint32_t codeOfSignal(int signal, int code) noexcept {
  switch (signal) {
    case SIGSEGV:
      return kStatusAccessViolation;
    case SIGBUS:
      return code == BUS_ADRALN ? kStatusMisalignment : kStatusInPageError;
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? kStatusPrivilegedInstruction
                                                      : kStatusIllegalInstruction;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return 0xC0000094u;
        case FPE_INTOVF:
          return 0xC0000095u;
        case FPE_FLTDIV:
          return 0xC000008Eu;
        case FPE_FLTOVF:
          return 0xC0000091u;
        case FPE_FLTUND:
          return 0xC0000093u;
        case FPE_FLTRES:
          return 0xC000008Fu;
        case FPE_FLTSUB:
          return 0xC000008Cu;
        default:
          return 0xC0000090u;
      }
    case SIGTRAP:
      return code == TRAP_TRACE ? kStatusSingleStep : kStatusBreakpoint;
    default:
      return kStatusFatalAppExit;
  }
}

void onCrashSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  CrashRecord crash;
  crash.code = codeOfSignal(signal, info != nullptr ? info->si_code : 0);
  crash.signal = signal;
  if (info != nullptr) {
    crash.signalCode = info->si_code;
    crash.sent = info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE;
    if (crash.sent) {
      crash.senderPid = info->si_pid;
      crash.senderUid = info->si_uid;
    }
  }
  const auto* uc = static_cast<const ucontext_t*>(context);
  takeRegisters(uc, crash);
  // A fault of the hardware names the address and, like Windows, whether it was written.
  if (info != nullptr && info->si_code > 0 && (signal == SIGSEGV || signal == SIGBUS)) {
    crash.parameterCount = 2;
#if defined(__x86_64__)
    if (uc != nullptr) crash.parameters[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
#endif
    crash.parameters[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
  }
  writeCrash(crash);
  enterCoreDirectory();
  // SA_RESETHAND restored the default action: the signal again ends the
  // process (and dumps its core where that is allowed).
  ::syscall(SYS_tgkill, ::getpid(), signalSafeThreadId(), signal);
  errno = savedErrno;
}

// A crash outside a signal handler: the registers of the caller.
void writeCrashHere(std::uint32_t code, std::uint64_t address, const char* description) noexcept {
  CrashRecord crash;
  crash.code = code;
  crash.flags = kNonContinuable;
  crash.description = description;
  ucontext_t context;
  if (::getcontext(&context) == 0) takeRegisters(&context, crash);
  crash.address = address;
  writeCrash(crash);
}

// The out-of-memory step (sys::crash) records its failure here.
void onFatalFailure(unsigned int code, const char* description) {
  writeCrashHere(code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), description);
}

// Ends by SIGABRT after the crash log (written through onFatalFailure).
[[noreturn]] void onTerminate() {
  if (std::current_exception() != nullptr) sys::crash(kCppException, "Unhandled C++ exception.");
  sys::crash(kStatusFatalAppExit, "Terminated.");
}

void installHandlers() {
  if (g_handlersInstalled) return;
  struct sigaction action {};
  action.sa_sigaction = onCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kCrashSignalCount; ++i) {
    ::sigaction(kCrashSignals[i], &action, &g_previousActions[i]);
  }
  g_previousTerminate = std::set_terminate(onTerminate);
  g_previousWriter = sys::setCrashInfoWriter(onFatalFailure);
  g_previousEndAction = sys::setCrashEndAction(enterCoreDirectory);
  g_handlersInstalled = true;
}

void removeHandlers() {
  if (!g_handlersInstalled) return;
  for (int i = 0; i < kCrashSignalCount; ++i) {
    ::sigaction(kCrashSignals[i], &g_previousActions[i], nullptr);
  }
  std::set_terminate(g_previousTerminate);
  sys::setCrashInfoWriter(g_previousWriter);
  sys::setCrashEndAction(g_previousEndAction);
  g_handlersInstalled = false;
}

}  // namespace

bool crashInProgress() noexcept { return g_crashing.load(std::memory_order_relaxed); }

int crashLogDescriptor() noexcept { return g_crashFd.load(); }

const char* crashLogPath() noexcept { return g_crashFd.load() >= 0 ? g_crashPath : nullptr; }

void initCrashHandler(const char* directory, bool dumpOff, const char* prefix) {
  g_area.initialised.store(false, std::memory_order_release);
  g_area.marker = kMarker;
  freeRing();
  for (auto& callback : g_area.callbacks) callback.store(nullptr);
  if (directory == nullptr || directory[0] == '\0') directory = ".";
  copyText(g_area.directory, sizeof g_area.directory, directory, std::strlen(directory));
  if (prefix == nullptr) prefix = "";
  copyText(g_area.prefix, sizeof g_area.prefix, prefix, std::strlen(prefix));
  g_area.dumpOff = dumpOff;
  captureHostTexts();
  captureCoreSettings();
  // The first backtrace loads the unwinder (dlopen, malloc): done here, so
  // that the crash path finds it loaded.
  void* frame[1];
  ::backtrace(frame, 1);
  Dl_info program{};
  if (::dladdr(reinterpret_cast<const void*>(::getauxval(AT_PHDR)), &program) != 0) {
    g_programBase = program.dli_fbase;
  }
  // The offset from UTC that the crash path adds (no localtime_r there).
  sys::localTimeOf(sys::systemClock().nowMillis());
  // The calling thread's stack for the handler; sys::Thread installs its own.
  static sys::AlternateSignalStack mainStack;
  installHandlers();
  g_area.initialised.store(true, std::memory_order_release);
  static const bool registered = std::atexit(shutdownCrashHandler) == 0;
  (void)registered;
}

int crashDirectoryProblem() {
  if (!g_area.initialised.load(std::memory_order_acquire)) return 0;
  // A directory still to be made (at the agent's start, after this check)
  // is judged by the nearest one above it that is there.
  std::string at = g_area.directory;
  for (;;) {
    if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return 0;
    if (errno != ENOENT) return errno;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const std::size_t slash = at.rfind('/');
    if (at == "." || at == "/") return ENOENT;
    if (slash == std::string::npos) {
      at.assign(1, '.');
    } else {
      at.resize(slash == 0 ? 1 : slash);
    }
  }
}

const char* crashDirectory() { return g_area.directory; }

void shutdownCrashHandler() {
  removeHandlers();
  if (!g_area.initialised.exchange(false)) return;
  const std::uint32_t tid = sys::currentThreadId();
  g_area.lock.lock(tid);
  freeRing();
  g_area.lock.unlock();
}

int traceFunctionEntry(const char* name) {
  if (!g_area.initialised.load(std::memory_order_acquire)) return 0;
  const std::uint32_t tid = sys::currentThreadId();
  g_area.lock.lock(tid);
  if (g_area.nextSlot >= kCallRingSize) g_area.nextSlot = 0;
  CallRingEntry& entry = g_area.ring[g_area.nextSlot];
  entry.slot = g_area.nextSlot;
  entry.threadId = tid;
  entry.name = name;
  const std::size_t n = name != nullptr ? ::strnlen(name, kCallNameSize - 1) : 0;
  if (n > 0) std::memcpy(entry.copy, name, n);
  entry.copy[n] = '\0';
  ++g_area.nextSlot;
  g_area.lock.unlock();
  return 0;
}

bool addCrashCallback(CrashCallback callback) {
  for (auto& place : g_area.callbacks) {
    CrashCallback expected = nullptr;
    if (place.compare_exchange_strong(expected, callback)) return true;
  }
  return false;
}

void writeStackProtocol(int fd) {
  const RingLock::Result locked = g_area.lock.lockFor(signalSafeThreadId(), kCrashLockMillis);
  SignalSafeText line;
  writeRing(line, fd);
  if (locked == RingLock::kTaken) g_area.lock.unlock();
}
