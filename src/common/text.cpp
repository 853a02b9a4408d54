#include "common/text.h"

namespace scrivette::text {
namespace {

// Length of the sequence a lead byte starts, or 0 for a byte that can never
// lead (continuation bytes, C0/C1 overlong leads, F5..FF).
inline int SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

// Valid range of the second byte for a given lead byte (rejects overlongs,
// surrogates and values above U+10FFFF at the earliest byte).
inline bool SecondByteOk(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

inline bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes at `p` within [p, end). Returns the number of bytes consumed and
// sets cp; returns 0 when the input ends inside a sequence that is valid so
// far (the caller decides whether more bytes may come).
size_t DecodeOne(const unsigned char* p, const unsigned char* end,
                 char32_t& cp) {
  unsigned char b0 = p[0];
  int len = SequenceLength(b0);
  if (len == 1) {
    cp = b0;
    return 1;
  }
  if (len == 0) {
    cp = kReplacementChar;
    return 1;
  }
  size_t avail = static_cast<size_t>(end - p);
  if (avail < 2) return 0;
  if (!SecondByteOk(b0, p[1])) {
    cp = kReplacementChar;
    return 1;
  }
  for (int i = 2; i < len; ++i) {
    if (static_cast<size_t>(i) >= avail) return 0;
    if (!IsCont(p[i])) {
      cp = kReplacementChar;
      return static_cast<size_t>(i);
    }
  }
  switch (len) {
    case 2:
      cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) |
           (p[2] & 0x3F);
      break;
    default:
      cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
  }
  return static_cast<size_t>(len);
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToUtf8(char32_t cp) {
  std::string s;
  AppendUtf8(s, cp);
  return s;
}

bool NextCodePoint(std::string_view s, size_t& pos, char32_t& cp) {
  if (pos >= s.size()) return false;
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  size_t n = DecodeOne(p, end, cp);
  if (n == 0) {
    // Truncated at the end of the text: the valid prefix is one maximal
    // invalid subpart.
    cp = kReplacementChar;
    n = static_cast<size_t>(end - p);
  }
  pos += n;
  return true;
}

void Utf8Decoder::Decode(std::string_view bytes, std::string& out) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = p + bytes.size();
  // Complete a sequence left over from the previous chunk first.
  while (pending_len_ > 0 && p < end) {
    pending_[pending_len_++] = *p++;
    char32_t cp;
    size_t n = DecodeOne(pending_, pending_ + pending_len_, cp);
    if (n == 0) continue;  // still incomplete
    AppendUtf8(out, cp);
    // Bytes after the consumed part are re-examined as fresh input; they
    // can only be the byte just added (a sequence fails at its first bad
    // byte), so step back one byte when it was not consumed.
    size_t leftover = pending_len_ - n;
    pending_len_ = 0;
    p -= leftover;
  }
  while (p < end) {
    // Fast path for ASCII runs.
    const unsigned char* run = p;
    while (p < end && *p < 0x80) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), p - run);
    if (p >= end) break;
    char32_t cp;
    size_t n = DecodeOne(p, end, cp);
    if (n == 0) {
      pending_len_ = static_cast<size_t>(end - p);
      for (size_t i = 0; i < pending_len_; ++i) pending_[i] = p[i];
      return;
    }
    if (cp == kReplacementChar || n == 1) {
      AppendUtf8(out, cp);
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
}

void Utf8Decoder::Flush(std::string& out) {
  if (pending_len_ > 0) {
    AppendUtf8(out, kReplacementChar);
    pending_len_ = 0;
  }
}

std::string SanitizeUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  Utf8Decoder d;
  std::string out;
  d.Decode(s, out);
  d.Flush(out);
  return out;
}

bool IsValidUtf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t cp;
    size_t n = DecodeOne(p, end, cp);
    if (n <= 1 || cp == kReplacementChar) {
      // U+FFFD itself is valid when spelled out in three bytes.
      if (!(n == 3 && cp == kReplacementChar)) return false;
    }
    p += n;
  }
  return true;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    // Every code point has exactly one non-continuation byte; 4-byte leads
    // add a second (surrogate) unit.
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

size_t Utf8PrefixBytesForUtf16(std::string_view utf8, size_t max_units) {
  size_t pos = 0, units = 0;
  while (pos < utf8.size()) {
    size_t start = pos;
    char32_t cp;
    NextCodePoint(utf8, pos, cp);
    size_t u = Utf16Units(cp);
    if (units + u > max_units) return start;
    units += u;
  }
  return pos;
}

size_t Utf16OffsetOfByte(std::string_view utf8, size_t byte_offset) {
  size_t pos = 0, units = 0;
  while (pos < utf8.size() && pos < byte_offset) {
    char32_t cp;
    NextCodePoint(utf8, pos, cp);
    if (pos > byte_offset) return units;  // offset falls inside this one
    units += Utf16Units(cp);
  }
  return units;
}

size_t ByteOffsetOfUtf16(std::string_view utf8, size_t units) {
  size_t pos = 0, seen = 0;
  while (pos < utf8.size()) {
    size_t start = pos;
    char32_t cp;
    NextCodePoint(utf8, pos, cp);
    size_t u = Utf16Units(cp);
    if (seen + u > units) return start;
    seen += u;
    if (seen == units) return pos;
  }
  return utf8.size();
}

char AsciiToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char AsciiToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
std::string AsciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiToLower(c);
  return r;
}
std::string AsciiUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiToUpper(c);
  return r;
}
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  return true;
}
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}
bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

namespace {
// Length of a white-space character at the start (or end) of s, 0 if none.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.substr(0, 2) == "\xC2\xA0") return 2;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") return 3;
  return 0;
}
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") return 2;
  if (s.size() >= 3 && s.substr(s.size() - 3) == "\xEF\xBB\xBF") return 3;
  return 0;
}
}  // namespace

std::string_view Trim(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

bool IsBlank(std::string_view s) { return Trim(s).empty(); }

}  // namespace scrivette::text
