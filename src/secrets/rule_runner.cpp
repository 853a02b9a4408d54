#include "secrets/rule_runner.h"

#include <algorithm>
#include <array>

#include "secrets/rule_expressions.h"
#include "secrets/rule_table.h"
#include "secrets/text_classes.h"

namespace scrivette::secrets {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
// Parts of one form; a pattern with more top-level alternatives is searched
// whole (the rule data never splits further).
constexpr int kMaxParts = 16;
constexpr int kMaxPartAnchors = 24;

// Ascending positions of the hits of a part's anchors, merged from the
// per-anchor lists of the anchor pass.
class HitMerger {
 public:
  void Init(const ExpressionPart& part, ScanFacts& facts) {
    count_ = 0;
    for (int k = 0; k < part.anchor_count && count_ < kMaxPartAnchors; ++k) {
      size_t n = 0;
      const size_t* hits = facts.HitsOf(kWindowAnchors[part.first_anchor + k], &n);
      if (n == 0) continue;
      lists_[count_] = hits;
      ends_[count_] = hits + n;
      ++count_;
    }
  }
  // The next hit position, or kNone.
  size_t Next() {
    int best = -1;
    for (int k = 0; k < count_; ++k) {
      if (lists_[k] != ends_[k] && (best < 0 || *lists_[k] < *lists_[best])) best = k;
    }
    if (best < 0) return kNone;
    return *lists_[best]++;
  }

 private:
  std::array<const size_t*, kMaxPartAnchors> lists_{};
  std::array<const size_t*, kMaxPartAnchors> ends_{};
  int count_ = 0;
};

struct PartState {
  const ExpressionPart* part = nullptr;
  int index = 0;
  PartStrategy strategy = PartStrategy::kWholeText;
  bool exhausted = false;
  bool cached = false;
  size_t start = 0, end = 0;
  // Windows: hits still to visit, the hit being visited and the next start
  // not tried yet.
  HitMerger hits;
  bool started = false;
  size_t hit = kNone;
  size_t next_try = 0;
  size_t line_end = 0;
};

// Moves back `n` code points from `pos` (not before 0).
size_t BackBy(std::string_view text, size_t pos, int n) {
  while (n-- > 0 && pos > 0) pos -= DecodeBefore(text, pos).length;
  return pos;
}

size_t NextCodePoint(std::string_view text, size_t pos) {
  return pos < text.size() ? pos + DecodeAt(text, pos).length : pos + 1;
}

// The leftmost match of a windowed part starting at or after `pos`.
SearchResult NextInWindows(PartState& s, std::string_view text, size_t pos, ScanFacts& facts) {
  const RuleExpression* anchored = PartExpression(s.index, true);
  if (!anchored) return SearchResult::kError;
  if (!s.started) {
    s.hits.Init(*s.part, facts);
    s.started = true;
    s.hit = s.hits.Next();
  }
  while (s.hit != kNone) {
    size_t from = std::max({BackBy(text, s.hit, s.part->back), s.next_try, pos});
    for (size_t p = from; p <= s.hit && p <= text.size(); p = NextCodePoint(text, p)) {
      s.next_try = NextCodePoint(text, p);
      size_t start = 0, end = 0;
      SearchResult r = anchored->Search(text, p, facts, &start, &end);
      if (r == SearchResult::kError) return r;
      if (r == SearchResult::kMatch) {
        s.start = start;
        s.end = end;
        return r;
      }
    }
    s.hit = s.hits.Next();
  }
  return SearchResult::kNoMatch;
}

// The leftmost match of a line-windowed part at or after `pos`: only lines
// that hold a hit can hold a match, and no match crosses a line end.
SearchResult NextInLines(PartState& s, std::string_view text, size_t pos, ScanFacts& facts) {
  const RuleExpression* expression = PartExpression(s.index, false);
  if (!expression) return SearchResult::kError;
  if (!s.started) {
    s.hits.Init(*s.part, facts);
    s.started = true;
    s.hit = s.hits.Next();
  }
  while (s.hit != kNone) {
    size_t line_start = text.rfind('\n', s.hit == 0 ? 0 : s.hit - 1);
    line_start = (line_start == std::string_view::npos || s.hit == 0) ? 0 : line_start + 1;
    if (s.hit > 0 && text[s.hit - 1] == '\n') line_start = s.hit;
    size_t line_end = text.find('\n', s.hit);
    if (line_end == std::string_view::npos) line_end = text.size();
    size_t from = std::max(pos, line_start);
    if (from <= line_end) {
      size_t start = 0, end = 0;
      // The line ends the subject: the pattern cannot reach past it, and
      // its end assertions read a line end as the text's end would be read.
      SearchResult r = expression->Search(text.substr(0, line_end), from, facts, &start, &end);
      if (r == SearchResult::kError) return r;
      if (r == SearchResult::kMatch) {
        s.start = start;
        s.end = end;
        return r;
      }
    }
    // Nothing in this line from `from` on: go to the first hit of a later
    // line.
    do {
      s.hit = s.hits.Next();
    } while (s.hit != kNone && s.hit < line_end);
  }
  return SearchResult::kNoMatch;
}

SearchResult NextMatch(PartState& s, std::string_view text, size_t pos, ScanFacts& facts) {
  switch (s.strategy) {
    case PartStrategy::kAnchorWindows:
      return NextInWindows(s, text, pos, facts);
    case PartStrategy::kLineWindows:
      return NextInLines(s, text, pos, facts);
    case PartStrategy::kWholeText:
      break;
  }
  const RuleExpression* expression = PartExpression(s.index, false);
  if (!expression) return SearchResult::kError;
  return expression->Search(text, pos, facts, &s.start, &s.end);
}

}  // namespace

bool RunRegexRule(int rule_index, VadorAvazaScanMode mode, std::string_view text,
                  VadorAvaza::FindingSink& sink) {
  const RuleRow& rule = kRuleRows[rule_index];
  if (rule.expression < 0) return false;
  const ExpressionRow& row = kExpressionRows[rule.expression];
  bool early = mode == VadorAvazaScanMode::kEarly && row.early_part_count > 0;
  int first = early ? row.first_early_part : row.first_part;
  int count = early ? row.early_part_count : row.part_count;
  if (count <= 0 || count > kMaxParts) return false;
  ScanFacts& facts = sink.Facts();
  // Hits stand for keywords only where no character outside ASCII can stand
  // in for an ASCII letter of one.
  bool windows = !facts.HasAsciiCaseFolds();
  std::array<PartState, kMaxParts> parts;
  for (int k = 0; k < count; ++k) {
    parts[k].index = first + k;
    parts[k].part = &kExpressionParts[first + k];
    parts[k].strategy = windows ? parts[k].part->strategy : PartStrategy::kWholeText;
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    int best = -1;
    for (int k = 0; k < count; ++k) {
      PartState& s = parts[k];
      if (s.exhausted) continue;
      if (!s.cached || s.start < pos) {
        SearchResult r = NextMatch(s, text, pos, facts);
        if (r == SearchResult::kError) {
          // Out of budget, or the engine failed: the rule masks everything
          // rather than nothing; findings it already made stay.
          if (!text.empty()) sink.AddFinal(rule_index, 0, static_cast<ptrdiff_t>(text.size()));
          return true;
        }
        s.cached = r == SearchResult::kMatch;
        s.exhausted = !s.cached;
        if (s.exhausted) continue;
      }
      if (best < 0 || s.start < parts[best].start) best = k;
    }
    if (best < 0) break;
    size_t start = parts[best].start, end = parts[best].end;
    sink.Add(rule_index, static_cast<ptrdiff_t>(start), static_cast<ptrdiff_t>(end));
    if (end > start) {
      pos = end;
    } else {
      if (end >= text.size()) break;
      pos = end + DecodeAt(text, end).length;
    }
  }
  return true;
}

}  // namespace scrivette::secrets
