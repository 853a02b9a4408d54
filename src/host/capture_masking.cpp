#include "host/capture_masking.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "common/text.h"

namespace scrivette::host {
namespace {

// A run of projected bytes that sit side by side in one event's data (or in
// one key event's key).
struct Segment {
  size_t projected = 0;  // offset in the projection
  size_t item = 0;       // event index
  size_t offset = 0;     // byte offset in the event's text
  size_t length = 0;
};

// The text searched for secrets, with where each of its bytes came from.
class Projection {
 public:
  void Add(size_t item, size_t offset, char byte) {
    if (segments_.empty() || segments_.back().item != item ||
        segments_.back().offset + segments_.back().length != offset ||
        segments_.back().projected + segments_.back().length != text_.size()) {
      segments_.push_back({text_.size(), item, offset, 0});
    }
    ++segments_.back().length;
    text_.push_back(byte);
  }
  // A byte that breaks a match and maps to nothing.
  void AddBreak() { text_.push_back('\n'); }

  const std::string& text() const { return text_; }

  // Where projected byte `at` came from; false for a break.
  bool Locate(size_t at, size_t& item, size_t& offset) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                               [](size_t value, const Segment& s) { return value < s.projected; });
    if (it == segments_.begin()) return false;
    --it;
    if (at >= it->projected + it->length) return false;
    item = it->item;
    offset = it->offset + (at - it->projected);
    return true;
  }

 private:
  std::string text_;
  std::vector<Segment> segments_;
};

// Leaves escape sequences and control strings out of the projection, with
// its state carried from one event to the next.
class EscapeFilter {
 public:
  // Whether `byte` is printed text (or a plain control character).
  bool Visible(unsigned char byte) {
    switch (state_) {
      case State::kGround:
        if (byte == 0x1B) {
          state_ = State::kEscape;
          return false;
        }
        return true;
      case State::kEscape:
        return Escape(byte);
      case State::kIntermediate:
        if (byte >= 0x30 && byte <= 0x7E) state_ = State::kGround;
        if (byte == 0x1B) state_ = State::kEscape;
        return false;
      case State::kCsi:
        if (byte >= 0x40 && byte <= 0x7E) state_ = State::kGround;
        if (byte == 0x1B) state_ = State::kEscape;
        if (byte == 0x18 || byte == 0x1A) state_ = State::kGround;
        return false;
      case State::kString:
        if (byte == 0x07 || byte == 0x18 || byte == 0x1A) state_ = State::kGround;
        if (byte == 0x1B) state_ = State::kStringEscape;
        return false;
      case State::kStringEscape:
        if (byte == '\\') {
          state_ = State::kGround;
          return false;
        }
        // An ESC inside a control string ends it and starts a sequence.
        return Escape(byte);
    }
    return true;
  }

 private:
  enum class State { kGround, kEscape, kIntermediate, kCsi, kString, kStringEscape };

  bool Escape(unsigned char byte) {
    if (byte == '[') {
      state_ = State::kCsi;
    } else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
      state_ = State::kString;
    } else if (byte >= 0x20 && byte <= 0x2F) {
      state_ = State::kIntermediate;
    } else if (byte == 0x1B) {
      state_ = State::kEscape;
    } else {
      state_ = State::kGround;
    }
    return false;
  }

  State state_ = State::kGround;
};

// One replacement inside one item's text.
struct Edit {
  size_t offset;
  size_t length;
  size_t stars;
};

// Turns masked ranges of the projection into edits per item: every code
// point inside a range becomes asterisks where it came from.
std::map<size_t, std::vector<Edit>> EditsFor(const Projection& projection,
                                             const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::map<size_t, std::vector<Edit>> edits;
  const std::string& text = projection.text();
  for (auto [start, end] : ranges) {
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    while (pos < end && pos < text.size()) {
      size_t begin = pos;
      char32_t cp = 0;
      text::NextCodePoint(text, pos, cp);
      size_t item = 0;
      size_t offset = 0;
      if (!projection.Locate(begin, item, offset)) continue;
      edits[item].push_back({offset, pos - begin, text::Utf16Units(cp)});
    }
  }
  return edits;
}

void ApplyEdits(std::string& text, std::vector<Edit>& edits) {
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.offset > b.offset; });
  size_t limit = text.size();
  for (const Edit& edit : edits) {
    // Each edit covers one whole code point; a code point found by two
    // searches is replaced once.
    if (edit.offset + edit.length > limit) continue;
    text.replace(edit.offset, edit.length, edit.stars, '*');
    limit = edit.offset;
  }
}

// The typed text a key event stands for, when it is plain text.
bool TypedText(const record::InputEvent& event, std::string& typed) {
  if (event.type == "raw") {
    typed = event.key;
    return true;
  }
  for (const std::string& modifier : event.modifiers) {
    if (modifier != "shift") return false;
  }
  if (event.key == "Space") {
    typed = " ";
    return true;
  }
  size_t pos = 0;
  char32_t cp = 0;
  if (event.key.empty() || !text::NextCodePoint(event.key, pos, cp) || pos != event.key.size() ||
      cp < 0x20 || cp == 0x7F) {
    return false;
  }
  typed = event.key;
  return true;
}

}  // namespace

CaptureMasker::CaptureMasker(std::vector<std::string> masks, bool auto_mask,
                             const SecretScanner* scanner)
    : literals_(CreateLiterals(masks)),
      auto_mask_(auto_mask),
      scanner_(scanner) {
  for (std::string& mask : masks) {
    if (!mask.empty()) patterns_.push_back(std::move(mask));
  }
  active_ = !patterns_.empty() || (auto_mask_ && scanner_ != nullptr);
}

std::string CaptureMasker::MaskText(std::string_view text) const {
  if (!active_) return std::string(text);
  return MaskMessage(text, scanner_, literals_, auto_mask_, patterns_);
}

std::vector<CaptureMasker::Range> CaptureMasker::FindRanges(std::string_view text) const {
  std::vector<Range> ranges;
  for (const std::string& pattern : patterns_) {
    for (size_t pos = text.find(pattern); pos != std::string_view::npos;
         pos = text.find(pattern, pos + 1)) {
      ranges.push_back({pos, pos + pattern.size()});
    }
  }
  if (auto_mask_ && scanner_ != nullptr) {
    std::vector<VadorAvazaFinding> findings;
    scanner_->Scan(text, findings, VadorAvazaScanMode::kNormal);
    for (const VadorAvazaFinding& finding : findings) {
      size_t start = std::min(finding.start, text.size());
      size_t end = std::min(finding.end, text.size());
      if (end > start) ranges.push_back({start, end});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

std::unique_ptr<RecordingSession> CaptureMasker::MaskRecording(
    const RecordingSession& recording, const secrets::PieceScanLimits& limits) const {
  auto masked = std::make_unique<RecordingSession>(recording);
  if (!active_) return masked;
  AsciicastEventList& events = masked->events;

  // The output is cut into units of whole events, each knowing where the
  // escape filter stood at its start, so that any run of units can be
  // projected again: the output is scanned in overlapping pieces of units,
  // never as one text (with its map, a long recording would take many
  // times its size).
  struct Unit {
    size_t first = 0;  // event
    size_t end = 0;
    EscapeFilter filter;
  };
  const size_t unit_bytes = std::max<size_t>(1, limits.piece_bytes / 16);
  std::vector<Unit> units;
  bool hidden_bytes = false;  // whether the printed text leaves any byte out
  {
    EscapeFilter filter;
    size_t bytes = unit_bytes;
    for (size_t i = 0; i < events.size(); ++i) {
      const AsciicastEventView event = events[i];
      if (event.type != "o") {
        events.SetData(i, MaskText(event.data));
        continue;
      }
      if (bytes >= unit_bytes) {
        units.push_back({i, i, filter});
        bytes = 0;
      }
      for (const char byte : event.data) {
        if (!filter.Visible(static_cast<unsigned char>(byte))) hidden_bytes = true;
      }
      bytes += event.data.size();
      units.back().end = i + 1;
    }
  }
  // Projects units [first, end): every byte of their output events, or
  // only the printed ones; through `add(event, offset, byte)`.
  auto project = [&](bool printed, size_t first, size_t end, auto&& add) {
    for (size_t u = first; u < end; ++u) {
      EscapeFilter filter = units[u].filter;
      for (size_t i = units[u].first; i < units[u].end; ++i) {
        const AsciicastEventView event = events[i];
        if (event.type != "o") continue;
        const std::string_view data = event.data;
        for (size_t j = 0; j < data.size(); ++j) {
          if (!printed || filter.Visible(static_cast<unsigned char>(data[j]))) add(i, j, data[j]);
        }
      }
    }
  };

  // The user's strings and the scanner's findings, as one scanner.
  class Finder : public SecretScanner {
   public:
    explicit Finder(const CaptureMasker& masker) : masker_(masker) {}
    size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>& findings,
                VadorAvazaScanMode) const override {
      const size_t before = findings.size();
      for (const Range& range : masker_.FindRanges(text)) {
        findings.push_back({std::string(), range.start, range.end});
      }
      return findings.size() - before;
    }

   private:
    const CaptureMasker& masker_;
  } finder(*this);

  // The printed text, and the whole stream as it is (a secret in a window
  // title or a link target is no less a secret); output without escape
  // sequences is searched once.
  std::map<size_t, std::vector<Edit>> edits;
  for (const bool printed : {true, false}) {
    if (!printed && !hidden_bytes) break;
    auto append = [&](size_t index, std::string& text) {
      project(printed, index, index + 1, [&](size_t, size_t, char byte) { text.push_back(byte); });
    };
    auto take = [&](size_t first, size_t end, const std::string&,
                    const std::vector<VadorAvazaFinding>& findings) {
      // Where the piece's bytes came from, only for a piece with findings.
      Projection projection;
      project(printed, first, end,
              [&](size_t item, size_t offset, char byte) { projection.Add(item, offset, byte); });
      std::vector<std::pair<size_t, size_t>> ranges;
      for (const VadorAvazaFinding& f : findings) ranges.emplace_back(f.start, f.end);
      for (auto& [index, list] : EditsFor(projection, ranges)) {
        edits[index].insert(edits[index].end(), list.begin(), list.end());
      }
    };
    secrets::ScanInPieces(finder, VadorAvazaScanMode::kNormal, units.size(), append, take, limits);
  }
  for (auto& [index, list] : edits) {
    std::string data(events[index].data);
    ApplyEdits(data, list);
    events.SetData(index, data);
  }
  return masked;
}

bool CaptureMasker::MaskReplay(std::vector<record::InputEvent>& events) const {
  if (!active_) return false;
  Projection projection;
  std::vector<std::string> typed(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    if (!TypedText(events[i], typed[i])) {
      projection.AddBreak();
      continue;
    }
    for (size_t j = 0; j < typed[i].size(); ++j) projection.Add(i, j, typed[i][j]);
  }
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const Range& range : FindRanges(projection.text())) ranges.emplace_back(range.start, range.end);
  auto edits = EditsFor(projection, ranges);
  for (auto& [index, list] : edits) {
    ApplyEdits(typed[index], list);
    events[index].key = typed[index];
  }
  return !edits.empty();
}

}  // namespace scrivette::host
