/*
 * Drives one scan from text to findings. Scan repairs the text where needed, binds a sink to it,
 * runs the anchor pass and then drains the marked rules in ascending order. An anchor's actions
 * take one of two paths: a verifier runs at once at the anchor's position, while a mark only sets
 * a bit, so a rule marked by many anchors still runs once. Both paths report to the same sink,
 * whose facts also receive the anchor hits before the first marked rule runs.
 */
#include "secrets/vador_avaza.h"

#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "secrets/anchor_searcher.h"
#include "secrets/rule_expressions.h"
#include "secrets/rule_runner.h"
#include "secrets/rule_table.h"
#include "secrets/text_classes.h"

namespace scrivette {

using secrets::kRuleRows;
using secrets::RuleKind;

namespace secrets {

namespace {

// Built ahead of time by the table generator: a process that scans pays no
// construction, and only the states its texts reach are ever paged in.
const AnchorSearcher& Anchors() {
  // A function-local static is initialised once even when several threads make the first call
  // together, and being const it can then be shared.
  static const AnchorSearcher searcher(AnchorSearcher::Tables{
      static_cast<size_t>(kAnchorMaxLength), static_cast<size_t>(kAnchorStateCount),
      kAnchorByteClass, kAnchorNext, kAnchorEnds, kAnchorDepth, kAnchorStringAt});
  return searcher;
}

}  // namespace
}  // namespace secrets

// Every search runs over the whole text: matches are enumerated left to
// right, each search starting where the previous match ended (one code point
// further after an empty match).
void VadorAvaza::FindRuleMatches(const secrets::RuleExpression& expression, std::string_view text,
                                 int rule_index, FindingSink& sink) {
  using secrets::SearchResult;
  size_t pos = 0;
  // The end of the text is itself a valid start, since an expression may match empty there.
  while (pos <= text.size()) {
    size_t start = 0, end = 0;
    SearchResult result = expression.Search(text, pos, sink.Facts(), &start, &end);
    if (result == SearchResult::kNoMatch) return;
    if (result == SearchResult::kError) {
      // Out of budget, or the engine failed: the rule masks everything
      // rather than nothing; findings it already made stay.
      if (!text.empty()) sink.AddFinal(rule_index, 0, static_cast<ptrdiff_t>(text.size()));
      return;
    }
    sink.Add(rule_index, static_cast<ptrdiff_t>(start), static_cast<ptrdiff_t>(end));
    if (end > start) {
      pos = end;
    } else {
      // At the end there is no code point left to step over, and DecodeAt needs a position inside
      // the text.
      if (end >= text.size()) return;
      // Stepping by a whole code point keeps the next search from starting inside a character:
      // after an empty match at 3 before a two-byte character, it starts at 5.
      pos = end + secrets::DecodeAt(text, end).length;
    }
  }
}

namespace secrets {
namespace {

// Invalid UTF-8 is scanned as if each bad byte were a symbol that no rule
// counts as part of a secret, so offsets stay those of the caller's text.
std::string RepairUtf8(std::string_view text) {
  std::string repaired(text);
  size_t pos = 0;
  while (pos < repaired.size()) {
    size_t before = pos;
    char32_t cp = 0;
    text::NextCodePoint(repaired, pos, cp);
    // U+FFFD is ambiguous here: it either marks bad bytes or really stands in the text as EF BF
    // BD. Only the first case is overwritten.
    bool genuine = cp != text::kReplacementChar ||
                   std::string_view(repaired).substr(before, pos - before) == "\xEF\xBF\xBD";
    if (!genuine) {
      // One ASCII byte replaces each bad byte, so the length does not change and the result is
      // valid UTF-8.
      for (size_t i = before; i < pos; ++i) repaired[i] = '\x1a';
    }
  }
  return repaired;
}

}  // namespace
}  // namespace secrets

size_t VadorAvaza::Scan(std::string_view text, std::vector<VadorAvazaFinding>* destination,
                        VadorAvazaScanMode mode) {
  // Checked before the empty text, so a null destination is an error even when there is nothing to
  // scan.
  if (!destination) throw ArgumentError("Value cannot be null.", "destination");
  if (text.empty()) return 0;
  // Declared outside the branch because text, and through it the sink, may view this buffer until
  // the scan returns.
  std::string repaired;
  if (!text::IsValidUtf8(text)) {
    repaired = secrets::RepairUtf8(text);
    text = repaired;
  }
  FindingSink sink(destination, text);
  CandidateRules candidates = FindCandidateRules(text, mode, sink);
  int rule = -1;
  while (candidates.TryTake(&rule)) DispatchRule(rule, text, mode, sink);
  return sink.Count();
}

std::string_view VadorAvaza::GetRuleId(uint16_t rule_index) {
  if (rule_index >= kRuleCount) {
    throw ArgumentError("Specified argument was out of the range of valid values.", "ruleIndex");
  }
  const secrets::RuleRow& row = kRuleRows[rule_index];
  return {row.id, row.id_length};
}

// Unlike GetRuleId, an index outside the table is answered with 0 instead of an exception.
int VadorAvaza::GetPostProcessor(uint16_t rule_index) {
  return rule_index < kRuleCount ? kRuleRows[rule_index].post_processor : 0;
}

void VadorAvaza::CandidateRules::Add(int rule_index) {
  if (rule_index < 0 || rule_index >= secrets::kCandidateCapacity) {
    throw ArgumentError("Specified argument was out of the range of valid values.", "ruleIndex");
  }
  // Rule 70 sets bit 6 of word 1. Marking a rule again changes nothing.
  words_[rule_index >> 6] |= uint64_t{1} << (rule_index & 63);
}

// The cursor only moves forward, past words that are empty, so every Add has to come before the
// first take; a rule added to a word already passed would not be returned.
bool VadorAvaza::CandidateRules::TryTake(int* rule_index) {
  while (cursor_ < 8) {
    uint64_t word = words_[cursor_];
    if (word == 0) {
      ++cursor_;
      continue;
    }
    // The count of trailing zeros is undefined for 0, which the branch above has ruled out.
    int bit = __builtin_ctzll(word);
    // Clears the lowest set bit, the one just found: binary 1100 becomes 1000.
    words_[cursor_] = word & (word - 1);
    *rule_index = cursor_ * 64 + bit;
    return true;
  }
  *rule_index = -1;
  return false;
}

VadorAvaza::CandidateRules VadorAvaza::FindCandidateRules(std::string_view text,
                                                          VadorAvazaScanMode mode,
                                                          FindingSink& sink) {
  CandidateRules candidates;
  if (text.empty()) return candidates;
  secrets::Anchors().ForEachStart(text, [&](size_t pos) {
    DispatchAnchors(text, pos, mode, candidates, sink);
    return true;
  });
  return candidates;
}

namespace {

// Runs the rules that are checked at an anchor position. The rule's kind selects the row table and
// rule.verifier is the index into it, so the same number means different rows for different kinds.
// The home-directory finder needs no row.
void RunVerifier(int rule_index, std::string_view text, size_t position, VadorAvazaScanMode mode,
                 VadorAvaza::FindingSink& sink) {
  const secrets::RuleRow& rule = kRuleRows[rule_index];
  switch (rule.kind) {
    case RuleKind::kPrefixToken: {
      const secrets::PrefixTokenRow& r = secrets::kPrefixTokenRows[rule.verifier];
      // The row borrows its prefix from the static table by pointer and length, so building it for
      // each hit copies no text.
      VadorAvaza::PrefixToken row{{r.prefix, r.prefix_length}, r.ignore_case, r.low_mask,
                                  r.high_mask, r.minimum, r.early_minimum, r.maximum,
                                  r.boundary_before, r.boundary_after};
      VadorAvaza::VerifyPrefixToken(text, position, rule_index, row, mode, sink);
      break;
    }
    case RuleKind::kAssignment: {
      const secrets::AssignmentRow& r = secrets::kAssignmentRows[rule.verifier];
      VadorAvaza::Assignment row{{r.keyword, r.keyword_length}, r.low_mask, r.high_mask,
                                 r.minimum, r.early_minimum, r.maximum};
      VadorAvaza::VerifyAssignment(text, position, rule_index, row, mode, sink);
      break;
    }
    case RuleKind::kHomeDirectory:
      VadorAvaza::VerifyHomeDirectoryAt(text, position, rule_index, sink);
      break;
    // The remaining kinds are run by DispatchRule, which in turn ignores the kinds handled here. A
    // new kind has to be added to one of the two switches or its rules find nothing.
    default:
      break;
  }
}

}  // namespace

void VadorAvaza::DispatchAnchors(std::string_view text, size_t position, VadorAvazaScanMode mode,
                                 CandidateRules& candidates, FindingSink& sink) {
  secrets::Anchors().ForEachMatchAt(text, position, [&](int anchor) {
    sink.Facts().RecordHit(position, anchor);
    const secrets::AnchorRow& row = secrets::kAnchorRows[anchor];
    // An anchor's actions lie side by side in one shared array, marks first and runs after them,
    // and the pointer carries on from the first loop into the second. With first_action 10, marks
    // 2 and runs 1, entries 10 and 11 are marked and entry 12 is run.
    const uint16_t* action = secrets::kAnchorActions + row.first_action;
    for (int i = 0; i < row.marks; ++i) candidates.Add(*action++);
    for (int i = 0; i < row.runs; ++i) RunVerifier(*action++, text, position, mode, sink);
  });
}

void VadorAvaza::DispatchRule(int rule_index, std::string_view text, VadorAvazaScanMode mode,
                              FindingSink& sink) {
  // CandidateRules accepts indices beyond the last table row, so the bound is tested again before
  // the row is read.
  if (rule_index < 0 || rule_index >= kRuleCount) return;
  const secrets::RuleRow& rule = kRuleRows[rule_index];
  switch (rule.kind) {
    case RuleKind::kBacktracking:
    case RuleKind::kLinear: {
      secrets::RunRegexRule(rule_index, mode, text, sink);
      break;
    }
    case RuleKind::kCurl:
      // The same flag bit means header options for the curl finder and known schemes only for the
      // credential finder. The curl finder is not given the mode, so it works alike in both.
      FindCurlMatches(text, rule_index, (rule.flags & secrets::kRuleFinderFlag) != 0, sink);
      break;
    case RuleKind::kCredentialUri:
      FindCredentialUriMatches(text, mode, rule_index,
                               (rule.flags & secrets::kRuleFinderFlag) != 0, sink);
      break;
    default:
      break;
  }
}

}  // namespace scrivette
