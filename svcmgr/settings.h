// The service manager's settings, trace and log: the ini file's keys read at
// the start of a run, the opening of the message library, trace and log in
// that order, the start messages with the copy of the ini file, and the end.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "svcmgr/manager.h"

namespace svcmgr {

// The readings of the ini keys. Every value is taken as the agent takes its
// own (platform::getProfileString: no trailing "; comment", no quotes around
// it), then read as the manager's settings read it: numbers by their leading
// digits, trace levels by their first character. The start is refused only
// for a port it cannot use; a value used other than as written (text left
// out, a number beyond its key's values) is warned of, naming key, text, the
// value used and why.
//
// A number: the leading number (platform::leadingNumber; no digits: 0)
// within low and high (beyond them the nearer). True when that is the value
// written: the text read whole and the number within low and high.
bool ReadSettingNumber(const std::string& text, long low, long high, long& value);
// port: "(2300,2310)", "2300,2310", "2300", "(2300)" (a leading "(" dropped,
// the value cut at ")"): each number its leading digits; "0", "(0,0)", a text
// without digits or empty: no port (0, 0); a range's last port below its
// first, or missing, is the first. `usable` false for a port outside 1-65535
// (then 0, 0).
struct PortSetting {
  int first = 0;
  int last = 0;
  bool usable = true;
  bool whole = true;
};
PortSetting ReadPortSetting(const std::string& text);
// language: the text after "(" up to ")", blanks and tabs removed; the
// first character is the primary, the third the secondary language.
void ParseLanguageSetting(const std::string& text, char& primary, char& secondary);
// restart_limit: "(60,3)", "60,3", "10" (the count is then 3): each number
// its leading number, from 0 to 2^20. True when that is the value written.
bool ReadRestartLimitSetting(const std::string& text, int& minutes, int& count);

// Steps 1-9 of the start: port, message library with its language, restart
// settings, trace, password, log, the start messages (22000, 22045, 22024),
// the copy of the ini file, a warning for each key of [GLOBAL], [TRACE],
// [MVPKI] and the installation's section that the manager does not read,
// for each line of the file not taken as it looks (platform::getProfileFlaws)
// and for each value used other than as written, a port that cannot be used
// (into Manager::refusals) and the host line (22046).
// The ini path is set first when it is empty.
void OpenSettingsAndLog(Manager& m);
// SIGHUP (logrotate: rename, then SIGHUP): the log and the trace are opened
// anew when their names lead elsewhere now (2001284 in the new log). The
// file now at the name is opened only when it is missing or a regular file
// of the manager's user, never through a symbolic link; else the old file
// is written on, and a line says why.
void ReopenLogs(Manager& m);
// Step 10: the paths of the definition file, the start list (defaults
// beside the ini file, never written into it) and the restart state file
// (jxprot was read with the other numbers).
void ReadProcessFileSettings(Manager& m);
// The end: 22001, or 22002 when the manager served nothing; then log, trace
// and message library are closed.
void CloseSettingsAndLog(Manager& m, bool servedNothing);

// The ini file (as far as the profile reader reads one) into the log between
// two lines of 100 "-", control bytes as '?'; 22028 when it cannot be read
// (Manager::fileNotOpened). Which lines
// are masked the profile reader decides (platform::parseProfileLines): an
// entry with a secret key (IsSecretIniKey, the key as the reader takes it)
// shows as "password=???" or "<key>=???", a comment that holds one the same;
// a line the reader does not read (a NUL byte) as "???".
void CopyIniToLog(Manager& m);
// True for a key that holds a secret: "password" or "request_key" in any
// case within it; bytes other than letters, digits and '_' are passed over
// ("request\x01_key" is a secret too).
bool IsSecretIniKey(std::string_view key);

// An address as text ("127.0.0.1", "::1"); empty for another family.
std::string addressText(const sockaddr_storage& a);

// The address of 22046 among the host's addresses: the first IPv4 address
// other than 127.0.0.1 (as "::ffff:a.b.c.d"), else the first IPv6 address
// not beginning with "fe80", else the last IPv4 address, else the last IPv6
// one; "?.?.?.?" for none.
std::string ChooseHostAddress(const std::vector<sockaddr_storage>& addresses);

}  // namespace svcmgr
