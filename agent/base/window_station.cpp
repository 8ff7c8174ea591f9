#include "agent/base/window_station.h"

#include "agent/base/descriptor.h"
#include "agent/base/exceptions.h"
#include "platform/trace_hook.h"

namespace win {

WindowStation::WindowStation() : name_("WinSta0"), own_(true) {}

WindowStation::WindowStation(const tstring& name) : name_(name) {
  platform::trace("OpenWindowStation(\"%s\"): no window stations here", name.c_str());
}

void WindowStation::close() {}

Desktop::Desktop(const tstring& name) : name_(name) {
  platform::trace("OpenDesktop(\"%s\"): no desktops here", name.c_str());
}

void Desktop::close() {}

void setProcessWindowStation(const WindowStation& station) {
  platform::trace("SetProcessWindowStation(\"%s\"): nothing to do", station.getName().c_str());
}

void throwSetProcessWindowStationError() {
  platform::SystemError e = sys::getLastError();
  throw sys::IOException(e.code, e.sysErrno, "SetProcessWindowStation");
}

void addAceToWindowStation(const WindowStation& station, const SecurityIdentifier& sid) {
  platform::trace("addAceToWindowStation(\"%s\", %s): nothing to do", station.getName().c_str(),
                  sid.toString().c_str());
}

void addAceToDesktop(const Desktop& desktop, const SecurityIdentifier& sid) {
  platform::trace("addAceToDesktop(\"%s\", %s): nothing to do", desktop.getName().c_str(),
                  sid.toString().c_str());
}

void removeAceFromUserObject(const WindowStation& station, const SecurityIdentifier& sid) {
  platform::trace("removeAceFromUserObject(\"%s\", %s): nothing to do", station.getName().c_str(),
                  sid.toString().c_str());
}

void removeAceFromUserObject(const Desktop& desktop, const SecurityIdentifier& sid) {
  platform::trace("removeAceFromUserObject(\"%s\", %s): nothing to do", desktop.getName().c_str(),
                  sid.toString().c_str());
}

}  // namespace win
