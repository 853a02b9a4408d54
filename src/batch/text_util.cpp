/*
 * Finds and trims white space in UTF-8 text without splitting a character, and builds upper-case
 * keys for comparing text. The trimming functions rest on `WhiteSpaceAt` and `WhiteSpaceBefore`,
 * which report a length in bytes, so a loop can cut exactly that much until the answer is 0. The
 * trimmed results are views into the caller's text and live no longer than it does.
 */
#include "batch/text_util.h"

#include <utf8proc.h>

#include "common/text.h"

namespace scrivette::batch {

bool IsUnicodeWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

size_t WhiteSpaceAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  size_t next = pos;
  char32_t cp = 0;
  // A sequence that does not decode counts as no white space, so trimming stops there and keeps
  // the bytes.
  if (!text::NextCodePoint(text, next, cp)) return 0;
  return IsUnicodeWhiteSpace(cp) ? next - pos : 0;
}

// Steps back over at most three continuation bytes to a possible first byte, then decodes forward.
// The character must end exactly at `pos`: E3 80 80 (U+3000) gives 3, while a space followed by a
// stray 80 gives 0, because the space ends one byte too early.
size_t WhiteSpaceBefore(std::string_view text, size_t pos) {
  if (pos == 0 || pos > text.size()) return 0;
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  size_t n = WhiteSpaceAt(text, start);
  return start + n == pos ? n : 0;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  while (size_t n = WhiteSpaceAt(text, 0)) text.remove_prefix(n);
  return TrimEndWhiteSpace(text);
}

std::string_view TrimEndWhiteSpace(std::string_view text) {
  while (size_t n = WhiteSpaceBefore(text, text.size())) text.remove_suffix(n);
  return text;
}

bool IsWhiteSpaceOnly(std::string_view text) { return TrimWhiteSpace(text).empty(); }

std::string_view TrimEndLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// Each character is mapped by itself: C3 A9 (é) becomes C3 89 (É), so both spellings share a key.
std::string CaseKey(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[pos]);
    if (c < 0x80) {
      out += text::AsciiToUpper(static_cast<char>(c));
      ++pos;
      continue;
    }
    size_t start = pos;
    // The loop ends only because this call moves `pos` forward, also over malformed bytes.
    text::NextCodePoint(value, pos, cp);
    if (cp == text::kReplacementChar) {
      // Bytes that are not UTF-8 stay as they are: only equal bytes match.
      out.append(value.substr(start, pos - start));
      continue;
    }
    text::AppendUtf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return CaseKey(a) == CaseKey(b); }

// The search resumes behind each match and does not look at inserted text: replacing "aa" by "a"
// in "aaa" gives "aa". An empty `from` returns a plain copy, since it would match at the same
// position forever.
std::string ReplaceAll(std::string_view value, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(value);
  size_t pos = 0;
  while (true) {
    size_t hit = value.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(value.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(value.substr(pos));
  return out;
}

std::string Backslashes(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace scrivette::batch
