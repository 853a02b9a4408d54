// The regular-expression layer of the secret scanner: PCRE2 (8-bit, UTF and
// UCP, JIT where it compiles) for the backtracking rules and RE2 for the
// rules that must run in linear time. Each expression is compiled on the
// first search that needs it and then shared, read-only, by every thread.
//
// PCRE2 has no clock: its match, depth and heap limits stand for the 100 ms
// budget of one search. A search that exceeds them, or fails in any other
// way, reports an error, and the rule masks the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "secrets/secret_scanner.h"

namespace scrivette::secrets {

class ScanFacts;

enum class SearchResult { kMatch, kNoMatch, kError };

class RuleExpression {
 public:
  virtual ~RuleExpression() = default;
  // The leftmost match starting at or after `from` (a code point boundary),
  // with the whole text as context for ^, $ and \b.
  virtual SearchResult Search(std::string_view text, size_t from, ScanFacts& facts,
                              size_t* start, size_t* end) const = 0;
};

// The expression a rule runs in `mode` (its early form in early mode when it
// has one), or nullptr when the rule has no pattern. Compiled once per
// process; a pattern that fails to compile yields an expression whose every
// search is an error.
const RuleExpression* ExpressionFor(int rule_index, VadorAvazaScanMode mode);

// Both engines' forms of a linear rule, for tests that compare them. The
// PCRE2 one is compiled under the same limits as the backtracking rules.
const RuleExpression* Pcre2FormOf(int rule_index, bool early);
const RuleExpression* Re2FormOf(int rule_index, bool early);

// The expression of one part (kExpressionParts): the rule's own engine;
// anchored ones match only at the position a search starts from.
const RuleExpression* PartExpression(int part, bool anchored);

// Compiles a pattern written for PCRE2 as the scanner compiles its rules;
// for tests of the limits. Returns nullptr when it does not compile.
std::unique_ptr<RuleExpression> CompileForTest(std::string_view pcre2_pattern, bool allow_jit);

// The limits that stand for the time-out of one search.
struct SearchLimits {
  uint32_t jit_match_limit;
  uint32_t interpreter_match_limit;
  uint32_t depth_limit;
  uint32_t heap_limit_kib;
};
SearchLimits DefaultSearchLimits();

}  // namespace scrivette::secrets
