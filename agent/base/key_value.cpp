#include "agent/base/key_value.h"

tstring lookupKeyValue(const tstring& text, const tstring& key) {
  const std::int64_t at = text.find(key, 0);
  if (at == -1) return tstring();
  const std::int64_t equals = text.find('=', static_cast<std::size_t>(at));
  if (equals == -1) return tstring();
  const auto begin = static_cast<std::size_t>(equals) + 1;
  const std::int64_t semicolon = text.find(';', begin);
  return text.substring(begin,
                        semicolon == -1 ? text.length() : static_cast<std::size_t>(semicolon));
}

tstring lookupKeyValue(const tstring& text, const tstring& key, const tstring& defaultValue) {
  tstring value = lookupKeyValue(text, key);
  return value.empty() ? defaultValue : value;
}
