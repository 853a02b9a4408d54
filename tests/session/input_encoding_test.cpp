/*
 * Checks how SessionInputEncoder turns key names, pasted text, raw hexadecimal and whole requests
 * into the bytes a terminal program reads. Expected bytes are written as spaced hexadecimal, so
 * most results pass through Hex before they are compared, and Modes supplies the terminal state
 * that the encoding depends on. Two tables cover the key names: plain named keys may change with
 * the application modes, modified keys and single characters may not. Bad keys fail with a
 * ManagedSessionException that carries a code, while bad raw input and bad steps fail with
 * InvalidDataError. The tests share no mutable state, so their order does not matter.
 */
#include "session/input_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrivette::session {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: where char is signed, 0xC3 would be -61, and the shift below would
  // give a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The three flags are bare bools at the call sites, so their order counts: Modes(true, true,
// false) means application cursor keys and keypad on, bracketed paste off.
TerminalInputModes Modes(bool cursor_keys, bool keypad, bool paste) {
  TerminalInputModes modes;
  modes.application_cursor_keys = cursor_keys;
  modes.application_keypad = keypad;
  modes.bracketed_paste = paste;
  return modes;
}

// Both byte columns use the format of Hex. Equal columns state that the key ignores the modes.
struct KeyCase {
  const char* key;
  const char* normal;       // bytes with every mode off
  const char* application;  // with application cursor keys and keypad on
};

// Every named key, as typed by a user in any letter case.
const KeyCase kNamedKeys[] = {
    {"up", "1B 5B 41", "1B 4F 41"},
    {"Down", "1B 5B 42", "1B 4F 42"},
    {"RIGHT", "1B 5B 43", "1B 4F 43"},
    {"left", "1B 5B 44", "1B 4F 44"},
    {"home", "1B 5B 48", "1B 4F 48"},
    {"End", "1B 5B 46", "1B 4F 46"},
    {"f1", "1B 4F 50", "1B 4F 50"},
    {"F2", "1B 4F 51", "1B 4F 51"},
    {"f3", "1B 4F 52", "1B 4F 52"},
    {"f4", "1B 4F 53", "1B 4F 53"},
    {"f5", "1B 5B 31 35 7E", "1B 5B 31 35 7E"},
    {"f6", "1B 5B 31 37 7E", "1B 5B 31 37 7E"},
    {"f7", "1B 5B 31 38 7E", "1B 5B 31 38 7E"},
    {"f8", "1B 5B 31 39 7E", "1B 5B 31 39 7E"},
    {"f9", "1B 5B 32 30 7E", "1B 5B 32 30 7E"},
    {"f10", "1B 5B 32 31 7E", "1B 5B 32 31 7E"},
    {"f11", "1B 5B 32 33 7E", "1B 5B 32 33 7E"},
    {"F12", "1B 5B 32 34 7E", "1B 5B 32 34 7E"},
    {"insert", "1B 5B 32 7E", "1B 5B 32 7E"},
    {"delete", "1B 5B 33 7E", "1B 5B 33 7E"},
    {"PageUp", "1B 5B 35 7E", "1B 5B 35 7E"},
    {"pagedown", "1B 5B 36 7E", "1B 5B 36 7E"},
    {"tab", "09", "09"},
    {"Shift+Tab", "1B 5B 5A", "1B 5B 5A"},
    {"esc", "1B", "1B"},
    {"Escape", "1B", "1B"},
    {" Enter ", "0D", "0D"},
    {"ENTER", "0D", "0D"},
    {"Return", "0D", "0D"},
    {"backspace", "7F", "7F"},
    {"kp0", "30", "1B 4F 70"},
    {"KP5", "35", "1B 4F 75"},
    {"kp9", "39", "1B 4F 79"},
    {"kpadd", "2B", "1B 4F 6B"},
    {"kpsubtract", "2D", "1B 4F 6D"},
    {"kpmultiply", "2A", "1B 4F 6A"},
    {"kpdivide", "2F", "1B 4F 6F"},
    {"kpdecimal", "2E", "1B 4F 6E"},
    {"kpseparator", "2C", "1B 4F 6C"},
    {"kpenter", "0D", "1B 4F 4D"},
};

// Both application modes are switched together. "up" goes from ESC [ A to ESC O A and "kp5" from a
// plain 5 to ESC O u, while "f1" is ESC O P either way. The table's mixed case and the padded "
// Enter " also check that names are trimmed and matched without regard to case.
TEST(SessionKeys, NamedKeysFollowTheCursorAndKeypadModes) {
  for (const KeyCase& c : kNamedKeys) {
    EXPECT_EQ(Hex(SessionInputEncoder::EncodeKey(std::string(c.key), Modes(false, false, false))), c.normal)
        << c.key;
    EXPECT_EQ(Hex(SessionInputEncoder::EncodeKey(std::string(c.key), Modes(true, true, false))), c.application)
        << c.key;
  }
}

struct ModifiedCase {
  const char* key;
  const char* bytes;
};

// The modifier digit is 1 plus 1 for shift, 2 for alt and 4 for ctrl: ctrl+alt+shift+home gives 8,
// sent as ESC [ 1 ; 8 H. Keys ending in a tilde keep their own number first, so ctrl+delete is ESC
// [ 3 ; 5 ~. For single characters, ctrl maps a to z onto 01 to 1A and alt puts ESC in front.
// "meta" works as alt, and a lone "+" is a key, not a separator.
const ModifiedCase kModifiedKeys[] = {
    {"ctrl+up", "1B 5B 31 3B 35 41"},
    {"shift+down", "1B 5B 31 3B 32 42"},
    {"alt+right", "1B 5B 31 3B 33 43"},
    {"shift+alt+left", "1B 5B 31 3B 34 44"},
    {"Ctrl+Alt+Left", "1B 5B 31 3B 37 44"},
    {"ctrl+alt+shift+home", "1B 5B 31 3B 38 48"},
    {"ctrl+shift+end", "1B 5B 31 3B 36 46"},
    {"ctrl+f1", "1B 5B 31 3B 35 50"},
    {"ctrl+f4", "1B 5B 31 3B 35 53"},
    {"alt+f5", "1B 5B 31 35 3B 33 7E"},
    {"ctrl+f12", "1B 5B 32 34 3B 35 7E"},
    {"shift+insert", "1B 5B 32 3B 32 7E"},
    {"ctrl+delete", "1B 5B 33 3B 35 7E"},
    {"shift+pageup", "1B 5B 35 3B 32 7E"},
    {"ctrl+pagedown", "1B 5B 36 3B 35 7E"},
    {"ctrl+shift+tab", "1B 5B 31 3B 36 5A"},
    {"alt+tab", "1B 5B 31 3B 33 5A"},
    {"control+a", "01"},
    {"ctrl+c", "03"},
    {"Ctrl+Shift+C", "03"},
    {"ctrl+z", "1A"},
    {"ctrl+alt+c", "1B 03"},
    {"alt+x", "1B 78"},
    {"alt+X", "1B 58"},
    {"meta+x", "1B 78"},
    {"shift+a", "41"},
    {"shift+1", "31"},
    {"shift+\xC3\xA9", "C3 89"},  // é becomes É
    {"alt+\xC3\xA9", "1B C3 A9"},
    {"a", "61"},
    {"A", "41"},
    {"+", "2B"},
    {"\xC3\xA9", "C3 A9"},
};

TEST(SessionKeys, ModifiersAndSingleCharacters) {
  for (const ModifiedCase& c : kModifiedKeys) {
    // Modified keys ignore the application modes.
    EXPECT_EQ(Hex(SessionInputEncoder::EncodeKey(std::string(c.key), Modes(false, false, false))), c.bytes) << c.key;
    // "ctrl+up" keeps its ESC [ form here, although plain "up" switches to ESC O A under the same
    // modes.
    EXPECT_EQ(Hex(SessionInputEncoder::EncodeKey(std::string(c.key), Modes(true, true, false))), c.bytes) << c.key;
  }
}

TEST(SessionKeys, UnsupportedKeysNameTheKeyAsTyped) {
  // Outer spaces are trimmed, but spaces around the plus are refused. A modifier may appear once,
  // and "alt+meta+x" counts as a repeat. Combinations fail even where the parts work: shift+a and
  // alt+x encode, shift+alt+a does not.
  const char* kUnsupported[] = {"ctrl+1",      "shift+alt+a", "ctrl + c", "ctrl+",  "ctrl++", "ctrl+enter",
                                "shift+backspace", "space",   "foo",      "alt+meta+x", "ctrl+ctrl+c",
                                "hyper+x",     "ctrl+kp5",    "shift+\xF0\x9F\x98\x80", "\x7f"};
  for (const char* key : kUnsupported) {
    try {
      SessionInputEncoder::EncodeKey(std::string(" ") + key + " ", Modes(false, false, false));
      ADD_FAILURE() << key << " was encoded";
    } catch (const ManagedSessionException& e) {
      EXPECT_EQ(e.Code(), "unsupported_key");
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported terminal key '") + key + "'.");
    }
  }
  // A missing, an empty and a whitespace-only key share one message, since there is no name to
  // quote.
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>(" \t ")}) {
    try {
      SessionInputEncoder::EncodeKey(blank, Modes(false, false, false));
      ADD_FAILURE() << "a blank key was encoded";
    } catch (const ManagedSessionException& e) {
      EXPECT_EQ(e.Code(), "unsupported_key");
      EXPECT_STREQ(e.what(), "A key name is required.");
    }
  }
}

TEST(SessionPaste, BracketsOnlyWhenTheProgramAskedAndNeverEndsEarly) {
  struct Case {
    std::string text;
    bool bracketed;
    std::string bytes;
  } cases[] = {
      {"ab", true, "1B 5B 32 30 30 7E 61 62 1B 5B 32 30 31 7E"},
      {"", true, "1B 5B 32 30 30 7E 1B 5B 32 30 31 7E"},
      {"ab", false, "61 62"},
      {"a\nb", false, "61 0A 62"},
      // An end bracket in the text would end the paste and run the rest
      // as typed input: it is taken out, also when removing it makes one.
      {"x\x1b[201~rm -rf ~\n", true,
       "1B 5B 32 30 30 7E 78 72 6D 20 2D 72 66 20 7E 0A 1B 5B 32 30 31 7E"},
      {"\x1b[20\x1b[201~1~y", true, "1B 5B 32 30 30 7E 79 1B 5B 32 30 31 7E"},
      {"\x1b[201~", false, "1B 5B 32 30 31 7E"},
  };
  // In the nested case, removing the inner ESC [ 201 ~ joins ESC [ 20 with 1 ~ into a new end
  // bracket. A single pass would leave that one in, so removal has to go on until only "y"
  // remains. Without bracketed paste the text passes through unchanged, end bracket and line feed
  // included.
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(SessionInputEncoder::EncodePaste(c.text, Modes(false, false, c.bracketed))), c.bytes)
        << Hex(c.text);
  }
}

TEST(SessionRawInput, EvenLengthHexadecimalOnly) {
  EXPECT_EQ(Hex(SessionInputEncoder::EncodeRawHex("1b5b41")), "1B 5B 41");
  EXPECT_EQ(Hex(SessionInputEncoder::EncodeRawHex("1B5B41")), "1B 5B 41");
  // A zero byte is valid output, so the result must be handled by its length and not as a C
  // string.
  EXPECT_EQ(Hex(SessionInputEncoder::EncodeRawHex("00ff")), "00 FF");
  // "0x1b" and "zz" have an even length and fail on their characters. Unlike key names, raw input
  // is not trimmed, so the trailing newline is an error.
  for (const char* bad : {"", "1b5", "0x1b", "1b 5b", "zz", "1b\n"}) {
    try {
      SessionInputEncoder::EncodeRawHex(bad);
      ADD_FAILURE() << "'" << bad << "' was accepted";
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "Raw terminal input must be a non-empty, even-length hexadecimal byte string.");
    }
  }
}

// A null pointer becomes an absent field, which the encoder treats differently from an empty one.
// Building a std::string from null would be undefined.
ManagedSessionInput Step(const char* type, const char* value) {
  ManagedSessionInput input;
  input.type = type == nullptr ? std::nullopt : std::optional<std::string>(type);
  input.value = value == nullptr ? std::nullopt : std::optional<std::string>(value);
  return input;
}

TEST(SessionInputs, StepsInOrderElseTextElseKey) {
  ManagedSessionRequest request;
  request.inputs = std::vector<std::optional<ManagedSessionInput>>{Step("text", "ls"), Step("key", "enter")};
  EXPECT_EQ(Hex(SessionInputEncoder::EncodeInputs(request, Modes(false, false, false))), "6C 73 0D");

  // Only the paste step gets brackets, although the mode is on for the whole request.
  request.inputs = std::vector<std::optional<ManagedSessionInput>>{Step("raw", "1b5b41"), Step("paste", "p"),
                                                                   Step("text", "\xC3\xA9")};
  EXPECT_EQ(Hex(SessionInputEncoder::EncodeInputs(request, Modes(false, false, true))),
            "1B 5B 41 1B 5B 32 30 30 7E 70 1B 5B 32 30 31 7E C3 A9");

  // Without inputs an empty text wins over the key and sends nothing.
  ManagedSessionRequest text_request;
  text_request.text = "";
  text_request.key = "enter";
  EXPECT_EQ(SessionInputEncoder::EncodeInputs(text_request, Modes(false, false, false)), "");
  // An empty list of inputs counts as no inputs, so with the text gone the key is sent.
  text_request.inputs = std::vector<std::optional<ManagedSessionInput>>{};
  text_request.text.reset();
  EXPECT_EQ(Hex(SessionInputEncoder::EncodeInputs(text_request, Modes(false, false, false))), "0D");
}

// The exception replaces the whole result, so a valid "ls" before the bad step is not returned
// either. Step types are case-sensitive, unlike key names: "Text" is refused.
TEST(SessionInputs, ABadStepFailsTheWholeRequest) {
  struct Case {
    std::vector<std::optional<ManagedSessionInput>> inputs;
    std::string message;
  } cases[] = {
      {{Step("text", "ls"), Step("typed", "x")}, "Unsupported session input type 'typed'."},
      {{Step("text", "ls"), Step("Text", "x")}, "Unsupported session input type 'Text'."},
      {{Step(nullptr, "x")}, "Unsupported session input type ''."},
      {{Step("text", nullptr)}, "A session input step is incomplete."},
      {{Step("text", "ls"), std::nullopt}, "A session input step is incomplete."},
      {{Step("raw", "1")}, "Raw terminal input must be a non-empty, even-length hexadecimal byte string."},
  };
  for (const Case& c : cases) {
    ManagedSessionRequest request;
    request.inputs = c.inputs;
    try {
      SessionInputEncoder::EncodeInputs(request, Modes(false, false, false));
      ADD_FAILURE() << c.message;
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace scrivette::session
