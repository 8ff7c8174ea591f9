// The three files of the process list: the definition file (variables and
// one DEFINE line per entry), the start list (which entries start, in which
// order, after which waits) and the restart state (the processes a
// self-restart left running), with their readers and writers and the
// variable substitutions of definitions.
//
// Writers replace their file through the atomic rewrite (a new file gets
// mode 0600, an existing one keeps mode and owner) and end lines with CR LF.
#pragma once

#include <string>

#include "svcmgr/manager.h"

namespace svcmgr {

// "*" and a variable's name replaced by its value (the variable defined last
// first), then "*OWN"; true when something was replaced.
bool ExpandVariables(std::string& text, const Manager& m);
// The inverse for the writer: the executable's directory by "*OWN", then
// each variable's value (the one defined first first) by "*" and its name.
bool CollapseVariables(std::string& text, const Manager& m);

// The readers, run in this order by the start of a run. Each logs its file's
// name first (22025, 22026, 22047); a file that cannot be read is logged
// (22028) and counts as empty. `planStarts` is false when a restart state
// file exists: the start list then plans nothing.
void ReadDefinitionFile(Manager& m);
void ReadStartList(Manager& m, bool planStarts);
void ReadRestartState(Manager& m);

// The writers: 1 written, 0 when the file could not be written (the old one
// stays).
int WriteDefinitionFile(const Manager& m);
int WriteStartList(const Manager& m);
int WriteRestartState(const Manager& m);

// UTF-16LE text (after its byte-order mark) as UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string utf16leToUtf8(const std::string& bytes);

}  // namespace svcmgr
