// Text rules the batch documents share: white space as the document
// grammars see it (every Unicode white-space character), trimming by that
// rule, and the case folding of the path comparer.
#pragma once

#include <string>
#include <string_view>

namespace scrivette::batch {

bool IsUnicodeWhiteSpace(char32_t cp);
// Length in bytes of the white-space character that starts at `pos`, 0 when
// there is none.
size_t WhiteSpaceAt(std::string_view text, size_t pos);
// Length in bytes of the white-space character that ends just before `pos`.
size_t WhiteSpaceBefore(std::string_view text, size_t pos);
std::string_view TrimWhiteSpace(std::string_view text);
std::string_view TrimEndWhiteSpace(std::string_view text);
bool IsWhiteSpaceOnly(std::string_view text);
// Removes trailing '\r' and '\n' characters.
std::string_view TrimEndLineBreaks(std::string_view text);

// Every character mapped to upper case (simple mappings): two texts with the
// same key are equal under the ordinal, case-ignoring comparison.
std::string CaseKey(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// `from` replaced by `to` everywhere.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string Backslashes(std::string_view text);  // '\' turned into '/'

}  // namespace scrivette::batch
