#include "agent/base/string_tokenizer.h"

StringTokenizer::iterator StringTokenizer::begin() const {
  iterator it(this, 0, 0);
  it.next();
  return it;
}

void StringTokenizer::iterator::next() {
  if (start_ == -1) return;
  const tstring& text = owner_->text_;
  const tstring& delimiter = owner_->delimiter_;
  const auto length = static_cast<std::int64_t>(text.length());
  for (;;) {
    std::int64_t pos = text.find(delimiter, static_cast<std::size_t>(start_));
    if (pos == -1) {
      if (start_ < length) {
        token_ = text.substring(static_cast<std::size_t>(start_));
        start_ = tokenEnd_ = length;
      } else {
        token_.clear();
        tokenEnd_ = -1;
      }
      return;
    }
    const auto delimiterLength = static_cast<std::int64_t>(delimiter.length());
    if (pos == start_) {  // an empty token: skipped
      start_ += delimiterLength;
      continue;
    }
    tokenEnd_ = owner_->keepDelimiter_ ? pos + delimiterLength : pos;
    token_ = text.substring(static_cast<std::size_t>(start_), static_cast<std::size_t>(tokenEnd_));
    start_ = pos + delimiterLength;
    return;
  }
}
