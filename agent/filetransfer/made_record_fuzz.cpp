// Fuzz target for the agent's record of what a transfer made or wrote into
// a file and the resume proof that reads a file back by it. The input: one
// byte of flags (bit 0: the harness frames the digest itself, so that the
// proof is reached with the right tag; bits 1-7: where a resume would go on,
// in 127ths of the count), the record's text up to the first NUL, then the
// file's bytes. A record read must be exactly the text the agent writes for
// what it holds (its numbers as written, nothing else accepted), and the
// proof must say what the harness works out on its own from the file's
// size, the record's base and count, and the digest of the counted bytes
// (computed here through libcrypto directly): the resumed tag covers
// exactly the bytes before the resume, under a key of its own.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/base/fd_guard.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/made_record_text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kKey = "2049:12:T7";

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  std::string text;
  ft::made::hexInto(bytes, size, text);
  return text;
}

// The record's text as the agent writes it for what `r` holds.
std::string written(const ft::made::Record& r, std::string_view version) {
  std::string text = std::string(version) + "\n" + std::string(kKey) + "\n" + r.name + "\n";
  char numbers[160];
  if (r.id.born) {
    std::snprintf(numbers, sizeof numbers,
                  "%" PRIu64 "\n%" PRIu64 "\n%" PRIu64 "\n%" PRId64 ".%09" PRIu32 "\n", r.id.device,
                  r.id.inode, r.id.owner, r.id.bornSeconds, r.id.bornNanoseconds);
  } else {
    std::snprintf(numbers, sizeof numbers, "%" PRIu64 "\n%" PRIu64 "\n%" PRIu64 "\n-\n",
                  r.id.device, r.id.inode, r.id.owner);
  }
  text += numbers;
  if (version == "jx7-made 1") return text;
  if (r.into) text += std::to_string(r.base) + "\n";
  const bool tagged = version != "jx7-made 2";
  const std::string ahead = !r.into       ? std::string()
                            : r.ahead < 0 ? std::string("-\n-\n")
                                          : std::to_string(r.ahead) + "\n" + r.aheadDigest + "\n";
  if (r.proof == ft::made::Record::Proof::kNone) {
    return text + (tagged ? "-\n-\n-\n" : "-\n-\n") + ahead;
  }
  text += std::to_string(r.length) + "\n" + r.digest + "\n";
  if (tagged) text += hexOf(r.key.data(), r.key.size()) + "\n";
  return text + ahead;
}

// The digest of `bytes` as the record's kind holds it.
std::string digestOf(const ft::made::Record& r, std::string_view bytes) {
  if (r.proof == ft::made::Record::Proof::kTag) {
    ft::WrittenDigest d(r.key);
    if (!d.usable()) return {};
    d.add(bytes.data(), bytes.size());
    return d.hex();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) == 1);
  return hexOf(digest, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view text = rest.substr(0, nul);
  const std::string_view file =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  ft::made::Record record;
  if (!ft::made::parseRecord(text, kKey, record)) return 0;
  const std::string_view version = text.substr(0, text.find('\n'));
  // Read exactly as written: the same text again, whatever follows it.
  const std::string again = written(record, version);
  check(text.substr(0, again.size()) == again);
  check(record.base >= 0 && record.length >= 0);
  if (record.proof == ft::made::Record::Proof::kNone) return 0;

  // The counted bytes, where the file has them: those of the write under
  // way where the file ends where they do.
  const auto fileSize = static_cast<std::int64_t>(file.size());
  const bool ahead = record.into && record.ahead >= 0 && fileSize - record.base == record.ahead;
  const std::int64_t length = ahead ? record.ahead : record.length;
  std::string& digest = ahead ? record.aheadDigest : record.digest;
  const bool whole = fileSize - record.base >= length;
  const std::string_view counted =
      whole ? file.substr(static_cast<std::size_t>(record.base), static_cast<std::size_t>(length))
            : std::string_view();
  const std::string truth = whole ? digestOf(record, counted) : std::string();
  if ((flags & 1) != 0 && whole && !truth.empty()) digest = truth;

  const sys::FdGuard fd(::memfd_create("made", MFD_CLOEXEC));
  check(fd.get() >= 0);
  check(::write(fd.get(), file.data(), file.size()) == static_cast<ssize_t>(file.size()));
  const std::int64_t share = flags >> 1;
  const std::int64_t resumeAt = length / 127 * share + length % 127 * share / 127;
  ft::MadeProof proof;
  ft::made::proveBytes(fd.get(), record, resumeAt, {}, proof);

  std::string expected;
  if (!whole) {
    expected = "shorter than written";
  } else if (record.into && fileSize - record.base > length) {
    expected = "longer than written";
  } else if (length == 0 && fileSize > record.base) {
    expected = "none of its bytes recorded";
  } else if (truth.empty()) {
    expected = "no tag to be had from libcrypto";
  } else if (truth != digest) {
    expected = "other bytes than written";
  }
  check(proof.why == expected);
  check(proof.base == record.base && proof.length == length && proof.size == fileSize);
  if (!proof.why.empty()) return 0;
  // A resume goes on under a fresh key from the bytes before its point.
  check(proof.resumed.length() == resumeAt);
  ft::WrittenDigest resumed(proof.resumed.key());
  resumed.add(counted.data(), static_cast<std::size_t>(resumeAt));
  check(resumed.hex() == proof.resumed.hex());
  check(proof.resumed.key() != record.key);
  return 0;
}
