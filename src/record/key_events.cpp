// Decoding of typed terminal input into key events and encoding of key
// events back into terminal input bytes. Decoder and encoder share the key
// names and modifier words, so recorded input replays as the same keys.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/numbers.h"
#include "common/text.h"
#include "record/input_replay_file.h"

namespace scrivette::record {
namespace {

constexpr char kEsc = '\x1b';
constexpr size_t npos = std::string_view::npos;

// An empty event with a nonzero `consumed` means the bytes were recognised and dropped. `consumed`
// is at least 1 on each path, so the loop in Decode moves forward.
struct Decoded {
  std::optional<InputEvent> event;
  size_t consumed = 1;
};

InputEvent MakeEvent(std::string key, std::vector<std::string> modifiers, double time) {
  InputEvent event;
  event.time = time;
  event.key = std::move(key);
  event.modifiers = std::move(modifiers);
  return event;
}

// Final letters shared by the ESC [ and ESC O forms. An empty view means the letter has no key
// name, and both callers then keep the whole sequence as the key. The views point at literals, so
// they never dangle.
std::string_view LetterKey(char c) {
  switch (c) {
    case 'A': return "ArrowUp";
    case 'B': return "ArrowDown";
    case 'C': return "ArrowRight";
    case 'D': return "ArrowLeft";
    case 'H': return "Home";
    case 'F': return "End";
    case 'P': return "F1";
    case 'Q': return "F2";
    case 'R': return "F3";
    case 'S': return "F4";
    default: return {};
  }
}

// Number before the `~` of an ESC [ n ~ sequence. The numbering has gaps, such as 16 and 22, and
// those fall to the empty result like other unknown numbers.
std::string_view TildeKey(int parameter) {
  switch (parameter) {
    case 1: return "Home";
    case 2: return "Insert";
    case 3: return "Delete";
    case 4: return "End";
    case 5: return "PageUp";
    case 6: return "PageDown";
    case 11: return "F1";
    case 12: return "F2";
    case 13: return "F3";
    case 14: return "F4";
    case 15: return "F5";
    case 17: return "F6";
    case 18: return "F7";
    case 19: return "F8";
    case 20: return "F9";
    case 21: return "F10";
    case 23: return "F11";
    case 24: return "F12";
    default: return {};
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length in bytes of the code point at `pos` (1 for invalid bytes).
size_t CodePointLength(std::string_view text, size_t pos) {
  size_t next = pos;
  char32_t cp;
  text::NextCodePoint(text, next, cp);
  return next - pos;
}

// Empty fields are kept, so positions stay meaningful: "1;;5" gives "1", "" and "5". Empty text
// gives one empty part, which is why callers may read element 0 without a size check.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == npos ? npos : at - start));
    if (at == npos) break;
    start = at + 1;
  }
  return parts;
}

// An empty field counts as a failure, not as zero, and `value` is left untouched whenever false is
// returned.
bool ParseLong(std::string_view text, long long& value) {
  int64_t v = 0;
  if (text.empty() || !numbers::TryParseInt64(text, v)) return false;
  value = v;
  return true;
}

// Moves or adds `word` so that it stands first and is not repeated: {"alt", "shift"} with "shift"
// becomes {"shift", "alt"}.
void PutFirst(std::vector<std::string>& modifiers, const std::string& word) {
  auto it = std::find(modifiers.begin(), modifiers.end(), word);
  if (it != modifiers.end()) modifiers.erase(it);
  modifiers.insert(modifiers.begin(), word);
}

// One character (code point at `pos`) by the control-code rules.
std::pair<std::string, std::vector<std::string>> CharToKeyAndMods(std::string_view text,
                                                                  size_t pos, size_t length) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (length == 1) {
    // Backspace, Tab and Enter have to be tested before the general range below, because 0x08,
    // 0x09, 0x0A and 0x0D lie inside it and would otherwise come out as ctrl with a letter.
    if (c == 0x08 || c == 0x7F) return {"Backspace", {}};
    if (c == 0x09) return {"Tab", {}};
    if (c == 0x0A || c == 0x0D) return {"Enter", {}};
    // Control codes sit 0x60 below their lowercase letters: 0x03 + 0x60 is 0x63, so the result is
    // "c" with ctrl.
    if (c >= 0x01 && c <= 0x1A) return {std::string(1, static_cast<char>(c + 0x60)), {"ctrl"}};
  }
  return {std::string(text.substr(pos, length)), {}};
}

// Parsed shape of ESC [ ... at `pos`.
struct CsiShape {
  // Stays false when the text ends before a final character. The final position and the lengths
  // are then still 0 and must not be used.
  bool complete = false;
  bool private_marker = false;
  // A view into the scanned text, valid only as long as that text is.
  std::string_view parameters;
  bool has_intermediates = false;
  // Index into the whole text, not an offset from the start of the sequence.
  size_t final_pos = 0;
  size_t final_length = 0;
  size_t length = 0;  // whole sequence in bytes
};

// Expects ESC and `[` at `pos` and starts reading behind them. For "\x1b[1;5A" at 0 the parameters
// are "1;5", the final character is at 5 and the length is 6.
CsiShape ScanCsi(std::string_view text, size_t pos) {
  CsiShape shape;
  size_t i = pos + 2;
  if (i < text.size() && (text[i] == '<' || text[i] == '=' || text[i] == '>' || text[i] == '?')) {
    shape.private_marker = true;
    ++i;
  }
  size_t params_start = i;
  while (i < text.size() && (IsDigit(text[i]) || text[i] == ';')) ++i;
  shape.parameters = text.substr(params_start, i - params_start);
  while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) {
    shape.has_intermediates = true;
    ++i;
  }
  if (i >= text.size()) return shape;
  shape.complete = true;
  shape.final_pos = i;
  // Whatever follows the parameters and intermediates is taken as the final character, even a
  // multi-byte one. Measuring the full code point keeps the next read from starting in the middle
  // of a character.
  shape.final_length = CodePointLength(text, i);
  shape.length = i + shape.final_length - pos;
  return shape;
}

// Length of a complete ESC P/X/]/^/_ string at `pos`, or 0 when it is not
// terminated yet.
size_t ControlStringLength(std::string_view text, size_t pos) {
  // Only the `]` form may also end with BEL; the others need ESC and a backslash. Reading `pos +
  // 1` relies on the caller having checked that this byte exists.
  bool osc = text[pos + 1] == ']';
  for (size_t i = pos + 2; i < text.size(); ++i) {
    if (osc && text[i] == '\x07') return i + 1 - pos;
    if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2 - pos;
  }
  return 0;
}

bool StartsControlString(char c) {
  return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_';
}

// `high` holds a pending high surrogate, or 0.
void AppendUtf16Unit(std::string& out, long long unit, char32_t& high) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // Two high surrogates in a row: the earlier one can no longer be paired, so it becomes a
    // replacement character and the new one is held in its place.
    if (high != 0) text::AppendUtf8(out, text::kReplacementChar);
    high = static_cast<char32_t>(unit);
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (high != 0) {
      // Joins the pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
      text::AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) +
                                (static_cast<char32_t>(unit) - 0xDC00));
      high = 0;
    } else {
      text::AppendUtf8(out, text::kReplacementChar);
    }
    return;
  }
  if (high != 0) {
    text::AppendUtf8(out, text::kReplacementChar);
    high = 0;
  }
  // The upper bound is checked here, but negative units are not: the caller filters those out.
  text::AppendUtf8(out, unit > 0x10FFFF ? text::kReplacementChar : static_cast<char32_t>(unit));
}

// A win32-input-mode record ESC [ vk ; sc ; ch ; down ; state ; repeat _.
std::optional<InputEvent> ParseWin32InputMode(std::string_view parameters, double time) {
  std::vector<std::string> fields = Split(parameters, ';');
  // All six fields must be present, although only the key, character, down and state fields are
  // read.
  if (fields.size() < 6) return std::nullopt;
  long long vk, ch, down, state;
  if (!ParseLong(fields[0], vk) || !ParseLong(fields[2], ch) || !ParseLong(fields[3], down) ||
      !ParseLong(fields[4], state) || down == 0) {
    // Key releases end here too, so a press and its release give one event and not two.
    return std::nullopt;
  }
  std::vector<std::string> modifiers = InputReplayFile::DecodeWin32ControlState(state);
  std::string_view named = InputReplayFile::VkToNamedKey(vk);
  // Names win over characters, so the space bar is reported as "Space" and Enter as "Enter",
  // whatever the character field holds.
  if (!named.empty()) return MakeEvent(std::string(named), modifiers, time);
  bool ctrl = std::find(modifiers.begin(), modifiers.end(), "ctrl") != modifiers.end();
  if (ctrl && vk >= 65 && vk <= 90) {
    // With ctrl held the character field may carry a control code, so the letter is derived from
    // the virtual key: 67 - 65 + 'a' is "c".
    return MakeEvent(std::string(1, static_cast<char>(vk - 65 + 'a')), modifiers, time);
  }
  // Only a printable code point can become a key. A lone surrogate half or a control code gives no
  // event, and the record is still consumed by the caller.
  if (ch >= 32 && ch != 127 && ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF)) {
    return MakeEvent(text::ToUtf8(static_cast<char32_t>(ch)), modifiers, time);
  }
  return std::nullopt;
}

// Fields of a virtual-key-0 record at `pos`: (character, key-down), or none.
std::optional<std::pair<long long, long long>> TryParseWin32VkZero(std::string_view text,
                                                                    size_t pos, size_t& length) {
  // The run loop calls this with the position just behind the last record, which may be the end of
  // the text, so the bounds are checked before anything is read.
  if (pos + 1 >= text.size() || text[pos] != kEsc || text[pos + 1] != '[') return std::nullopt;
  CsiShape shape = ScanCsi(text, pos);
  if (!shape.complete || shape.private_marker || shape.has_intermediates ||
      text[shape.final_pos] != '_') {
    return std::nullopt;
  }
  std::vector<std::string> fields = Split(shape.parameters, ';');
  long long vk, ch, down;
  if (fields.size() < 6 || !ParseLong(fields[0], vk) || vk != 0 || !ParseLong(fields[2], ch) ||
      !ParseLong(fields[3], down)) {
    return std::nullopt;
  }
  // `length` is written only on success; a refused record leaves the caller's value as it was.
  length = shape.length;
  return std::make_pair(ch, down);
}

// Declared early because the decoding is recursive: Decode calls the passthrough check below,
// which calls Decode on the text it has put together.
std::vector<InputEvent> Decode(std::string_view text, double time);

// Terminals in win32-input-mode deliver escape sequences as a run of
// virtual-key-0 records, one per character; the run is decoded as the
// sequence it spells.
bool TryParseWin32VtPassthrough(std::string_view text, size_t pos, double time,
                                std::vector<InputEvent>& out, size_t& consumed) {
  size_t length = 0;
  auto first = TryParseWin32VkZero(text, pos, length);
  // A run counts only if it opens with a press of character 27, the escape itself. Anything else
  // is left to ParseCsiSequence as an ordinary record.
  if (!first || first->first != 27 || first->second != 1) return false;
  std::string built;
  char32_t high = 0;
  size_t at = pos;
  while (true) {
    auto record = TryParseWin32VkZero(text, at, length);
    if (!record) break;
    // Release records are stepped over without adding text. Presses with the characters 27, 91 and
    // 65 build "\x1b[A", which decodes to a single ArrowUp.
    if (record->second == 1 && record->first >= 0) AppendUtf16Unit(built, record->first, high);
    at += length;
  }
  if (high != 0) text::AppendUtf8(built, text::kReplacementChar);
  if (built.size() <= 1) return false;
  // The recursion ends because each record is longer than the text it adds, so `built` is always
  // shorter than the run it came from.
  std::vector<InputEvent> events = Decode(built, time);
  if (events.empty()) return false;
  out.insert(out.end(), events.begin(), events.end());
  consumed = at - pos;
  return true;
}

Decoded ParseCsiSequence(std::string_view text, size_t pos, double time) {
  CsiShape shape = ScanCsi(text, pos);
  // Only the ESC is consumed, and the rest is decoded as typed text: "\x1b[1" gives Escape, "["
  // and "1". ParseInputTextPartial holds such a tail back instead of letting it get here.
  if (!shape.complete) return {MakeEvent("Escape", {}, time), 1};
  Decoded result;
  result.consumed = shape.length;
  // Sequences with a private marker or intermediates are swallowed whole: no event, but their full
  // length is consumed so that no part shows up as typed text.
  if (shape.private_marker || shape.has_intermediates) return result;
  std::string whole(text.substr(pos, shape.length));
  char final_char = text[shape.final_pos];
  std::vector<std::string> params = Split(shape.parameters, ';');
  // Modifiers are the second parameter: in "1;5A" the "5" decodes to ctrl. A missing or empty one
  // means no modifiers.
  auto second_mods = [&]() -> std::vector<std::string> {
    if (params.size() >= 2 && !params[1].empty()) return InputReplayFile::DecodeVtMods(params[1]);
    return {};
  };
  if (shape.final_length != 1) {
    result.event = MakeEvent(whole, {}, time);
  } else if (final_char == '_') {
    result.event = ParseWin32InputMode(shape.parameters, time);
  } else if (final_char == '~') {
    long long first = 0;
    std::string_view key;
    // The range check comes before the narrowing to int, so a huge parameter cannot wrap round to
    // a valid key number.
    if (ParseLong(params[0], first) && first >= 0 && first <= 1000) key = TildeKey(static_cast<int>(first));
    // An unknown number keeps the complete sequence as the key, without modifiers. EventToBytes
    // then finds no name for it and returns the same bytes.
    result.event = key.empty() ? MakeEvent(whole, {}, time)
                               : MakeEvent(std::string(key), second_mods(), time);
  } else if ((final_char >= 'A' && final_char <= 'Z') || (final_char >= 'a' && final_char <= 'z')) {
    // Without parameters these two are the terminal's focus-in and focus-out reports, not keys, so
    // they are consumed silently.
    if ((final_char == 'I' || final_char == 'O') && shape.parameters.empty()) return result;
    if (final_char == 'Z') {
      std::vector<std::string> modifiers = second_mods();
      // The sequence itself means Shift+Tab, so shift is added even when no parameter names it:
      // "\x1b[1;3Z" gives shift and alt.
      PutFirst(modifiers, "shift");
      result.event = MakeEvent("Tab", modifiers, time);
    } else if (std::string_view key = LetterKey(final_char); !key.empty()) {
      result.event = MakeEvent(std::string(key), second_mods(), time);
    } else {
      result.event = MakeEvent(whole, {}, time);
    }
  } else {
    result.event = MakeEvent(whole, {}, time);
  }
  return result;
}

Decoded ParseSs3Sequence(std::string_view text, size_t pos, double time) {
  // Without a third character this is Escape followed by a typed "O", so only the ESC is consumed.
  if (pos + 2 >= text.size()) return {MakeEvent("Escape", {}, time), 1};
  size_t length = CodePointLength(text, pos + 2);
  std::string_view key = length == 1 ? LetterKey(text[pos + 2]) : std::string_view();
  // Unknown characters keep all their bytes in the key, so that they can be replayed unchanged.
  if (key.empty()) return {MakeEvent(std::string(text.substr(pos, 2 + length)), {}, time), 2 + length};
  return {MakeEvent(std::string(key), {}, time), 3};
}

// Walks the text once, and each branch advances `pos` by at least one byte. All events from one
// call carry the same `time`. ESC is dealt with first, as it can open several kinds of sequence;
// the control codes and plain characters follow.
std::vector<InputEvent> Decode(std::string_view text, double time) {
  std::vector<InputEvent> events;
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == kEsc) {
      if (pos + 1 >= text.size()) {
        events.push_back(MakeEvent("Escape", {}, time));
        ++pos;
        continue;
      }
      char next = text[pos + 1];
      if (next == kEsc) {
        events.push_back(MakeEvent("Escape", {}, time));
        // Only the first ESC is used up, because the second may open a sequence of its own:
        // "\x1b\x1b[A" gives Escape and then ArrowUp.
        ++pos;
        continue;
      }
      if (StartsControlString(next)) {
        // A terminated string is skipped without an event. An unterminated one falls through to
        // the Alt case below, so a lone "\x1bP" is Alt+P.
        if (size_t length = ControlStringLength(text, pos); length > 0) {
          pos += length;
          continue;
        }
      } else if (next == '[') {
        size_t consumed = 0;
        // Has to be tried before ParseCsiSequence, which would take the first record on its own
        // and break up the run.
        if (TryParseWin32VtPassthrough(text, pos, time, events, consumed)) {
          pos += consumed;
          continue;
        }
        Decoded d = ParseCsiSequence(text, pos, time);
        if (d.event) events.push_back(std::move(*d.event));
        pos += d.consumed;
        continue;
      } else if (next == 'O') {
        Decoded d = ParseSs3Sequence(text, pos, time);
        if (d.event) events.push_back(std::move(*d.event));
        pos += d.consumed;
        continue;
      }
      // ESC before any other character means Alt. With a control code both modifiers apply:
      // "\x1b\x03" becomes "c" with alt and ctrl.
      size_t length = CodePointLength(text, pos + 1);
      auto [key, modifiers] = CharToKeyAndMods(text, pos + 1, length);
      PutFirst(modifiers, "alt");
      events.push_back(MakeEvent(std::move(key), std::move(modifiers), time));
      pos += 1 + length;
      continue;
    }
    if (c == 0x08 || c == 0x7F) {
      events.push_back(MakeEvent("Backspace", {}, time));
      ++pos;
    } else if (c == 0x09) {
      events.push_back(MakeEvent("Tab", {}, time));
      ++pos;
    } else if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
      events.push_back(MakeEvent("Enter", {}, time));
      // CR LF is one press of Enter, so both bytes are consumed together.
      pos += 2;
    } else if (c == '\r' || c == '\n') {
      events.push_back(MakeEvent("Enter", {}, time));
      ++pos;
    } else if (c >= 0x01 && c <= 0x1A) {
      events.push_back(MakeEvent(std::string(1, static_cast<char>(c + 0x60)), {"ctrl"}, time));
      ++pos;
    } else {
      size_t length = CodePointLength(text, pos);
      // Plain text gives one event per code point, and an invalid byte becomes an event by itself.
      // A typed space has the key " " here, not "Space".
      events.push_back(MakeEvent(std::string(text.substr(pos, length)), {}, time));
      pos += length;
    }
  }
  return events;
}

bool Has(const std::vector<std::string>& modifiers, std::string_view word) {
  return std::find(modifiers.begin(), modifiers.end(), word) != modifiers.end();
}

struct NamedSequence {
  std::string_view key;
  std::string_view plain;
  std::string_view modifier_prefix;  // before ";m"
  char final_char;
};

// F1 to F4 use ESC O when plain but ESC [ 1 ; m when modified. Every name that LetterKey or
// TildeKey can return needs an entry here, or EventToBytes would write the name itself as text.
constexpr NamedSequence kNamedSequences[] = {
    {"ArrowUp", "\x1b[A", "\x1b[1", 'A'},     {"ArrowDown", "\x1b[B", "\x1b[1", 'B'},
    {"ArrowRight", "\x1b[C", "\x1b[1", 'C'},  {"ArrowLeft", "\x1b[D", "\x1b[1", 'D'},
    {"Home", "\x1b[H", "\x1b[1", 'H'},        {"End", "\x1b[F", "\x1b[1", 'F'},
    {"F1", "\x1bOP", "\x1b[1", 'P'},          {"F2", "\x1bOQ", "\x1b[1", 'Q'},
    {"F3", "\x1bOR", "\x1b[1", 'R'},          {"F4", "\x1bOS", "\x1b[1", 'S'},
    {"Insert", "\x1b[2~", "\x1b[2", '~'},     {"Delete", "\x1b[3~", "\x1b[3", '~'},
    {"PageUp", "\x1b[5~", "\x1b[5", '~'},     {"PageDown", "\x1b[6~", "\x1b[6", '~'},
    {"F5", "\x1b[15~", "\x1b[15", '~'},       {"F6", "\x1b[17~", "\x1b[17", '~'},
    {"F7", "\x1b[18~", "\x1b[18", '~'},       {"F8", "\x1b[19~", "\x1b[19", '~'},
    {"F9", "\x1b[20~", "\x1b[20", '~'},       {"F10", "\x1b[21~", "\x1b[21", '~'},
    {"F11", "\x1b[23~", "\x1b[23", '~'},      {"F12", "\x1b[24~", "\x1b[24", '~'},
};

}  // namespace

std::vector<std::string> InputReplayFile::DecodeVtMods(std::string_view parameter) {
  long long m = 0;
  if (!ParseLong(parameter, m)) return {};
  // The parameter is one more than the modifier bits: "6" gives 5, which is shift and ctrl, and
  // "1" gives none.
  long long bits = m - 1;
  std::vector<std::string> modifiers;
  if (bits & 1) modifiers.push_back("shift");
  if (bits & 2) modifiers.push_back("alt");
  if (bits & 4) modifiers.push_back("ctrl");
  if (bits & 8) modifiers.push_back("meta");
  return modifiers;
}

// Two state bits each stand for ctrl and for alt, and either one gives the word once. The word
// order differs from DecodeVtMods, which does not matter to EventToBytes because it only tests for
// presence.
std::vector<std::string> InputReplayFile::DecodeWin32ControlState(long long state) {
  std::vector<std::string> modifiers;
  if (state & (0x04 | 0x08)) modifiers.push_back("ctrl");
  if (state & (0x01 | 0x02)) modifiers.push_back("alt");
  if (state & 0x10) modifiers.push_back("shift");
  return modifiers;
}

std::string_view InputReplayFile::VkToNamedKey(long long virtual_key) {
  switch (virtual_key) {
    case 8: return "Backspace";
    case 9: return "Tab";
    case 13: return "Enter";
    case 27: return "Escape";
    case 32: return "Space";
    case 33: return "PageUp";
    case 34: return "PageDown";
    case 35: return "End";
    case 36: return "Home";
    case 37: return "ArrowLeft";
    case 38: return "ArrowUp";
    case 39: return "ArrowRight";
    case 40: return "ArrowDown";
    case 45: return "Insert";
    case 46: return "Delete";
    default: break;
  }
  static constexpr std::string_view kFunctionKeys[] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                       "F7", "F8", "F9", "F10", "F11", "F12"};
  // The bounds keep the index inside the table: 116 - 112 is 4, which is F5.
  if (virtual_key >= 112 && virtual_key <= 123) return kFunctionKeys[virtual_key - 112];
  return {};
}

std::vector<InputEvent> InputReplayFile::ParseInputText(std::string_view text, double time) {
  return Decode(text, time);
}

// Steps over sequences by the same lengths as Decode. The two must stay in step, or the text would
// be cut at a place Decode does not treat as a boundary.
size_t InputReplayFile::FindFirstIncompleteEscSequenceStart(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != kEsc) {
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size()) return pos;
    char next = text[pos + 1];
    if (next == '[') {
      CsiShape shape = ScanCsi(text, pos);
      if (!shape.complete) return pos;
      pos += shape.length;
    } else if (next == 'O') {
      if (pos + 2 >= text.size()) return pos;
      pos += 2 + CodePointLength(text, pos + 2);
    } else if (StartsControlString(next)) {
      size_t length = ControlStringLength(text, pos);
      // Decode would read this unterminated string as an Alt key, so holding it back is what lets
      // the rest of it arrive.
      if (length == 0) return pos;
      pos += length;
    } else if (next == kEsc) {
      pos += 1;
    } else {
      // Skips ESC and one byte. If that byte starts a longer character, its remaining bytes are
      // not ESC and the loop passes over them.
      pos += 2;
    }
  }
  return npos;
}

std::pair<std::vector<InputEvent>, std::string> InputReplayFile::ParseInputTextPartial(
    std::string_view text, double time) {
  // Splits "a\x1b[1" into the event "a" and the rest "\x1b[1". Joined with a following ";5A", that
  // rest decodes to ctrl with ArrowUp.
  size_t incomplete = FindFirstIncompleteEscSequenceStart(text);
  if (incomplete == npos) return {Decode(text, time), std::string()};
  return {Decode(text.substr(0, incomplete), time), std::string(text.substr(incomplete))};
}

std::string InputReplayFile::EventToBytes(const InputEvent& event) {
  const std::string& key = event.key;
  // A raw event carries its bytes in `key`, so neither names nor modifiers are applied to it.
  if (event.type == "raw") return key;
  if (key.empty()) return {};
  const auto& mods = event.modifiers;
  bool shift = Has(mods, "shift"), alt = Has(mods, "alt"), ctrl = Has(mods, "ctrl"),
       meta = Has(mods, "meta");
  std::string esc(1, kEsc);
  if (key == "Enter") return alt ? esc + "\r" : "\r";
  if (key == "Tab") {
    if (shift && alt) return esc + esc + "[Z";
    if (shift) return esc + "[Z";
    return alt ? esc + "\t" : "\t";
  }
  if (key == "Escape") return alt ? esc + esc : esc;
  if (key == "Backspace") return alt ? esc + "\x7f" : "\x7f";
  if (key == "Space") return alt ? esc + " " : " ";
  if (ctrl) {
    size_t pos = 0;
    char32_t cp;
    // Only a key that is exactly one ASCII character can become a control code; the position check
    // keeps longer names such as "ArrowUp" out. Other ctrl keys go on to the table.
    if (text::NextCodePoint(key, pos, cp) && pos == key.size() && cp < 0x80) {
      char lower = text::AsciiToLower(static_cast<char>(cp));
      if (lower >= 'a' && lower <= 'z') {
        // The reverse of the decoding: "c" is 0x63, less 0x60 is 0x03. Uppercase letters were
        // folded first and give the same code.
        std::string code(1, static_cast<char>(lower - 0x60));
        return alt ? esc + code : code;
      }
    }
  }
  for (const NamedSequence& named : kNamedSequences) {
    if (named.key != key) continue;
    // Shift and ctrl give m = 1 + 1 + 4 = 6, so ArrowUp becomes "\x1b[1;6A". With no modifiers m
    // is 1 and the plain form is used.
    int m = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0) + (meta ? 8 : 0);
    if (m == 1) return std::string(named.plain);
    return std::string(named.modifier_prefix) + ";" + std::to_string(m) + named.final_char;
  }
  // What is left is typed text or an unrecognised sequence kept whole, and it is written as it
  // stands.
  if (alt && !ctrl) return esc + key;
  return key;
}

}  // namespace scrivette::record
