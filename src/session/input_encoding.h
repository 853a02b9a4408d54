// What a send request types into a session, as the bytes an xterm-like
// terminal would send: text as UTF-8, pastes (bracketed when the program
// asked for it), raw bytes given in hexadecimal, and named keys with
// modifiers, whose sequences follow the program's cursor-key and keypad
// modes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session/session_records.h"
#include "terminal/input_modes.h"

namespace scrivette::session {

class SessionInputEncoder {
 public:
  // The bytes of the whole request: every input in order when `inputs` has
  // any, else `text` when present (even empty), else `key`. Encodes
  // everything before anything is sent, so a bad step sends nothing.
  // Throws InvalidDataError for an incomplete step, an unknown input type
  // or bad raw input, and ManagedSessionException "unsupported_key" for
  // keys it cannot encode.
  static std::string EncodeInputs(const ManagedSessionRequest& request, const TerminalInputModes& modes);

  // One key description: a printable character, a named key, or modifiers
  // joined with "+" before a key ("Ctrl+Alt+Left").
  static std::string EncodeKey(const std::optional<std::string>& key, const TerminalInputModes& modes);
  static std::optional<std::string> GetNamedKeySequence(std::string_view key, const TerminalInputModes& modes);
  static std::optional<std::string> GetKeypadKeySequence(std::string_view lower_case_key, bool application_keypad);
  static std::string EncodeModifiedKey(std::string_view key);
  // With bracketed paste on, the text goes between the paste brackets; an
  // end bracket inside the text is taken out first, so pasted text can
  // never end the paste early and have the rest run as typed input.
  static std::string EncodePaste(std::string_view text, const TerminalInputModes& modes);
  static std::string EncodeRawHex(std::string_view hex);
};

}  // namespace scrivette::session
