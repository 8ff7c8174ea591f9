// Test helper: builds, for a row of the message table, a message of the
// row's newest version that a sender would produce and the converter walks
// end to end. Every fixed field holds a value its check accepts, every count
// is 2, every length 3 (or what a check demands), and variable data lies
// where its offset field points, in the order a sender appends it.
#pragma once

#include <cstdint>
#include <vector>

#include "shared-c/msgtab.h"

std::vector<uint8_t> synthesizeMessage(const MsgTabEntry& row);
