#include "record/host_terminal_filter.h"

#include <utf8proc.h>

#include <array>
#include <vector>

#include "common/text.h"

namespace scrivette::record {
namespace {

constexpr char kEsc = '\x1b';

constexpr std::array<std::string_view, 10> kDroppedModes = {
    "9", "1000", "1002", "1003", "1004", "1005", "1006", "1015", "1016", "9001"};

// A character of a mode run: a semicolon or any decimal digit (a terminal
// reads only ASCII digits, but a run is split and compared as text, so a
// piece with another digit simply never matches a dropped mode).
bool IsRunCharacter(char32_t cp) {
  return cp == U';' ||
         utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

}  // namespace

bool HostTerminalSequenceFilter::IsDroppedMode(std::string_view mode) {
  for (std::string_view dropped : kDroppedModes) {
    if (mode == dropped) return true;
  }
  return false;
}

std::string HostTerminalSequenceFilter::Flush() {
  std::string held;
  held.swap(pending_);
  return held;
}

std::string HostTerminalSequenceFilter::Filter(std::string_view chunk) {
  pending_.append(chunk);
  std::string out;
  if (pass_through_) {
    out.swap(pending_);
    return out;
  }
  out.reserve(pending_.size());
  const size_t size = pending_.size();
  size_t i = 0;
  size_t held_from = size;
  while (i < size) {
    char c = pending_[i];
    if (c != kEsc) {
      // Copy up to the next ESC in one go.
      size_t next = pending_.find(kEsc, i);
      if (next == std::string::npos) next = size;
      out.append(pending_, i, next - i);
      i = next;
      continue;
    }
    // Only ESC and ESC [ at the very end may still become a mode switch;
    // anything else after ESC decides at once.
    if (i + 1 == size || (i + 2 == size && pending_[i + 1] == '[')) {
      held_from = i;
      break;
    }
    if (pending_[i + 1] != '[' || pending_[i + 2] != '?') {
      out += c;
      ++i;
      continue;
    }
    size_t run_start = i + 3;
    size_t j = run_start;
    while (j < size) {
      size_t at = j;
      char32_t cp = 0;
      if (!text::NextCodePoint(pending_, at, cp) || !IsRunCharacter(cp)) break;
      j = at;
    }
    if (j == size) {
      if (size - i <= kMaxHeldSequenceBytes) {
        held_from = i;
        break;
      }
      out += c;
      ++i;
      continue;
    }
    char final_byte = pending_[j];
    if (final_byte != 'h' && final_byte != 'l') {
      out += c;
      ++i;
      continue;
    }
    std::string_view run(pending_.data() + run_start, j - run_start);
    std::vector<std::string_view> kept;
    bool dropped = false;
    size_t piece_start = 0;
    while (true) {
      size_t semicolon = run.find(';', piece_start);
      std::string_view piece = run.substr(
          piece_start, semicolon == std::string_view::npos ? std::string_view::npos
                                                            : semicolon - piece_start);
      if (IsDroppedMode(piece)) {
        dropped = true;
      } else {
        kept.push_back(piece);
      }
      if (semicolon == std::string_view::npos) break;
      piece_start = semicolon + 1;
    }
    if (!dropped) {
      out += c;
      ++i;
      continue;
    }
    if (!kept.empty()) {
      out += "\x1b[?";
      for (size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out += ';';
        out.append(kept[k]);
      }
      out += final_byte;
    }
    i = j + 1;
  }
  pending_.erase(0, held_from);
  return out;
}

}  // namespace scrivette::record
