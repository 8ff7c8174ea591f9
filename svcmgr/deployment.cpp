#include "svcmgr/deployment.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace svcmgr {
namespace {

bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Empty when the file may be run, else why not.
std::string refusal(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "it is not a regular file";
  if (!trustedOwner(st)) return "it belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write it";
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat ds {};
  if (stat(dir.c_str(), &ds) != 0) return "its directory cannot be read";
  if (!trustedOwner(ds)) return "its directory belongs to another user";
  if ((ds.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write its directory";
  return std::string();
}

std::vector<std::string> readDeploymentLines(FILE* f) {
  // A line ends at a carriage return or a line feed.
  std::vector<std::string> lines;
  std::string line;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool isSectionHeader(const std::string& line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

}  // namespace

std::string StripComment(const std::string& line) {
  bool single = false, dbl = false;
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (!single && !dbl &&
               (c == '!' || c == '#' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/'))) {
      end = i;
      break;
    }
  }
  std::string out = line.substr(0, end);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && static_cast<unsigned char>(out[start]) < '!') ++start;
  return out.substr(start);
}

std::string SubstituteVariables(std::string line, const DeploymentVariables& variables) {
  for (const auto& [name, value] : variables) replaceAll(line, "${" + name + "}", value);
  for (const auto& [name, value] : variables) replaceAll(line, "$" + name, value);
  return line;
}

int ExecuteLine(const std::string& command, std::string& errorText) {
  errorText.clear();
  char dir[] = "/tmp/jxsvcmgr-deploy.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 127;
  std::string file = std::string(dir) + "/stderr.XXXXXX";
  int fd = mkstemp(file.data());
  if (fd < 0) {
    rmdir(dir);
    return 127;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int status = 127;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ) ==
      0) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    lseek(fd, 0, SEEK_SET);
    FILE* f = fdopen(dup(fd), "r");
    if (f != nullptr) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, f) != nullptr) {
        std::size_t n = strlen(buffer);
        if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
        if (!errorText.empty()) errorText += ' ';
        errorText += buffer;
      }
      fclose(f);
    }
  }
  close(fd);
  unlink(file.c_str());
  rmdir(dir);
  return status;
}

bool ExecuteDeploymentFile(const Manager& m, const std::string& path,
                           const DeploymentVariables& variables, const std::string& section) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  std::string why =
      fd < 0 ? (errno == ELOOP ? "it is a symbolic link" : strerror(errno)) : refusal(fd, path);
  FILE* f = why.empty() ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    m.reportMsg(22051, inserts({path}), Priority::kError);
    m.reportText("The deployment file " + path + " was refused: " + why + ".", Priority::kError);
    return false;
  }
  m.logMsg(22050, inserts({path}));
  std::vector<std::string> lines = readDeploymentLines(f);
  fclose(f);
  std::string ownHeader = "[" + section + "]";
  bool active = true, failed = false, ran = false;
  std::vector<std::string> rollBack;
  for (const std::string& raw : lines) {
    std::string line = StripComment(raw);
    if (line.empty()) continue;
    if (isSectionHeader(line)) {
      active = strcasecmp(line.c_str(), ownHeader.c_str()) == 0 ||
               strcasecmp(line.c_str(), "[ALL]") == 0;
      continue;
    }
    if (!active) continue;
    line = SubstituteVariables(line, variables);
    if (line[0] == '-') {
      rollBack.push_back(line.substr(1));
      continue;
    }
    if (line[0] == '+') line.erase(0, 1);
    std::string error;
    int status = ExecuteLine(line, error);
    if (status == 0) {
      m.logText("          " + line);
      ran = true;
      continue;
    }
    m.logText("ERROR " + std::to_string(status) + ": " + line);
    m.logText(error);
    failed = true;
    break;
  }
  if (failed && !rollBack.empty()) {
    m.reportMsg(22052, "", Priority::kError);
    for (auto it = rollBack.rbegin(); it != rollBack.rend(); ++it) {
      std::string error;
      int status = ExecuteLine(*it, error);
      m.logText(status == 0 ? "          " + *it : "ERROR " + std::to_string(status) + ": " + *it);
    }
  }
  if (!ran) m.logMsg(22069, inserts({path}));
  return !failed && ran;
}

bool RunProcessDeployment(const Manager& m, const SvcProcessEntry& e) {
  std::string dir = e.workingDirectory;
  if (dir.empty()) {
    char cwd[4096];
    dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string path = dir + "/deployment.txt";
  DeploymentVariables variables = {{"SMgrBinPath", executableDirectory(m)}, {"AgentBinPath", dir}};
  bool ok = ExecuteDeploymentFile(m, path, variables, "SMgr");
  unlink(path.c_str());
  return ok;
}

}  // namespace svcmgr
