/*
 * Turns a stream of keyboard bytes into child input and hot-key actions. Process takes a byte
 * through a fixed chain: extended-key translation, Ctrl+D, the hot-key switch, mouse-report
 * swallowing, then matching against the three keys. What a byte does depends on the ones before
 * it, so they must arrive in order. TakeStandaloneEscape lets the caller release an ESC that
 * nothing followed.
 */
#include "record/interactive_input_router.h"

#include <algorithm>
#include <utility>

namespace scrivette::record {
namespace {

constexpr unsigned char kCtrlD = 0x04;

// Scan codes of the Windows console's extended keys and the sequences a
// terminal sends for them.
struct ExtendedKey {
  unsigned char scan_code;
  std::string_view sequence;
};
constexpr ExtendedKey kExtendedKeys[] = {
    {0x47, "\x1b[H"},  {0x48, "\x1b[A"},  {0x49, "\x1b[5~"}, {0x4B, "\x1b[D"},
    {0x4D, "\x1b[C"},  {0x4F, "\x1b[F"},  {0x50, "\x1b[B"},  {0x51, "\x1b[6~"},
    {0x52, "\x1b[2~"}, {0x53, "\x1b[3~"},
};

}  // namespace

InteractiveInputRouter::InteractiveInputRouter(std::string screenshot_key, std::string record_key,
                                               std::string pause_key, bool forward_mouse,
                                               bool windows_extended_keys)
    : screenshot_key_(std::move(screenshot_key)),
      record_key_(std::move(record_key)),
      pause_key_(std::move(pause_key)),
      forward_mouse_(forward_mouse),
      windows_extended_keys_(windows_extended_keys) {
  // Between calls the held bytes are shorter than the longest key: with a 5-byte key at most 4
  // wait, and the fifth completes or breaks the match.
  pending_.reserve(std::max({screenshot_key_.size(), record_key_.size(), pause_key_.size()}));
}

bool InteractiveInputRouter::IsPrefix(std::string_view pending, std::string_view key) {
  return pending.size() <= key.size() && key.substr(0, pending.size()) == pending;
}

bool InteractiveInputRouter::IsSgrMouseReportPrefix(std::string_view pending) {
  return pending == "\x1b[<";
}

bool InteractiveInputRouter::HasStandaloneEscape() const { return pending_ == "\x1b"; }

bool InteractiveInputRouter::TakeStandaloneEscape(std::string& outgoing) {
  if (!HasStandaloneEscape()) return false;
  outgoing += pending_;
  pending_.clear();
  return true;
}

// A two-step state machine: 0xE0 is stored and consumed, then 0x48 appends ESC [ A. Translated
// sequences go straight to `outgoing` and are not compared with the hot keys.
bool InteractiveInputRouter::TryProcessWindowsExtendedKey(unsigned char byte,
                                                          std::string& outgoing) {
  if (!windows_extended_keys_) return false;
  if (extended_key_pending_) {
    unsigned char prefix = extended_prefix_;
    extended_key_pending_ = false;
    extended_prefix_ = 0;
    for (const ExtendedKey& key : kExtendedKeys) {
      if (key.scan_code == byte) {
        outgoing += key.sequence;
        return true;
      }
    }
    // No table entry: the stored prefix goes out first, keeping the order, and false sends `byte`
    // itself through the rest of Process.
    outgoing += static_cast<char>(prefix);
    return false;
  }
  if (byte == 0x00 || byte == 0xE0) {
    extended_prefix_ = byte;
    extended_key_pending_ = true;
    return true;
  }
  return false;
}

InteractiveInputRouter::Action InteractiveInputRouter::Process(unsigned char byte,
                                                               std::string& outgoing,
                                                               bool hot_keys_enabled) {
  // Has to come first, or the 0x48 after a prefix would be taken for the letter H.
  if (TryProcessWindowsExtendedKey(byte, outgoing)) return kNone;
  if (byte == kCtrlD) {
    outgoing += static_cast<char>(byte);
    return kCtrlD;
  }
  if (!hot_keys_enabled) {
    outgoing += static_cast<char>(byte);
    return kNone;
  }
  if (swallowing_ && !forward_mouse_) {
    // The rest of a dropped mouse report; its final byte ends it.
    if (byte == 'M' || byte == 'm') swallowing_ = false;
    return kNone;
  }
  swallowing_ = false;
  pending_ += static_cast<char>(byte);
  if (!IsPrefix(pending_, screenshot_key_) && !IsPrefix(pending_, record_key_) &&
      !IsPrefix(pending_, pause_key_)) {
    // Example: with ESC [ held for a key, the < of ESC [ <0;5;7M breaks the match; those three
    // bytes are dropped here and 0;5;7M is swallowed by later calls.
    if (forward_mouse_ || !IsSgrMouseReportPrefix(pending_)) {
      outgoing += pending_;
    } else {
      swallowing_ = true;
    }
    pending_.clear();
    return kNone;
  }
  // Equal keys resolve in this order, screenshot first.
  if (pending_ == screenshot_key_) {
    pending_.clear();
    return kScreenshot;
  }
  if (pending_ == record_key_) {
    pending_.clear();
    return kRecord;
  }
  if (pending_ == pause_key_) {
    pending_.clear();
    return kPause;
  }
  return kNone;
}

}  // namespace scrivette::record
