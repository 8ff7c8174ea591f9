// A small program the service manager's tests start as a managed process.
//
//   svcmgr_test_child <mode> <out> [arguments...]
//
// <out> is where it writes its lines: "-" for the capture descriptor named
// by the "-$$l<pid>\<fd>" argument, else a file it creates. Modes:
//   lines N      N lines "line <i>", one write each, then exits 0
//   split        "first half " then, after SIGUSR1, "second half\n"; exits 0
//   args         every argument, one per line; exits 0
//   identity     "uid=", "gid=", "groups=" and each environment entry; exits 0
//   term         "ready"; on SIGTERM "TERM" and exits 0
//   hup          "grandchild <pid>" (a child of its own in its process group
//                that blocks SIGHUP and ends with it), "ready"; on SIGHUP
//                "HUP"; SIGTERM ends it
//   ignore-term  ignores SIGTERM, "ready", then waits for ever
//   nodump       as term, made not dumpable first (no ptrace access to it
//                without CAP_SYS_PTRACE)
//   exit N       exits with N
//   sequence F C1 C2 ...  the n-th run (counted in file F) exits with Cn,
//                later runs with the last code; a code "s<N>" ends the run by
//                signal N instead, "wait" writes "ready" and waits for ever
//                (SIGTERM, untouched, ends it)
//   segv         ends by SIGSEGV
//   stderr C T   writes T to its standard error in one write ("\n" in T
//                stands for a line feed) and exits with C
//   stderr-then C T P  the same, but exits only once the FIFO P, opened
//                after the write, reaches its end
//   flood N C    N lines "flood <i>" to its standard error, exits with C
//   redeploy F P C  the first run (counted in file F) writes "deployment.txt"
//                with "[ALL]" and the command C into its working directory
//                and exits 248; later runs copy each line they read from the
//                FIFO P to <out>, and a line "exit N" ends them with N
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int out = -1;

void put(const std::string& text) {
  std::string line = text + "\n";
  if (::write(out, line.data(), line.size()) < 0) _exit(3);
}

void onHup(int) {
  static const char kText[] = "HUP\n";
  if (::write(out, kText, sizeof kText - 1) < 0) _exit(3);
}

void onTerm(int) {
  static const char kText[] = "TERM\n";
  if (::write(out, kText, sizeof kText - 1) < 0) _exit(3);
  _exit(0);
}

// The runs before this one, counted as bytes of the file (one per run);
// -1 when the file cannot be used.
long countRun(const char* file) {
  int count = ::open(file, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (count < 0) return -1;
  off_t runs = ::lseek(count, 0, SEEK_END);
  bool counted = ::write(count, "x", 1) == 1;
  ::close(count);
  return counted ? static_cast<long>(runs) : -1;
}

int captureDescriptor(int argc, char** argv) {
  for (int i = argc - 1; i > 0; --i) {
    if (strncmp(argv[i], "-$$l", 4) == 0) {
      const char* slash = strrchr(argv[i], '\\');
      if (slash != nullptr) return atoi(slash + 1);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  out = strcmp(argv[2], "-") == 0 ? captureDescriptor(argc, argv)
                                  : ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 2;

  if (mode == "lines") {
    int n = argc > 3 ? atoi(argv[3]) : 0;
    for (int i = 1; i <= n; ++i) put("line " + std::to_string(i));
  } else if (mode == "split") {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    if (::write(out, "first half ", 11) != 11) return 3;
    int sig = 0;
    sigwait(&usr1, &sig);
    put("second half");
  } else if (mode == "args") {
    for (int i = 0; i < argc; ++i) put(argv[i]);
  } else if (mode == "identity") {
    put("uid=" + std::to_string(getuid()) + "," + std::to_string(geteuid()));
    put("gid=" + std::to_string(getgid()) + "," + std::to_string(getegid()));
    gid_t groups[256];
    int n = getgroups(256, groups);
    std::string text = "groups=";
    for (int i = 0; i < n; ++i) text += (i == 0 ? "" : ",") + std::to_string(groups[i]);
    put(text);
    for (char** e = environ; *e != nullptr; ++e) put(*e);
  } else if (mode == "term" || mode == "ignore-term" || mode == "nodump") {
    // Not dumpable: only a process with CAP_SYS_PTRACE may take its descriptors.
    if (mode == "nodump" && prctl(PR_SET_DUMPABLE, 0) != 0) return 2;
    struct sigaction sa {};
    sa.sa_handler = mode == "ignore-term" ? SIG_IGN : onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    put("ready");
    for (;;) pause();
  } else if (mode == "hup") {
    pid_t grandchild = fork();
    if (grandchild < 0) return 2;
    if (grandchild == 0) {
      sigset_t hup;
      sigemptyset(&hup);
      sigaddset(&hup, SIGHUP);
      sigprocmask(SIG_BLOCK, &hup, nullptr);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    struct sigaction sa {};
    sa.sa_handler = onHup;
    sigaction(SIGHUP, &sa, nullptr);
    put("grandchild " + std::to_string(grandchild));
    put("ready");
    for (;;) pause();
  } else if (mode == "sequence") {
    if (argc < 5) return 2;
    long runs = countRun(argv[3]);
    if (runs < 0) return 2;
    int index = 4 + static_cast<int>(runs);
    const char* code = argv[index < argc ? index : argc - 1];
    if (code[0] == 's') {
      int signo = atoi(code + 1);
      signal(signo, SIG_DFL);
      raise(signo);
      return 3;
    }
    if (strcmp(code, "wait") == 0) {
      put("ready");
      for (;;) pause();
    }
    return atoi(code);
  } else if (mode == "redeploy") {
    if (argc < 6) return 2;
    long runs = countRun(argv[3]);
    if (runs < 0) return 2;
    if (runs == 0) {
      int fd = ::open("deployment.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
      if (f == nullptr) return 2;
      fprintf(f, "[ALL]\r\n%s\r\n", argv[5]);
      fclose(f);
      return 248;
    }
    FILE* in = fopen(argv[4], "r");
    if (in == nullptr) return 2;
    char line[512];
    while (fgets(line, sizeof line, in) != nullptr) {
      if (strncmp(line, "exit ", 5) == 0) return atoi(line + 5);
      if (::write(out, line, strlen(line)) < 0) return 3;
    }
    return 0;
  } else if (mode == "stderr" || mode == "stderr-then") {
    if (argc < (mode == "stderr" ? 5 : 6)) return 2;
    // "\n" becomes a line feed (built up, not replaced in place: g++ 12
    // warns falsely of -Wrestrict in the Release build about the replace).
    std::string text;
    for (const char* p = argv[4]; *p != '\0'; ++p) {
      bool lineFeed = p[0] == '\\' && p[1] == 'n';
      text.push_back(lineFeed ? '\n' : *p);
      if (lineFeed) ++p;
    }
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return 3;
    if (mode == "stderr-then") {
      const int fifo = ::open(argv[5], O_RDONLY | O_CLOEXEC);
      if (fifo < 0) return 2;
      char byte;
      while (::read(fifo, &byte, 1) > 0) {
      }
      ::close(fifo);
    }
    return atoi(argv[3]);
  } else if (mode == "flood") {
    if (argc < 5) return 2;
    long n = atol(argv[3]);
    std::string block;
    for (long i = 1; i <= n; ++i) {
      block += "flood " + std::to_string(i) + "\n";
      if (block.size() >= 4096 || i == n) {
        if (::write(STDERR_FILENO, block.data(), block.size()) < 0) return 3;
        block.clear();
      }
    }
    return atoi(argv[4]);
  } else if (mode == "segv") {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 3;
  } else if (mode == "exit") {
    return argc > 3 ? atoi(argv[3]) : 0;
  } else {
    return 2;
  }
  return 0;
}
