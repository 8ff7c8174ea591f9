#include "smtp/mapi.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

namespace smtp {

void splitProfile(char* profile, char** name, char** password) {
  *password = nullptr;
  if (profile[0] != '(') {
    *name = profile;
    return;
  }
  const std::size_t length = std::strlen(profile);
  if (length > 1 && profile[length - 1] == ')') profile[length - 1] = '\0';
  *name = profile + 1;
  if (char* comma = std::strchr(*name, ',')) {
    *comma = '\0';
    *password = comma + 1;
  }
}

void Mapi::setUp(char* profile, bool newSession, std::string_view libraryName) {
  cleanUp();
  if (library_.open(libraryName) != 0) return;
  logon_ = library_.function<mapi::LogonFunction>("MAPILogon");
  resolveName_ = library_.function<mapi::ResolveNameFunction>("MAPIResolveName");
  freeBuffer_ = library_.function<mapi::FreeBufferFunction>("MAPIFreeBuffer");
  logoff_ = library_.function<mapi::LogoffFunction>("MAPILogoff");
  if (logon_ == nullptr || resolveName_ == nullptr || freeBuffer_ == nullptr ||
      logoff_ == nullptr) {
    cleanUp();
    return;
  }
  char* name = nullptr;
  char* password = nullptr;
  splitProfile(profile, &name, &password);
  // The logon may change the process's directory: it is put back.
  char directory[PATH_MAX];
  const bool haveDirectory = getcwd(directory, sizeof directory) != nullptr;
  mapi::LHANDLE session = 0;
  const mapi::ULONG rc = logon_(0, name, password, newSession ? mapi::kNewSession : 0, 0, &session);
  char now[PATH_MAX];
  if (haveDirectory && (getcwd(now, sizeof now) == nullptr || std::strcmp(now, directory) != 0)) {
    if (chdir(directory) != 0) {
      // The directory is gone: nothing to go back to.
    }
  }
  if (rc != mapi::kSuccess) {
    cleanUp();
    return;
  }
  session_ = session;
  loggedOn_ = true;
}

void Mapi::cleanUp() noexcept {
  if (loggedOn_) logoff_(session_, 0, 0, 0);
  loggedOn_ = false;
  session_ = 0;
  logon_ = nullptr;
  resolveName_ = nullptr;
  freeBuffer_ = nullptr;
  logoff_ = nullptr;
  library_.close();
}

ResolvedAddress Mapi::resolve(const char* text) const {
  ResolvedAddress resolved;
  resolved.address = text != nullptr ? text : "";
  if (!loggedOn_ || text == nullptr) return resolved;
  std::string name(text);  // the function takes a writable text
  mapi::MapiRecipDesc* recipient = nullptr;
  mapi::ULONG rc = 1;
  try {
    std::thread worker([&] { rc = resolveName_(session_, 0, name.data(), 0, 0, &recipient); });
    worker.join();
  } catch (const std::system_error&) {
    return resolved;  // no thread: unresolved
  }
  if (rc != mapi::kSuccess || recipient == nullptr) return resolved;
  if (recipient->lpszName != nullptr) resolved.displayName = recipient->lpszName;
  if (recipient->lpszAddress != nullptr) resolved.address = recipient->lpszAddress;
  freeBuffer_(recipient);
  return resolved;
}

}  // namespace smtp
