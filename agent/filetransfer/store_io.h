// Reads and writes of the store and report files at explicit offsets,
// through the descriptor's operations but with a position of their own, so
// that a reader never moves the position the writer appends at. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/descriptor.h"
#include "agent/base/tstring.h"

namespace ft {

// Up to `length` bytes from `offset` (fewer at the end of the file); the
// count read. IOException on failure.
std::size_t readAt(sys::descriptor& file, std::int64_t offset, void* buffer, std::size_t length);
// All `length` bytes at `offset`. IOException on failure.
void writeAt(sys::descriptor& file, std::int64_t offset, const void* bytes, std::size_t length);

// Opens a store or report file (sys::openFile's flags; a file made gets
// 0600) reached by the one path walk: a link on its way is followed by the
// walk's rule, a link at its name never. For writing, only in a directory
// nobody else may write (the agent's state directory): elsewhere nothing is
// made or opened for writing (IOException 5, "in a directory others may
// write"). One that exists is opened for writing only when it is provably
// this agent's (its owner, one link, mode 0600): else IOException 5 with the
// reason as its source, and nothing is written to it. With `earlier`, one
// an earlier release made (mode 0644 or narrower, owner and one link right)
// opens too, its mode untouched and *earlier true: the caller makes it
// private (makeStorePrivate) only once its content shows it this agent's,
// so that one it refuses stays exactly as it was.
// A file of the agent's state directory (jx7::openStateEntry: the path
// names it below jx7::stateDirectory()) is opened or made only relative to
// the held directory, checked, whatever its path names by now.
sys::descriptor openStoreFile(const tstring& path, int flags, bool* earlier = nullptr);
// Whether a store or report file is there (a link counts, not followed);
// one of the state directory looked for in the held directory.
bool storeFileExists(const tstring& path);
// Removes a store or report file (a link, never what it names); one of the
// state directory removed from the held directory. Nothing when it is not
// there. IOException.
void removeStoreFile(const tstring& path);
// Mode 0600 on the file open as `file` (an earlier release's store or
// report, taken). IOException.
void makeStorePrivate(const sys::descriptor& file);
// For a store or report of the agent's state directory open as `file`
// (named `path`): when its name there no longer holds that file (the
// directory was removed or replaced, and is made again by the check, or the
// file removed), a copy of it is put at the name, whole, so that a restart
// finds the transfer where it is now; the caller goes on writing the file
// it holds and calls again after its next write. Nothing for a file
// outside the state directory. IOException.
void keepAtItsName(const tstring& path, const sys::descriptor& file);

}  // namespace ft
