// The receiver's confirmations: one DataConfirmation per file outcome, in
// the wire form of an FTXQUIT record, and the ConfirmationsContent that
// merges a file's confirmations and keeps the finished ones in order.
#include <algorithm>
#include <cstring>
#include <utility>

#include "agent/base/trace.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/receiver_context.h"

namespace ft {
namespace {

void putConfirmation32(std::uint8_t* at, std::int32_t v) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}
void putConfirmation64(std::uint8_t* at, std::int64_t v) {
  for (int i = 0; i < 8; ++i)
    at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

}  // namespace

// --- DataConfirmation -------------------------------------------------------

void DataConfirmation::setError(std::int32_t number, std::string_view text) {
  mslId = number;
  inserts.assign(text);
  status = 'E';
}

std::size_t DataConfirmation::wireLength() const noexcept {
  std::size_t n = kFixedSize + fileName.size() + inserts.size();
  if (slot1Length != 0) n += 2u + slot1Length + slot2Length;
  return n;
}

void DataConfirmation::toWire(std::uint8_t* out, std::int32_t recordStart) const {
  std::memset(out, 0, kFixedSize);
  putConfirmation32(out, fileId);
  out[4] = static_cast<std::uint8_t>(status);
  putConfirmation64(out + 8, filesize);
  putConfirmation32(out + 24, mslId);
  std::size_t at = kFixedSize;
  if (!fileName.empty()) {
    putConfirmation32(out + 16, recordStart + static_cast<std::int32_t>(at));
    putConfirmation32(out + 20, static_cast<std::int32_t>(fileName.size()));
    std::memcpy(out + at, fileName.data(), fileName.size());
    at += fileName.size();
  }
  if (!inserts.empty()) {
    putConfirmation32(out + 28, recordStart + static_cast<std::int32_t>(at));
    putConfirmation32(out + 32, static_cast<std::int32_t>(inserts.size()));
    std::memcpy(out + at, inserts.data(), inserts.size());
    at += inserts.size();
  }
  if (slot1Length != 0) {
    const std::size_t length = 2u + slot1Length + slot2Length;
    putConfirmation32(out + 36, recordStart + static_cast<std::int32_t>(at));
    putConfirmation32(out + 40, static_cast<std::int32_t>(length));
    out[at++] = slot1Length;
    std::memcpy(out + at, slot1.data(), slot1Length);
    at += slot1Length;
    out[at++] = slot2Length;
    std::memcpy(out + at, slot2.data(), slot2Length);
  }
}

// --- ConfirmationsContent ---------------------------------------------------

void ConfirmationsContent::add(const DataConfirmation& c) {
  if (traceOn('1')) {
    jx7::agentTrace().trace("New confirmation { Oid-%d, Sts-%c }", c.fileId, c.status);
  }
  if (hasPending_ && pending_.fileId == c.fileId) {
    pending_.filesize = c.filesize;
    pending_.status = c.status;
    if (!c.fileName.empty()) pending_.fileName = c.fileName;
    if (!c.inserts.empty()) {
      pending_.mslId = c.mslId;
      pending_.inserts = c.inserts;
    } else if (c.mslId != 0) {
      pending_.mslId = c.mslId;
    }
    if (c.slot1Length != 0) {
      pending_.slot1Length = c.slot1Length;
      pending_.slot1 = c.slot1;
      pending_.slot2Length = c.slot2Length;
      pending_.slot2 = c.slot2;
    }
    return;
  }
  if (hasPending_) finish(std::move(pending_));
  pending_ = c;
  hasPending_ = true;
}

void ConfirmationsContent::sync() {
  if (!hasPending_) return;
  hasPending_ = false;
  finish(std::move(pending_));
  pending_ = DataConfirmation();
}

void ConfirmationsContent::finish(DataConfirmation c) {
  // A record and its length fit one block of the record buffer: a name or
  // insert text that would not is cut (the file's outcome still arrives).
  const std::size_t restart = c.slot1Length != 0 ? 2u + c.slot1Length + c.slot2Length : 0;
  const std::size_t room = kMaxRecord - DataConfirmation::kFixedSize - restart;
  if (c.fileName.size() + c.inserts.size() > room) {
    if (c.inserts.size() > room / 2)
      c.inserts.resize(std::max(room / 2, room - std::min(room, c.fileName.size())));
    if (c.fileName.size() + c.inserts.size() > room) c.fileName.resize(room - c.inserts.size());
  }
  storedBytes_ += c.wireLength();
  finished_.push_back(std::move(c));
}

std::size_t ConfirmationsContent::frontLength() const noexcept {
  return finished_.empty() ? 0 : finished_.front().wireLength();
}

DataConfirmation ConfirmationsContent::take(std::uint8_t* out, std::int32_t recordStart) {
  DataConfirmation c = std::move(finished_.front());
  finished_.pop_front();
  storedBytes_ -= c.wireLength();
  c.toWire(out, recordStart);
  return c;
}

void ConfirmationsContent::clear() noexcept {
  finished_.clear();
  storedBytes_ = 0;
  hasPending_ = false;
  pending_ = DataConfirmation();
}

}  // namespace ft
