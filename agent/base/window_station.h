// Window stations and desktops, through which a process started for a user
// could reach the screen. This system has none: the objects open and close,
// and granting or removing access succeeds, doing nothing but a trace line.
#pragma once

#include "agent/base/security_identifier.h"
#include "agent/base/tstring.h"

namespace win {

class WindowStation {
 public:
  // The process's own window station (never closed).
  WindowStation();
  // A window station by name.
  explicit WindowStation(const tstring& name);
  const tstring& getName() const noexcept { return name_; }
  bool isOwn() const noexcept { return own_; }
  void close();

 private:
  tstring name_;
  bool own_ = false;
};

class Desktop {
 public:
  // A desktop of the process's window station, by name.
  explicit Desktop(const tstring& name);
  const tstring& getName() const noexcept { return name_; }
  void close();

 private:
  tstring name_;
};

// Makes the station the process's window station.
void setProcessWindowStation(const WindowStation& station);
// Throws sys::IOException with the last error and the source
// "SetProcessWindowStation".
[[noreturn]] void throwSetProcessWindowStationError();

void addAceToWindowStation(const WindowStation& station, const SecurityIdentifier& sid);
void addAceToDesktop(const Desktop& desktop, const SecurityIdentifier& sid);
void removeAceFromUserObject(const WindowStation& station, const SecurityIdentifier& sid);
void removeAceFromUserObject(const Desktop& desktop, const SecurityIdentifier& sid);

}  // namespace win
