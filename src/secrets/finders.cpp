/*
 * Finds three kinds of sensitive text by plain scanning: home directory paths, URIs that carry a
 * user name and password, and header or user values given to curl commands. Each search walks byte
 * offsets in UTF-8 text, while length limits are counted in UTF-16 units. The home and URI
 * searches hand raw ranges to the sink's Add, which may still narrow or split them by rule; the
 * curl search works out the exact value itself and uses AddFinal. Nothing is kept between calls
 * except what the sink collects.
 */
#include <array>

#include "secrets/text_classes.h"
#include "secrets/vador_avaza.h"

namespace scrivette {

using secrets::CodePoint;
using secrets::DecodeAt;

namespace {

// A space or a non-ASCII letter ends the name, so "/home/ann lee" gives "/home/ann".
bool IsHomeUserNameCharacter(char c) {
  return secrets::IsAsciiLetter(c) || secrets::IsAsciiDigit(c) || c == '-' || c == '.' || c == '_';
}

bool IsSchemeCharacter(char c) {
  return secrets::IsAsciiLetter(c) || secrets::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (secrets::FoldAscii(a[i]) != secrets::FoldAscii(b[i])) return false;
  }
  return true;
}

// A code point of a URI's user name or password: every one but "/", "@" and
// white space (and ":" in a user name); with known schemes only, quotes and
// backquotes end the run too.
bool IsCredentialCharacter(std::string_view text, size_t pos, bool password, bool known,
                           size_t* length) {
  // `pos` must lie inside the text, and `*length` is set only when the result is true.
  char c = text[pos];
  if (c == '/' || c == '@' || (!password && c == ':')) return false;
  if (known && (c == '"' || c == '\'' || c == '`')) return false;
  if (secrets::WhiteSpaceLengthAt(text, pos) > 0) return false;
  *length = DecodeAt(text, pos).length;
  return true;
}

bool IsCredentialUriTerminator(std::string_view text, size_t pos) {
  switch (text[pos]) {
    case '"': case '#': case '\'': case ')': case ',': case ';': case '<': case '>':
    case '[': case ']': case '`': case '{': case '}':
      return true;
    default:
      return secrets::WhiteSpaceLengthAt(text, pos) > 0;
  }
}

// A run of credential characters from `from`, examining at most `examine`
// UTF-16 units. Returns its end and, in `units`, its length in units.
size_t CredentialRun(std::string_view text, size_t from, bool password, bool known, size_t examine,
                     size_t* units) {
  size_t pos = from;
  size_t n = 0;
  size_t len = 0;
  while (pos < text.size() && n < examine &&
         IsCredentialCharacter(text, pos, password, known, &len)) {
    // `pos` moves by whole code points, so this byte is a lead byte. A code point of two units can
    // carry the count one past `examine`.
    n += secrets::Utf16UnitsOfLead(static_cast<unsigned char>(text[pos]));
    pos += len;
  }
  *units = n;
  return pos;
}

}  // namespace

bool VadorAvaza::IsGenericCredentialScheme(std::string_view scheme) {
  // The array size must match the list: a larger size would leave empty entries, which equal an
  // empty scheme.
  static constexpr std::array<std::string_view, 19> kSchemes = {
      "http",  "https", "postgres", "postgresql", "mysql", "mariadb", "mongodb",
      "mongodb+srv", "redis", "rediss", "amqp", "amqps", "ldap", "ldaps",
      "smtp",  "smtps", "ftp", "ftps", "ssh"};
  for (std::string_view s : kSchemes) {
    if (EqualsAsciiIgnoreCase(scheme, s)) return true;
  }
  return false;
}

// `p` is where the directory word begins. Anything other than "home" is taken to be a five-byte
// word without checking its letters, so the caller must have matched it already. In "/home/ann/x"
// with `p` 1, the name runs from 6 to 9 and the range is [0, 9), leading separator included.
void VadorAvaza::VerifyHomeDirectoryAt(std::string_view text, size_t p, int rule_index,
                                       FindingSink& sink) {
  if (p == 0 || p >= text.size()) return;
  bool home = EqualsAsciiIgnoreCase(text.substr(p, 4), "home");
  size_t length = home ? 4 : 5;
  // Also demands one byte after the word, which makes the read of `after` below valid.
  if (text.size() - p < length || p + length == text.size()) return;
  char before = text[p - 1];
  char after = text[p + length];
  if (home) {
    // "home" takes forward slashes only; the other word takes either kind on each side.
    if (before != '/' || after != '/') return;
  } else if ((before != '/' && before != '\\') || (after != '/' && after != '\\')) {
    return;
  }
  size_t start = p + length + 1;
  // Escaped strings double their backslashes.
  if (after == '\\' && start < text.size() && text[start] == '\\') ++start;
  if (start >= text.size()) return;
  size_t end = start;
  while (end < text.size() && IsHomeUserNameCharacter(text[end])) ++end;
  // An empty name, as in "/home//x", is not a finding.
  if (end == start) return;
  sink.Add(rule_index, static_cast<ptrdiff_t>(p - 1), static_cast<ptrdiff_t>(end));
}

void VadorAvaza::FindCredentialUriMatches(std::string_view text, VadorAvazaScanMode mode,
                                          int rule_index, bool known, FindingSink& sink) {
  constexpr size_t kMinScheme = 2, kMaxScheme = 21;
  // One unit more than the maximum is examined, so a run of exactly 128 units can be told from a
  // longer one without reading the rest of it.
  constexpr size_t kUserExamined = 129, kMaxUser = 128;
  constexpr size_t kPasswordExamined = 257, kMaxPassword = 256;
  size_t p = 0;
  while (p < text.size()) {
    size_t c = text.find("://", p);
    if (c == std::string_view::npos) return;
    // Resuming just past the colon means that a rejected candidate cannot hide a later "://", even
    // one inside the part already examined.
    p = c + 1;
    // Scheme: back over scheme characters, no further than one past the
    // longest scheme.
    size_t s = c;
    while (s > 0 && c - s <= kMaxScheme && IsSchemeCharacter(text[s - 1])) --s;
    size_t scheme_length = c - s;
    // The walk back can reach 22 characters, so an overlong run is rejected here instead of being
    // cut down to its last 21.
    if (scheme_length < kMinScheme || scheme_length > kMaxScheme) continue;
    if (!secrets::IsAsciiLetter(text[s])) continue;
    // The walk back has already taken ASCII letters and digits, so this catches what it stops at:
    // an underscore or a letter outside ASCII directly before the scheme.
    if (s > 0 && (secrets::IsLetterOrDigitBefore(text, s) || text[s - 1] == '_')) continue;
    if (known && !IsGenericCredentialScheme(text.substr(s, scheme_length))) continue;
    size_t units = 0;
    size_t u = c + 3;
    size_t user_end = CredentialRun(text, u, false, known, kUserExamined, &units);
    if (units > kMaxUser) continue;
    if (!known && user_end == u) continue;
    if (user_end >= text.size() || text[user_end] != ':') continue;
    size_t w = user_end + 1;
    // A colon is allowed in the password, so only the first one separates it from the user name.
    size_t e = CredentialRun(text, w, true, known, kPasswordExamined, &units);
    bool at_follows = e < text.size() && text[e] == '@';
    if (known) {
      if (units < 1 || units > kMaxPassword || !at_follows) continue;
      size_t host = e + 1;
      if (host >= text.size()) continue;
      char h = text[host];
      // Requiring a plausible first host character drops text in which "@" is followed by
      // punctuation or a placeholder such as "{host}".
      if (!(h == '[' || secrets::IsAsciiLetter(h) || secrets::IsAsciiDigit(h))) continue;
      // The first host character is stepped over unchecked because "[" is itself a terminator and
      // would end the range at once.
      size_t end = host + 1;
      while (end < text.size() && !IsCredentialUriTerminator(text, end)) end += DecodeAt(text, end).length;
      sink.Add(rule_index, static_cast<ptrdiff_t>(s), static_cast<ptrdiff_t>(end));
    } else if (mode == VadorAvazaScanMode::kEarly) {
      if (at_follows) {
        sink.Add(rule_index, static_cast<ptrdiff_t>(s), static_cast<ptrdiff_t>(e + 1));
      } else if (e == text.size() || secrets::WhiteSpaceLengthAt(text, e) > 0) {
        sink.Add(rule_index, static_cast<ptrdiff_t>(s), static_cast<ptrdiff_t>(e));
      }
    } else if (units > 0 && at_follows) {
      sink.Add(rule_index, static_cast<ptrdiff_t>(s), static_cast<ptrdiff_t>(e + 1));
    }
  }
}

namespace {

constexpr int kCurlWindowLines = 6;

bool IsCurlTokenCharacter(std::string_view text, size_t pos) {
  switch (text[pos]) {
    case '+': case '-': case '.': case '/': case '=': case '@': case '_': case '~':
      return true;
    default:
      return secrets::IsLetterOrDigitAt(text, pos);
  }
}

bool IsWhiteSpaceAt(std::string_view text, size_t pos) {
  return pos < text.size() && secrets::WhiteSpaceLengthAt(text, pos) > 0;
}

// End (exclusive) of the curl window: up to the sixth line feed at or after
// `from`, or the end of the text.
size_t FindLineWindowEnd(std::string_view text, size_t from) {
  size_t pos = from;
  for (int n = 0; n < kCurlWindowLines; ++n) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return text.size();
    // The window therefore holds the rest of the curl line and the next five lines, which lets it
    // follow a command continued over several lines.
    if (n == kCurlWindowLines - 1) return lf;
    pos = lf + 1;
  }
  return text.size();
}

// The first occurrence of `option` at or after `from` inside `window` that
// stands after white space; `long_form` options must also end at "=",
// white space or the window's end. Returns npos when there is none.
size_t FindCurlOptionEnd(std::string_view window, size_t from, std::string_view option,
                         bool long_form, size_t* begin) {
  size_t pos = from;
  while (pos < window.size()) {
    size_t at = window.find(option, pos);
    if (at == std::string_view::npos) return std::string_view::npos;
    pos = at + 1;
    // An option at the very start of the window has no white space before it.
    if (at == 0) continue;
    // White space before: the byte before may end a multi-byte space.
    size_t prev = at - 1;
    while (prev > 0 && (static_cast<unsigned char>(window[prev]) & 0xC0) == 0x80) --prev;
    // The space must end exactly where the option begins: for a three-byte space `prev` is `at -
    // 3` and the length must be 3.
    if (secrets::WhiteSpaceLengthAt(window, prev) != at - prev) continue;
    size_t end = at + option.size();
    // Keeps "--user-agent" from being read as "--user". Short options skip this test because their
    // value may be attached, as in "-uann:secret".
    if (long_form && end < window.size() && window[end] != '=' && !IsWhiteSpaceAt(window, end)) {
      continue;
    }
    *begin = at;
    return end;
  }
  return std::string_view::npos;
}

// Drops at most one quote from each side, and the two need not match: splitting "ann:secret" at
// its colon, quotes included, leaves an opening quote on the user and a closing one on the
// password.
void TrimCurlQuotes(std::string_view window, size_t* start, size_t* end) {
  if (*start < *end && (window[*start] == '"' || window[*start] == '\'')) ++*start;
  if (*start < *end && (window[*end - 1] == '"' || window[*end - 1] == '\'')) --*end;
}

// Continuation bytes add nothing; the lead byte accounts for its whole code point.
size_t Utf16Length(std::string_view text, size_t start, size_t end) {
  size_t n = 0;
  for (size_t i = start; i < end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) n += secrets::Utf16UnitsOfLead(c);
  }
  return n;
}

// `v` must be inside `window`, and `base` is the window's offset in the full text. Only a quoted
// header is read, up to the next quote of the same kind, with backslashes given no meaning.
void FindCurlHeader(std::string_view window, size_t base, size_t v, int rule_index,
                    VadorAvaza::FindingSink& sink) {
  constexpr size_t kMinToken = 8;
  char q = window[v];
  if (q != '"' && q != '\'') return;
  size_t close = window.find(q, v + 1);
  if (close == std::string_view::npos) return;
  std::string_view header = window.substr(v + 1, close - v - 1);
  size_t colon = header.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  // Header name, white space trimmed at both ends.
  size_t ns = 0, ne = colon;
  while (ns < ne && secrets::WhiteSpaceLengthAt(header, ns) > 0) ns += secrets::WhiteSpaceLengthAt(header, ns);
  while (ne > ns) {
    // Steps back to a lead byte first, so that a multi-byte space is measured from its beginning.
    size_t k = ne - 1;
    while (k > ns && (static_cast<unsigned char>(header[k]) & 0xC0) == 0x80) --k;
    if (secrets::WhiteSpaceLengthAt(header, k) != ne - k) break;
    ne = k;
  }
  std::string_view name = header.substr(ns, ne - ns);
  bool authorization = EqualsAsciiIgnoreCase(name, "authorization");
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           EqualsAsciiIgnoreCase(name.substr(name.size() - suffix.size()), suffix);
  };
  // Names such as "X-Api-Key" pass by their ending, in any ASCII case.
  if (!authorization && !ends_with("key") && !ends_with("token")) return;
  size_t i = colon + 1;
  while (i < header.size() && secrets::WhiteSpaceLengthAt(header, i) > 0) i += secrets::WhiteSpaceLengthAt(header, i);
  if (authorization) {
    static constexpr std::array<std::string_view, 4> kSchemes = {"Api-Token", "Bearer", "Basic", "Token"};
    for (std::string_view scheme : kSchemes) {
      // The strict size comparison guarantees a byte after the scheme for the white space test. At
      // most one scheme word is skipped, leaving only the token to be reported.
      if (header.size() - i > scheme.size() && EqualsAsciiIgnoreCase(header.substr(i, scheme.size()), scheme) &&
          secrets::WhiteSpaceLengthAt(header, i + scheme.size()) > 0) {
        i += scheme.size();
        while (i < header.size() && secrets::WhiteSpaceLengthAt(header, i) > 0) i += secrets::WhiteSpaceLengthAt(header, i);
        break;
      }
    }
  }
  // In "Authorization: Bearer abcd1234" the token runs from 22 to 30, just long enough at 8 units.
  // A shell variable such as "$TOKEN" gives an empty run, so it is not reported.
  size_t end = i;
  while (end < header.size() && IsCurlTokenCharacter(header, end)) end += DecodeAt(header, end).length;
  if (Utf16Length(header, i, end) >= kMinToken) {
    size_t offset = base + v + 1;
    // AddFinal bypasses narrowing, which could otherwise cut the token at an "=" inside it.
    sink.AddFinal(rule_index, static_cast<ptrdiff_t>(offset + i), static_cast<ptrdiff_t>(offset + end));
  }
}

void FindCurlUser(std::string_view window, size_t base, size_t v, int rule_index,
                  VadorAvaza::FindingSink& sink) {
  constexpr size_t kMinPart = 3;
  size_t colon = std::string_view::npos;
  char quote = 0;
  size_t end = v;
  while (end < window.size()) {
    char c = window[end];
    // Only the first colon counts, inside quotes or not, so later ones stay in the password.
    if (c == ':' && colon == std::string_view::npos) colon = end;
    // White space inside quotes does not end the argument; an unclosed quote runs to the end of
    // the window.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (secrets::WhiteSpaceLengthAt(window, end) > 0) {
      break;
    }
    ++end;
  }
  if (colon == std::string_view::npos) return;
  size_t us = v, ue = colon, ps = colon + 1, pe = end;
  TrimCurlQuotes(window, &us, &ue);
  TrimCurlQuotes(window, &ps, &pe);
  // Each part is judged alone: "ann:pw" reports the user name but not the two-unit password.
  if (ue > us && Utf16Length(window, us, ue) >= kMinPart) {
    sink.AddFinal(rule_index, static_cast<ptrdiff_t>(base + us), static_cast<ptrdiff_t>(base + ue));
  }
  if (pe > ps && Utf16Length(window, ps, pe) >= kMinPart) {
    sink.AddFinal(rule_index, static_cast<ptrdiff_t>(base + ps), static_cast<ptrdiff_t>(base + pe));
  }
}

}  // namespace

void VadorAvaza::FindCurlMatches(std::string_view text, int rule_index, bool header_options,
                                 FindingSink& sink) {
  const std::string_view long_option = header_options ? "--header" : "--user";
  const std::string_view short_option = header_options ? "-H" : "-u";
  size_t p = 0;
  while (p < text.size()) {
    size_t c = text.find("curl", p);
    if (c == std::string_view::npos) return;
    p = c + 4;
    auto is_name = [&](bool before) {
      if (before) return c > 0 && (secrets::IsLetterOrDigitBefore(text, c) || text[c - 1] == '_');
      return c + 4 < text.size() && (secrets::IsLetterOrDigitAt(text, c + 4) || text[c + 4] == '_');
    };
    // Skips words that merely contain the name, such as "libcurl" or "curl_easy".
    if (is_name(true) || is_name(false)) continue;
    size_t window_end = FindLineWindowEnd(text, c + 4);
    std::string_view window = text.substr(c, window_end - c);
    size_t e = 0;
    while (e < window.size()) {
      size_t long_begin = 0, short_begin = 0;
      size_t long_end = FindCurlOptionEnd(window, e, long_option, true, &long_begin);
      size_t short_end = FindCurlOptionEnd(window, e, short_option, false, &short_begin);
      if (long_end == std::string_view::npos && short_end == std::string_view::npos) break;
      // Takes whichever option comes first, so that none is passed over when both forms are
      // present.
      bool take_short = short_end != std::string_view::npos &&
                        (long_end == std::string_view::npos || short_begin <= long_begin);
      // The search continues from the end of the option, not of its value, so each round moves
      // forward whatever the value holds.
      e = take_short ? short_end : long_end;
      size_t v = e;
      while (v < window.size() && (window[v] == '=' || IsWhiteSpaceAt(window, v))) {
        v += window[v] == '=' ? 1 : secrets::WhiteSpaceLengthAt(window, v);
      }
      // Only separators were left, so no later option can exist, and the helpers below may read
      // `window[v]`.
      if (v >= window.size()) break;
      if (header_options) {
        FindCurlHeader(window, c, v, rule_index, sink);
      } else {
        FindCurlUser(window, c, v, rule_index, sink);
      }
    }
  }
}

}  // namespace scrivette
