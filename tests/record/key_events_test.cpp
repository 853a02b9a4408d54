/*
 * Checks the translation between terminal input bytes and key events in both directions: text to
 * events through ParseInputText and ParseInputTextPartial, and events to bytes through
 * EventToBytes. The decoding tables reduce an event to a Key, its name and modifier list, while
 * time and type have a test of their own. ParseInputText treats its text as complete, whereas the
 * partial parser hands an unfinished sequence back for the caller to put in front of the next
 * read. The last test joins both directions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/input_replay_file.h"

namespace scrivette::record {
namespace {

using Mods = std::vector<std::string>;

struct Key {
  std::string key;
  Mods modifiers;
  // Modifiers compare as a vector, so their order counts: {"shift", "alt"} is not equal to {"alt",
  // "shift"}.
  bool operator==(const Key&) const = default;
};

// Lets gtest print a Key in failure messages with control bytes made visible: ESC followed by [A
// prints as {\x1b[A}. The loop variable is unsigned because UTF-8 bytes would be negative in a
// signed char and would pass the test for control characters.
std::ostream& operator<<(std::ostream& os, const Key& k) {
  os << '{';
  for (unsigned char c : k.key) {
    if (c < 0x20 || c == 0x7f) {
      // The stream keeps its number base, so dec has to be restored or later numbers in the same
      // message would print in hex.
      os << "\\x" << std::hex << int(c) << std::dec;
    } else {
      os << c;
    }
  }
  for (const auto& m : k.modifiers) os << '+' << m;
  return os << '}';
}

std::vector<Key> Keys(const std::vector<InputEvent>& events) {
  std::vector<Key> keys;
  for (const InputEvent& e : events) keys.push_back({e.key, e.modifiers});
  return keys;
}

// The time 1.5 has no influence on the result, since Keys drops it.
std::vector<Key> Decode(const std::string& text) {
  return Keys(InputReplayFile::ParseInputText(text, 1.5));
}

// A separate std::string rather than part of each literal: "\x1b" directly followed by a letter
// such as a would be read as one longer hex escape.
const std::string kEsc = "\x1b";

// A complete sequence with no key name is kept whole in the key field, while reports such as mouse
// and focus give no event. Unfinished text is not lost either: ESC [1;5 falls apart into Escape
// and four plain characters. The number after the semicolon is 1 plus a bit sum of shift 1, alt 2,
// ctrl 4 and meta 8, so 16 means all four. In the win32 rows key-up records and lone modifier keys
// give nothing.
TEST(KeyDecodingTest, Table) {
  struct Case {
    std::string input;
    std::vector<Key> expected;
  } cases[] = {
      {"a", {{"a", {}}}},
      {"\r\n", {{"Enter", {}}}},
      {"\n\r", {{"Enter", {}}, {"Enter", {}}}},
      {"\r", {{"Enter", {}}}},
      {std::string(1, '\0'), {{std::string(1, '\0'), {}}}},
      {"\x08\x7f\t", {{"Backspace", {}}, {"Backspace", {}}, {"Tab", {}}}},
      {"\x01\x1a", {{"a", {"ctrl"}}, {"z", {"ctrl"}}}},
      {"\x1c", {{"\x1c", {}}}},
      {"\xC3\xA9\xF0\x9F\x98\x80", {{"\xC3\xA9", {}}, {"\xF0\x9F\x98\x80", {}}}},
      {kEsc, {{"Escape", {}}}},
      {kEsc + kEsc, {{"Escape", {}}, {"Escape", {}}}},
      {kEsc + "a", {{"a", {"alt"}}}},
      {kEsc + "\x01", {{"a", {"alt", "ctrl"}}}},
      {kEsc + "\r", {{"Enter", {"alt"}}}},
      {kEsc + "[A", {{"ArrowUp", {}}}},
      {kEsc + "[1;5A", {{"ArrowUp", {"ctrl"}}}},
      {kEsc + "[1;3A", {{"ArrowUp", {"alt"}}}},
      {kEsc + "[1;16D", {{"ArrowLeft", {"shift", "alt", "ctrl", "meta"}}}},
      {kEsc + "[H" + kEsc + "[F", {{"Home", {}}, {"End", {}}}},
      {kEsc + "[3~", {{"Delete", {}}}},
      {kEsc + "[15;2~", {{"F5", {"shift"}}}},
      {kEsc + "[24~", {{"F12", {}}}},
      {kEsc + "[200~", {{kEsc + "[200~", {}}}},
      {kEsc + "[~", {{kEsc + "[~", {}}}},
      {kEsc + "[Z", {{"Tab", {"shift"}}}},
      {kEsc + "[1;4Z", {{"Tab", {"shift", "alt"}}}},
      {kEsc + "[<0;10;5M", {}},
      {kEsc + "[?1;2c", {}},
      {kEsc + "[ q", {}},
      {kEsc + "[I" + kEsc + "[O", {}},
      {kEsc + "[2I", {{kEsc + "[2I", {}}}},
      {kEsc + "[x", {{kEsc + "[x", {}}}},
      {kEsc + "[1;5", {{"Escape", {}}, {"[", {}}, {"1", {}}, {";", {}}, {"5", {}}}},
      {kEsc + "OP", {{"F1", {}}}},
      {kEsc + "OA", {{"ArrowUp", {}}}},
      {kEsc + "Ox", {{kEsc + "Ox", {}}}},
      {kEsc + "O", {{"Escape", {}}, {"O", {}}}},
      {kEsc + "]0;title\x07z", {{"z", {}}}},
      {kEsc + "P1$r" + kEsc + "\\z", {{"z", {}}}},
      {kEsc + "]0;no end", {{"]", {"alt"}}, {"0", {}}, {";", {}}, {"n", {}}, {"o", {}}, {" ", {}},
                            {"e", {}}, {"n", {}}, {"d", {}}}},
      // win32-input-mode records: vk;scan;char;down;state;repeat _
      {kEsc + "[88;45;120;0;0;1_", {}},
      {kEsc + "[88;45;120;1;0;1_", {{"x", {}}}},
      {kEsc + "[88;45;88;1;16;1_", {{"X", {"shift"}}}},
      {kEsc + "[67;46;3;1;8;1_", {{"c", {"ctrl"}}}},
      {kEsc + "[38;72;0;1;0;1_", {{"ArrowUp", {}}}},
      {kEsc + "[38;72;0;1;1;1_", {{"ArrowUp", {"alt"}}}},
      {kEsc + "[16;42;0;1;16;1_", {}},
      {kEsc + "[88;45;120;1;0_", {}},
      {kEsc + "[0;0;27;1;0;1_" + kEsc + "[0;0;91;1;0;1_" + kEsc + "[0;0;65;1;0;1_",
       {{"ArrowUp", {}}}},
      {kEsc + "[0;0;27;1;0;1_" + kEsc + "[0;0;27;0;0;1_" + kEsc + "[0;0;97;1;0;1_",
       {{"a", {"alt"}}}},
      {kEsc + "[0;0;27;1;0;1_", {}},
  };
  for (const Case& c : cases) {
    // The input is wrapped in a Key only to print its control bytes in escaped form.
    EXPECT_EQ(Decode(c.input), c.expected) << "input: " << Key{c.input, {}};
  }
}

// The time passed in lands unchanged on each event as an absolute time, with no tick, so both
// characters of "ab" carry 2.25.
TEST(KeyDecodingTest, EventsCarryTimeAndKeydownType) {
  auto events = InputReplayFile::ParseInputText("ab", 2.25);
  ASSERT_EQ(events.size(), 2u);
  for (const InputEvent& e : events) {
    EXPECT_EQ(e.time, 2.25);
    EXPECT_FALSE(e.tick.has_value());
    EXPECT_EQ(e.type, "keydown");
  }
}

// Only the unfinished tail is held back. In ESC ESC [ the first ESC is settled as Escape, because
// the second one starts a new sequence, and ESC [ remains. A lone ESC at the end is held too,
// where ParseInputText would report Escape at once.
TEST(KeyDecodingTest, PartialInputCarriesIncompleteSequences) {
  struct Case {
    std::string input;
    std::vector<Key> events;
    std::string remainder;
  } cases[] = {
      {"ab" + kEsc + "[1;5", {{"a", {}}, {"b", {}}}, kEsc + "[1;5"},
      {"x" + kEsc, {{"x", {}}}, kEsc},
      {kEsc + "O", {}, kEsc + "O"},
      {kEsc + "]0;title", {}, kEsc + "]0;title"},
      {kEsc + "[A" + kEsc + "[", {{"ArrowUp", {}}}, kEsc + "["},
      {kEsc + kEsc + "[", {{"Escape", {}}}, kEsc + "["},
      {kEsc + "[A" + kEsc + "a", {{"ArrowUp", {}}, {"a", {"alt"}}}, ""},
      {"plain", {{"p", {}}, {"l", {}}, {"a", {}}, {"i", {}}, {"n", {}}}, ""},
  };
  for (const Case& c : cases) {
    auto [events, remainder] = InputReplayFile::ParseInputTextPartial(c.input, 0);
    EXPECT_EQ(Keys(events), c.events) << Key{c.input, {}};
    EXPECT_EQ(remainder, c.remainder) << Key{c.input, {}};
  }
  // The remainder completes with the next read.
  auto [first, rest] = InputReplayFile::ParseInputTextPartial("q" + kEsc + "[1;5", 0);
  // Joined with the remainder, the single A gives ESC [1;5A, where 5 - 1 = 4 is the ctrl bit.
  auto [second, none] = InputReplayFile::ParseInputTextPartial(rest + "A", 0);
  EXPECT_EQ(Keys(second), (std::vector<Key>{{"ArrowUp", {"ctrl"}}}));
  EXPECT_TRUE(none.empty());
}

// The two decoders list modifiers in different orders: the VT form starts with shift, the Win32
// form with ctrl. "8" is 1 + 7, hence shift, alt and ctrl. In 0x1F the left and right bits of alt
// (0x03) and ctrl (0x0C) are both set, yet each name appears once.
TEST(KeyDecodingTest, ModifierParameters) {
  EXPECT_EQ(InputReplayFile::DecodeVtMods("2"), (Mods{"shift"}));
  EXPECT_EQ(InputReplayFile::DecodeVtMods("8"), (Mods{"shift", "alt", "ctrl"}));
  EXPECT_EQ(InputReplayFile::DecodeVtMods("1"), Mods{});
  EXPECT_EQ(InputReplayFile::DecodeVtMods("x"), Mods{});
  EXPECT_EQ(InputReplayFile::DecodeWin32ControlState(0x1F), (Mods{"ctrl", "alt", "shift"}));
  EXPECT_EQ(InputReplayFile::DecodeWin32ControlState(0x08), (Mods{"ctrl"}));
  EXPECT_EQ(InputReplayFile::VkToNamedKey(112), "F1");
  EXPECT_EQ(InputReplayFile::VkToNamedKey(123), "F12");
  // Codes 112 to 123 map to F1 to F12; the next one gives an empty string, meaning no named key.
  EXPECT_EQ(InputReplayFile::VkToNamedKey(124), "");
}

// Builds an event without time or tick, so the bytes depend on key, modifiers and type alone.
std::string Encode(const std::string& key, Mods modifiers = {}, const std::string& type = "keydown") {
  InputEvent event;
  event.key = key;
  event.modifiers = std::move(modifiers);
  event.type = type;
  return InputReplayFile::EventToBytes(event);
}

// Alt puts an ESC in front of keys sent as plain bytes, but becomes part of the number for arrows:
// ArrowUp with alt is 1 + 2 = 3. Ctrl keeps the low five bits of a letter, so c (0x63) and C
// (0x43) both give 0x03; it has no effect on Enter, Tab, Space or the digit 1. F1 changes from the
// ESC O form to the ESC [ form once it has a modifier.
TEST(KeyEncodingTest, Table) {
  struct Case {
    std::string key;
    Mods modifiers;
    std::string expected;
  } cases[] = {
      {"Enter", {}, "\r"},
      {"Enter", {"alt", "ctrl"}, kEsc + "\r"},
      {"Tab", {}, "\t"},
      {"Tab", {"shift"}, kEsc + "[Z"},
      {"Tab", {"shift", "alt"}, kEsc + kEsc + "[Z"},
      {"Tab", {"alt"}, kEsc + "\t"},
      {"Tab", {"ctrl"}, "\t"},
      {"Escape", {}, kEsc},
      {"Escape", {"alt"}, kEsc + kEsc},
      {"Backspace", {}, "\x7f"},
      {"Backspace", {"alt"}, kEsc + "\x7f"},
      {"Space", {"ctrl"}, " "},
      {"Space", {"alt"}, kEsc + " "},
      {"c", {"ctrl"}, "\x03"},
      {"C", {"ctrl"}, "\x03"},
      {"a", {"alt", "ctrl"}, kEsc + "\x01"},
      {"1", {"ctrl"}, "1"},
      {"ArrowUp", {}, kEsc + "[A"},
      {"ArrowUp", {"alt"}, kEsc + "[1;3A"},
      {"ArrowLeft", {"shift", "alt", "ctrl", "meta"}, kEsc + "[1;16D"},
      {"Home", {"ctrl"}, kEsc + "[1;5H"},
      {"F1", {}, kEsc + "OP"},
      {"F1", {"shift"}, kEsc + "[1;2P"},
      {"F5", {"shift"}, kEsc + "[15;2~"},
      {"F12", {}, kEsc + "[24~"},
      {"Delete", {"ctrl"}, kEsc + "[3;5~"},
      {"PageDown", {}, kEsc + "[6~"},
      {"x", {"alt"}, kEsc + "x"},
      {"x", {"shift"}, "x"},
      {"\xC3\xA9", {"alt"}, kEsc + "\xC3\xA9"},
      {kEsc + "[200~", {}, kEsc + "[200~"},
      {"", {"ctrl"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.key, c.modifiers), c.expected) << Key{c.key, c.modifiers};
  }
  // For a type other than keydown the key text is sent literally and alt is ignored: the five
  // letters of Enter, not ESC and CR.
  EXPECT_EQ(Encode("Enter", {"alt"}, "raw"), "Enter");
}

// Whatever a terminal sends for a named key decodes and encodes back to the
// same bytes.
TEST(KeyEncodingTest, DecodeEncodeRoundTrip) {
  // Only the preferred spelling of a key can survive the trip. ESC OA, for example, decodes to
  // ArrowUp but is encoded as ESC [A, and 0x08 comes back as 0x7f, so neither is listed.
  for (const std::string& bytes :
       {kEsc + "[A", kEsc + "[1;5A", kEsc + "[1;3C", kEsc + "[15;2~", kEsc + "OP", kEsc + "[24~",
        kEsc + "[Z", kEsc + "a", std::string("\x01"), std::string("\r"), std::string("\t"),
        std::string("\x7f"), kEsc + "[200~", kEsc + "[3;8~"}) {
    auto events = InputReplayFile::ParseInputText(bytes, 0);
    // An assertion that stops the test, because events[0] is read next.
    ASSERT_EQ(events.size(), 1u) << Key{bytes, {}};
    EXPECT_EQ(InputReplayFile::EventToBytes(events[0]), bytes) << Key{bytes, {}};
  }
}

}  // namespace
}  // namespace scrivette::record
