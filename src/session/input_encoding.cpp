/*
 * Builds the byte string for a send request from fixed key tables and the terminal modes passed
 * in, with no state of its own. A request is a list of steps, each encoded by its type and
 * appended in order, or a single text or key. A key goes through three stages: a character that
 * stands for itself, a named key (keypad names first), then modifiers joined to a key. Each stage
 * sees just what the one before did not recognize, and the last one throws for whatever is left.
 */
#include "session/input_encoding.h"

#include <utf8proc.h>

#include <array>
#include <utility>

#include "common/text.h"

namespace scrivette::session {
namespace {

// The two introducers that a key's final bytes follow. Neither "[" nor "O" is a hexadecimal digit,
// so the escape ends after "1b".
constexpr std::string_view kCsi = "\x1b[";
constexpr std::string_view kSs3 = "\x1bO";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Separate bits, so they can be combined and a repeat detected. The number sent in a modified
// sequence is 1 plus their sum: Alt and Ctrl give 1 + 2 + 4 = 7.
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;

// Being noreturn, it can close a function that returns a value, as at the end of
// EncodeModifiedKey.
[[noreturn]] void Unsupported(std::string_view key) {
  throw ManagedSessionException("unsupported_key", "Unsupported terminal key '" + std::string(key) + "'.");
}

// A text that is exactly one UTF-16 unit wide and not a C0/C1 control or
// DEL: the keys that stand for themselves.
std::optional<char32_t> SinglePrintable(std::string_view text) {
  size_t pos = 0;
  char32_t cp = 0;
  if (!text::NextCodePoint(text, pos, cp) || pos != text.size()) return std::nullopt;
  // A character outside the Basic Multilingual Plane takes two units and is refused, so as a key
  // it ends as unsupported; a text step can still carry it.
  if (text::Utf16Units(cp) != 1) return std::nullopt;
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return std::nullopt;
  return cp;
}

// The bytes sent are an introducer and then `normal`: "up" is ESC [ A, or ESC O A with application
// cursor keys on, while "f1" is ESC O P in either mode.
struct NamedKey {
  std::string_view name;
  std::string_view normal;       // after CSI or SS3 as `normal_ss3` says
  bool normal_ss3;
  bool cursor_key;               // SS3 form with application cursor keys
};

// Keys with fixed sequences. Cursor keys switch to SS3 with application
// cursor keys on; the rest do not change.
constexpr std::array<NamedKey, 22> kCsiKeys = {{
    {"up", "A", false, true},      {"down", "B", false, true},    {"right", "C", false, true},
    {"left", "D", false, true},    {"home", "H", false, true},    {"end", "F", false, true},
    {"f1", "P", true, false},      {"f2", "Q", true, false},      {"f3", "R", true, false},
    {"f4", "S", true, false},      {"f5", "15~", false, false},   {"f6", "17~", false, false},
    {"f7", "18~", false, false},   {"f8", "19~", false, false},   {"f9", "20~", false, false},
    {"f10", "21~", false, false},  {"f11", "23~", false, false},  {"f12", "24~", false, false},
    {"insert", "2~", false, false}, {"delete", "3~", false, false}, {"pageup", "5~", false, false},
    {"pagedown", "6~", false, false},
}};

// Complete sequences that no mode changes. "shift+tab" is matched here as one name, before any
// splitting at "+".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPlainKeys = {{
    {"tab", "\t"},
    {"shift+tab", "\x1b[Z"},
    {"esc", "\x1b"},
    {"escape", "\x1b"},
    {"enter", "\r"},
    {"return", "\r"},
    {"backspace", "\x7f"},
}};

// Keys with a modified form: CSI 1;m <final> or CSI <number>;m~.
struct ModifiedKey {
  std::string_view name;
  std::string_view number;  // empty: "1" and a final letter
  char final_byte;
};
constexpr std::array<ModifiedKey, 23> kModifiedKeys = {{
    {"up", "", 'A'},       {"down", "", 'B'},     {"right", "", 'C'},    {"left", "", 'D'},
    {"home", "", 'H'},     {"end", "", 'F'},      {"f1", "", 'P'},       {"f2", "", 'Q'},
    {"f3", "", 'R'},       {"f4", "", 'S'},       {"f5", "15", '~'},     {"f6", "17", '~'},
    {"f7", "18", '~'},     {"f8", "19", '~'},     {"f9", "20", '~'},     {"f10", "21", '~'},
    {"f11", "23", '~'},    {"f12", "24", '~'},    {"insert", "2", '~'},  {"delete", "3", '~'},
    {"pageup", "5", '~'},  {"pagedown", "6", '~'}, {"tab", "", 'Z'},
}};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SessionInputEncoder::EncodeInputs(const ManagedSessionRequest& request, const TerminalInputModes& modes) {
  // An empty list counts as no list and falls through to the text or key.
  if (request.inputs && !request.inputs->empty()) {
    std::string bytes;
    for (const auto& step : *request.inputs) {
      if (!step || !step->value) throw InvalidDataError("A session input step is incomplete.");
      // A missing type becomes the empty string, which matches no branch and ends in the
      // unsupported-type error.
      const std::string type = step->type.value_or("");
      const std::string& value = *step->value;
      if (type == "text") {
        bytes += text::SanitizeUtf8(value);
      } else if (type == "paste") {
        bytes += EncodePaste(value, modes);
      } else if (type == "key") {
        bytes += EncodeKey(value, modes);
      } else if (type == "raw") {
        bytes += EncodeRawHex(value);
      } else {
        throw InvalidDataError("Unsupported session input type '" + type + "'.");
      }
    }
    return bytes;
  }
  if (request.text) return text::SanitizeUtf8(*request.text);
  return EncodeKey(request.key, modes);
}

std::string SessionInputEncoder::EncodeKey(const std::optional<std::string>& key, const TerminalInputModes& modes) {
  if (!key || text::IsBlank(*key)) throw ManagedSessionException("unsupported_key", "A key name is required.");
  std::string_view trimmed = text::Trim(*key);
  // Comes before the splitting at "+", so a lone "+" is sent as itself; split, it would be two
  // blank parts and an error. Letter case is kept.
  if (SinglePrintable(trimmed)) return std::string(trimmed);
  if (auto sequence = GetNamedKeySequence(trimmed, modes)) return *sequence;
  return EncodeModifiedKey(trimmed);
}

std::optional<std::string> SessionInputEncoder::GetNamedKeySequence(std::string_view key,
                                                                    const TerminalInputModes& modes) {
  // The keypad lookup compares exact names, so it depends on this lower-casing.
  const std::string lower = text::AsciiLower(key);
  if (auto keypad = GetKeypadKeySequence(lower, modes.application_keypad)) return keypad;
  for (const NamedKey& named : kCsiKeys) {
    if (named.name != lower) continue;
    bool ss3 = named.normal_ss3 || (named.cursor_key && modes.application_cursor_keys);
    return std::string(ss3 ? kSs3 : kCsi) + std::string(named.normal);
  }
  for (const auto& [name, sequence] : kPlainKeys) {
    if (name == lower) return std::string(sequence);
  }
  return std::nullopt;
}

std::optional<std::string> SessionInputEncoder::GetKeypadKeySequence(std::string_view key, bool application_keypad) {
  if (key.size() == 3 && key.starts_with("kp") && key[2] >= '0' && key[2] <= '9') {
    if (!application_keypad) return std::string(1, key[2]);
    // The application codes for the digits run on from 'p': "kp0" gives ESC O p and "kp5" gives
    // ESC O u.
    return std::string(kSs3) + static_cast<char>('p' + (key[2] - '0'));
  }
  struct KeypadKey {
    std::string_view name;
    std::string_view normal;
    char application;
  };
  static constexpr std::array<KeypadKey, 7> kKeypad = {{
      {"kpadd", "+", 'k'},
      {"kpsubtract", "-", 'm'},
      {"kpmultiply", "*", 'j'},
      {"kpdivide", "/", 'o'},
      {"kpdecimal", ".", 'n'},
      {"kpseparator", ",", 'l'},
      {"kpenter", "\r", 'M'},
  }};
  for (const KeypadKey& k : kKeypad) {
    if (k.name != key) continue;
    if (!application_keypad) return std::string(k.normal);
    return std::string(kSs3) + k.application;
  }
  return std::nullopt;
}

// Splits at every "+"; the last part is the key and those before it are modifiers. Takes no modes,
// so a modified cursor key has the same form whether or not application cursor keys are on.
std::string SessionInputEncoder::EncodeModifiedKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = key.find('+', start);
    parts.push_back(key.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A single part is a name that the earlier stages did not know.
  if (parts.size() < 2) Unsupported(key);
  for (std::string_view part : parts) {
    // "ctrl++" splits into "ctrl" and two blank parts, so a plus sign cannot be the key after a
    // modifier.
    if (text::IsBlank(part)) Unsupported(key);
  }
  int bits = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string modifier = text::AsciiLower(parts[i]);
    int bit = 0;
    if (modifier == "shift") {
      bit = kShift;
    } else if (modifier == "alt" || modifier == "meta") {
      bit = kAlt;
    } else if (modifier == "ctrl" || modifier == "control") {
      bit = kCtrl;
    } else {
      Unsupported(key);
    }
    // Synonyms share a bit, so "alt+meta+x" is refused just as "alt+alt+x" is.
    if ((bits & bit) != 0) Unsupported(key);
    bits |= bit;
  }
  std::string_view last = parts.back();
  const bool one_letter =
      last.size() == 1 && ((last[0] >= 'a' && last[0] <= 'z') || (last[0] >= 'A' && last[0] <= 'Z'));
  // Ctrl with a letter is a control byte: "C" is 0x43, and its low five bits give 0x03. Shift
  // makes no difference here, and Alt puts ESC in front.
  if (one_letter && (bits & kCtrl) != 0) {
    std::string out = (bits & kAlt) != 0 ? "\x1b" : "";
    out += static_cast<char>(text::AsciiToUpper(last[0]) & 0x1F);
    return out;
  }
  const std::string lower = text::AsciiLower(last);
  const std::string m = std::to_string(1 + bits);
  for (const ModifiedKey& k : kModifiedKeys) {
    if (k.name != lower) continue;
    if (k.name == "tab" && bits == kShift) return "\x1b[Z";
    std::string out(kCsi);
    // "ctrl+alt+left" becomes ESC [ 1 ; 7 D, and "shift+f5" becomes ESC [ 15 ; 2 ~.
    out += k.number.empty() ? "1" : std::string(k.number);
    out += ';';
    out += m;
    out += k.final_byte;
    return out;
  }
  if (auto cp = SinglePrintable(last)) {
    // Shift uses the upper-case mapping and knows no keyboard layout: "shift+a" gives "A", but
    // "shift+1" stays "1".
    if (bits == kShift) return text::ToUtf8(static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(*cp))));
    if (bits == kAlt) return "\x1b" + std::string(last);
  }
  // Reached by an unknown key name, Ctrl with a character that is not a letter, or Shift and Alt
  // together with a character.
  Unsupported(key);
}

std::string SessionInputEncoder::EncodePaste(std::string_view text, const TerminalInputModes& modes) {
  std::string body = text::SanitizeUtf8(text);
  if (!modes.bracketed_paste) return body;
  // Taking one end bracket out can join the bytes around it into another,
  // so the search starts again a bracket's length before the cut.
  size_t pos = 0;
  while ((pos = body.find(kPasteEnd, pos)) != std::string::npos) {
    body.erase(pos, kPasteEnd.size());
    // With ESC [ 2 0, a whole end bracket, then 1 ~, the match is at 4. The cut joins a new
    // bracket that starts at 0, which a search going on from 4 would miss.
    pos = pos >= kPasteEnd.size() ? pos - kPasteEnd.size() : 0;
  }
  std::string out(kPasteStart);
  out += body;
  out += kPasteEnd;
  return out;
}

std::string SessionInputEncoder::EncodeRawHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) {
    throw InvalidDataError("Raw terminal input must be a non-empty, even-length hexadecimal byte string.");
  }
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // A "0x" prefix or a blank between bytes gives -1 and fails the whole input.
    int high = HexValue(hex[i]);
    int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      throw InvalidDataError("Raw terminal input must be a non-empty, even-length hexadecimal byte string.");
    }
    // "1b" gives 1 * 16 + 11 = 27, the ESC byte. The bytes are not passed through the UTF-8
    // cleaning that text gets, so sequences that are not valid UTF-8 stay as given.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace scrivette::session
