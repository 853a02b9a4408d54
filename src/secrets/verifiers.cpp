/*
 * Checks one candidate position in a text against one table row and, when the whole pattern fits
 * there, adds a single finding that starts at that position. One check wants a literal prefix and
 * a run of allowed characters; the other wants a keyword, the rest of a name, a separator,
 * padding, a value and a terminator. Both measure in bytes, keep no state between calls, and use
 * the row's early minimum instead of its normal one in early mode.
 */
#include <utf8proc.h>

#include "secrets/text_classes.h"
#include "secrets/vador_avaza.h"

namespace scrivette {

using secrets::CodePoint;
using secrets::DecodeAt;

namespace {

// Matches the ASCII literal at `pos`, code point by code point: exactly, or
// with each code point mapped to upper case (the invariant simple mapping,
// under which for instance U+0131 is "I"). Returns the byte length matched,
// or 0.
size_t MatchLiteral(std::string_view text, size_t pos, std::string_view literal, bool ignore_case) {
  if (!ignore_case) {
    // substr throws when `pos` lies beyond the text, so callers compare the position with the text
    // size first.
    return text.substr(pos, literal.size()) == literal ? literal.size() : 0;
  }
  // The length matched can exceed the literal's: "api" against a spelling whose last letter is
  // U+0131 gives 4, not 3, because that code point takes two bytes.
  size_t i = pos;
  for (char c : literal) {
    if (i >= text.size()) return 0;
    CodePoint cp = DecodeAt(text, i);
    char32_t upper = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp.value)));
    char32_t want = static_cast<char32_t>(utf8proc_toupper(static_cast<unsigned char>(c)));
    if (upper != want) return 0;
    i += cp.length;
  }
  return i - pos;
}

// A negative maximum means no limit. Otherwise the count stops there even when more class
// characters follow, and the caller's test of what comes next decides.
size_t CountClassRun(std::string_view text, size_t from, uint64_t low, uint64_t high, int maximum) {
  if (from >= text.size()) return 0;
  size_t limit = text.size() - from;
  if (maximum >= 0 && static_cast<size_t>(maximum) < limit) limit = static_cast<size_t>(maximum);
  size_t n = 0;
  while (n < limit && secrets::IsInAsciiClass(static_cast<unsigned char>(text[from + n]), low, high)) ++n;
  return n;
}

}  // namespace

void VadorAvaza::VerifyPrefixToken(std::string_view text, size_t position, int rule_index,
                                   const PrefixToken& row, VadorAvazaScanMode mode,
                                   FindingSink& sink) {
  // The first test keeps the unsigned subtraction in the second from wrapping around.
  if (position > text.size() || text.size() - position < row.prefix.size()) return;
  if (row.boundary_before && !secrets::IsWordBoundary(text, position)) return;
  size_t matched = MatchLiteral(text, position, row.prefix, row.ignore_case);
  if (matched == 0) return;
  size_t body = position + matched;
  size_t length = CountClassRun(text, body, row.low_mask, row.high_mask, row.maximum);
  int required = mode == VadorAvazaScanMode::kEarly ? row.early_minimum : row.minimum;
  if (length < static_cast<size_t>(required)) return;
  size_t end = body + length;
  // After a run cut at the maximum, `end` can lie inside a longer word; this test then rejects the
  // token instead of reporting part of it.
  if (row.boundary_after && !secrets::IsWordBoundary(text, end)) return;
  sink.Add(rule_index, static_cast<ptrdiff_t>(position), static_cast<ptrdiff_t>(end));
}

// Sets `length` only on success, to the byte width of the whole code point, so the caller's limit
// counts characters and not bytes.
bool VadorAvaza::IsAssignmentContextCharacter(std::string_view text, size_t pos, size_t* length) {
  if (pos >= text.size()) return false;
  char c = text[pos];
  if (c == '\t' || c == ' ' || c == '-' || c == '.') {
    *length = 1;
    return true;
  }
  CodePoint cp = DecodeAt(text, pos);
  if (!secrets::IsWordCodePoint(cp.value)) return false;
  *length = cp.length;
  return true;
}

bool VadorAvaza::IsAssignmentPaddingCharacter(std::string_view text, size_t pos, size_t* length) {
  if (pos >= text.size()) return false;
  char c = text[pos];
  if (c == '"' || c == '\'' || c == '=' || c == '`') {
    *length = 1;
    return true;
  }
  size_t ws = secrets::WhiteSpaceLengthAt(text, pos);
  if (ws == 0) return false;
  *length = ws;
  return true;
}

int VadorAvaza::GetAssignmentSeparatorLengths(std::string_view text, size_t position,
                                              int lengths[8]) {
  int count = 0;
  auto at = [&](size_t k) { return position + k < text.size() ? text[position + k] : '\0'; };
  if (position >= text.size()) return 0;
  char c = at(0);
  if (c == '=') lengths[count++] = 1;
  if (c == '>') lengths[count++] = 1;
  if (c == ':') {
    int colons = 1;
    while (colons < 3 && at(colons) == ':') ++colons;
    // One to three colons before "=" form one operator, listed ahead of the plain colon: ":="
    // gives 2 and then 1, while "::" gives just 1.
    if (at(colons) == '=') lengths[count++] = colons + 1;
  }
  if (c == '|' && at(1) == '|') lengths[count++] = 2;
  if (c == ':') lengths[count++] = 1;
  if (c == '=' && at(1) == '>') lengths[count++] = 2;
  if (c == '?' && at(1) == '=') lengths[count++] = 2;
  if (c == ',') lengths[count++] = 1;
  return count;
}

// `end` lies after the terminator, so the finding includes it; at the end of the text there is
// none to include.
bool VadorAvaza::TryConsumeAssignmentTerminator(std::string_view text, size_t offset, size_t* end) {
  if (offset == text.size()) {
    *end = offset;
    return true;
  }
  if (offset > text.size()) return false;
  char c = text[offset];
  if (c == '"' || c == '\'' || c == ';' || c == '`') {
    *end = offset + 1;
    return true;
  }
  if (c == '\\') {
    if (offset + 1 >= text.size()) return false;
    char n = text[offset + 1];
    if (n == '"' || n == '\'' || n == '`' || n == 'n' || n == 'r') {
      *end = offset + 2;
      return true;
    }
    return false;
  }
  size_t ws = secrets::WhiteSpaceLengthAt(text, offset);
  if (ws == 0) return false;
  *end = offset + ws;
  return true;
}

void VadorAvaza::VerifyAssignment(std::string_view text, size_t position, int rule_index,
                                  const Assignment& row, VadorAvazaScanMode mode,
                                  FindingSink& sink) {
  constexpr int kMaxNameCharacters = 20;
  constexpr int kMaxQuotesBeforeOperator = 3;
  constexpr int kMaxPadding = 5;
  if (position > text.size()) return;
  size_t matched = MatchLiteral(text, position, row.keyword, true);
  if (matched == 0) return;
  size_t i = position + matched;
  size_t len = 0;
  // Takes the rest of the name and gives none back: with keyword `api_key`, `api_key_prod = x`
  // passes "_prod ", six characters, and stops at "=".
  for (int n = 0; n < kMaxNameCharacters && IsAssignmentContextCharacter(text, i, &len); ++n) i += len;
  for (int n = 0; n < kMaxQuotesBeforeOperator && i < text.size(); ++n) {
    if (text[i] == '"' || text[i] == '\'') {
      ++i;
      continue;
    }
    size_t ws = secrets::WhiteSpaceLengthAt(text, i);
    if (ws == 0) break;
    i += ws;
  }
  int lengths[8];
  int operators = GetAssignmentSeparatorLengths(text, i, lengths);
  int required = mode == VadorAvazaScanMode::kEarly ? row.early_minimum : row.minimum;
  for (int k = 0; k < operators; ++k) {
    size_t o = i + static_cast<size_t>(lengths[k]);
    // Offsets after 0, 1, ... padding characters.
    size_t pad[kMaxPadding + 1];
    int padding = 0;
    pad[0] = o;
    while (padding < kMaxPadding && IsAssignmentPaddingCharacter(text, pad[padding], &len)) {
      pad[padding + 1] = pad[padding] + len;
      ++padding;
    }
    // Tries the most padding first, then gives back one piece at a time, for values that begin
    // with a padding character. With 4 required and "=abc" left, full padding leaves a run of 3;
    // one step back gives 4 if the class holds "=".
    for (int t = padding; t >= 0; --t) {
      size_t v = pad[t];
      size_t run = CountClassRun(text, v, row.low_mask, row.high_mask, row.maximum);
      size_t end = 0;
      if (run >= static_cast<size_t>(required) && TryConsumeAssignmentTerminator(text, v + run, &end)) {
        sink.Add(rule_index, static_cast<ptrdiff_t>(position), static_cast<ptrdiff_t>(end));
        return;
      }
    }
  }
}

}  // namespace scrivette
