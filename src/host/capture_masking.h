// The user's --mask strings and, with automatic masking, the secrets the
// scanner finds, hidden in the outputs of a capture that the renderers do
// not draw: the asciicast and the keyboard input embedded in the SVG, and the
// screen text of the JSON document. The renderers mask what they draw
// (pictures, frames, the command header) themselves, and the loggers mask
// every log line; the --save-cast file stays the raw recording.
//
// Secrets are replaced by one asterisk per UTF-16 unit, as everywhere else.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/logging.h"
#include "record/input_replay_file.h"
#include "secrets/piece_scan.h"
#include "secrets/secret_scanner.h"
#include "terminal/recording.h"

namespace scrivette::host {

class CaptureMasker {
 public:
  // `scanner` is used only with `auto_mask`; it may be null.
  CaptureMasker(std::vector<std::string> masks, bool auto_mask,
                const SecretScanner* scanner = BuiltInSecretScanner());

  // Whether anything can be masked at all (a non-empty mask string, or
  // automatic masking with a scanner installed).
  bool active() const { return active_; }

  // Text as a log line is masked.
  std::string MaskText(std::string_view text) const;

  // A copy whose output events carry the masked text. The output is
  // searched as one stream with escape sequences left out, so a secret
  // printed over several events, or with colour changes inside it, is found
  // too; each of its characters becomes asterisks where it was printed.
  // Events of other kinds are masked one by one.
  // The output is scanned in overlapping pieces (`limits`), as a long
  // history is: a secret longer than the context kept around a piece's
  // edge is the only one that can be missed where a piece is cut.
  std::unique_ptr<RecordingSession> MaskRecording(const RecordingSession& recording,
                                                  const secrets::PieceScanLimits& limits = {}) const;

  // Masks typed text in key events: the characters of consecutive plain
  // key presses (and raw text events) are searched as one typed text.
  // Returns whether anything was masked.
  bool MaskReplay(std::vector<record::InputEvent>& events) const;

 private:
  struct Range {
    size_t start;
    size_t end;
  };
  // Byte ranges of `text` to mask, sorted and merged.
  std::vector<Range> FindRanges(std::string_view text) const;

  std::vector<std::string> patterns_;
  std::vector<CustomLiteral> literals_;
  bool auto_mask_;
  const SecretScanner* scanner_;
  bool active_;
};

}  // namespace scrivette::host
