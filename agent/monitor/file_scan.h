// The file scan (FSCAN): whether files contain, or do not contain, given
// texts. The request carries criteria (FSC_CONT: a file name or pattern, a
// search text, 'C' contains / other: does not contain) and a condition ('A'
// all criteria, other: any). execFscan takes the request's user
// (request_user.h), builds the text search (text_search.h), evaluates it and
// returns the answer FSCANQU: retcode 1 (the files meet the condition), 0
// (they do not) or 2 (the request failed, with msgnr and msg_insert).
//
// Logged: 2001060 for every request; 2001061 when the evaluation ran;
// 2001062 when a criterion was refused or the evaluation failed; 2001050
// for a system failure (the user switch, a directory, a file's size); the
// text search's own numbers with their inserts. The first refused
// criterion ends the request: the ones after it are not read.
//
// Threads: blocks on the logon and the files; runs on a worker thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fe {

inline constexpr std::size_t kFscanquSize = 288;

struct FscanSettings {
  bool anonymousAllowed = false;            // EXSTRTQ2 anonymous_fe "Y"
  const std::atomic<bool>* stop = nullptr;  // ends the reading (module close)
};

std::vector<std::uint8_t> execFscan(const std::uint8_t* request, std::size_t length,
                                    const FscanSettings& settings);

}  // namespace fe
