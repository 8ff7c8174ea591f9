// DOS attribute settings: a request may carry its own settings for a file's
// DOS attributes ("ARCHIVE=Y;HIDDEN=N;...", any case) in an option text;
// findAndReplaceDOSAttributes copies one of them into an attribute text
// ("isArchive=Y;isHidden=N;...", the form sys::openFile and
// sys::Path::setDosAttributes take), replacing that attribute's value or
// adding it. The receiver applies all six to a file it opens, PRCWRITE to the
// file it creates. No state, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ft {

// An option-text key and the attribute-text key it sets.
struct DosAttributePair {
  const char* optionKey;
  const char* attributeKey;
};

// The pairs in the order the receiver applies them.
inline constexpr DosAttributePair kReceiverDosAttributes[] = {
    {"COMPRESSED=", "isCompressed="}, {"ENCRYPTED=", "isEncrypted="}, {"HIDDEN=", "isHidden="},
    {"READONLY=", "isReadOnly="},     {"SYSTEM=", "isSystem="},       {"ARCHIVE=", "isArchive="}};

inline constexpr std::int32_t kDosAttributeConflict = 63005;

// Finds `optionKey` in `options` (ignoring case) and puts its value (case
// kept, up to the next ';' or the end) behind `attributeKey` (exact case) in
// `attributes`: appended as "key value;" when the key is absent, else
// replacing the old value up to its ';'. True when `attributes` changed. An
// empty value changes nothing; an attribute text that ends with the key
// itself is left alone and logs 63005 with `number` (the caller's item).
bool findAndReplaceDOSAttributes(std::int32_t number, std::string& attributes,
                                 std::string_view optionKey, std::string_view attributeKey,
                                 std::string_view options);

}  // namespace ft
