// The built-in rule table as the generator writes it from src/secrets/rules.
// Everything here is constant data; the scanner reads it without locks.
#pragma once

#include <cstdint>

namespace scrivette::secrets {

inline constexpr int kRuleCount = 465;
inline constexpr int kAnchorCount = 549;
// Candidate sets hold rule indices 0 to 511 in eight 64-bit words.
inline constexpr int kCandidateCapacity = 512;
inline constexpr int kHomeDirectoryRule = 462;

enum class RuleKind : uint8_t {
  kBacktracking,
  kLinear,
  kPrefixToken,
  kAssignment,
  kCurl,
  kCredentialUri,
  kHomeDirectory,
};

// RuleRow::flags
inline constexpr uint8_t kRuleHasEarlyForm = 1;
// curl: read header options (else user options); credential URI: known
// schemes only (else any scheme).
inline constexpr uint8_t kRuleFinderFlag = 2;

struct RuleRow {
  const char* id;
  uint8_t id_length;
  RuleKind kind;
  uint8_t post_processor;
  uint8_t flags;
  int16_t expression;  // index into kExpressionRows, -1 when none (yet)
  int16_t verifier;    // index into the prefix-token or assignment rows
};

// ExpressionRow::re2 flags: how the RE2 form differs from the PCRE2 one.
// The RE2 form dropped a \b that every match begins with; the scanner checks
// it in code at each match start.
inline constexpr uint8_t kRe2LeadingBoundary = 1;
// The RE2 form holds a \b that RE2 reads with ASCII word characters: exact
// unless the text holds a word character outside ASCII.
inline constexpr uint8_t kRe2AsciiBoundary = 2;
// The RE2 form reads "$" as the very end of the text: exact unless the text
// ends with a line feed.
inline constexpr uint8_t kRe2DollarAtEnd = 4;

inline constexpr char kSplitSeparator = '\x01';

// How the scanner looks for one part of a rule's expression.
enum class PartStrategy : uint8_t {
  // One search over the whole text.
  kWholeText,
  // Every match begins at most `back` characters before a hit of one of the
  // part's anchors: the part is tried, anchored, at those positions only.
  kAnchorWindows,
  // No match crosses a line end and every match holds a hit of one of the
  // part's anchors: only the lines with such a hit are searched.
  kLineWindows,
};

// One part of a form: the whole pattern, or one of its top-level
// alternatives when they are searched one by one (the leftmost match of all
// parts, the earlier part on a tie, is the form's match).
struct ExpressionPart {
  const char* pcre2;
  const char* re2;  // linear rules only
  uint8_t re2_flags;
  PartStrategy strategy;
  uint8_t back;
  uint16_t first_anchor;  // into kWindowAnchors
  uint8_t anchor_count;
};

struct ExpressionRow {
  uint16_t rule;
  // The whole patterns: the reference the parts must agree with.
  const char* pcre2;        // normal form, PCRE2 syntax (UTF + UCP)
  const char* pcre2_early;  // early form, nullptr when the rule has none
  // The top-level alternatives of each whole pattern, separated by
  // kSplitSeparator (nullptr when there are none), for when PCRE2 cannot
  // compile the whole pattern into one program.
  const char* pcre2_split;
  const char* pcre2_early_split;
  const char* re2;  // linear rules: the whole normal form in RE2 syntax
  uint8_t re2_flags;
  const char* re2_early;
  uint8_t re2_early_flags;
  const char* source;  // the pattern as the rule data writes it
  // The parts the scan searches, for each form.
  uint16_t first_part;
  uint8_t part_count;
  uint16_t first_early_part;
  uint8_t early_part_count;
};

struct PrefixTokenRow {
  uint16_t rule;
  const char* prefix;
  uint8_t prefix_length;
  bool ignore_case;
  uint64_t low_mask;
  uint64_t high_mask;
  int16_t minimum;
  int16_t early_minimum;
  int16_t maximum;  // negative: no maximum
  bool boundary_before;
  bool boundary_after;
};

struct AssignmentRow {
  uint16_t rule;
  const char* keyword;
  uint8_t keyword_length;
  uint64_t low_mask;
  uint64_t high_mask;
  int16_t minimum;
  int16_t early_minimum;
  int16_t maximum;
};

// One anchor: its lower-case text and its actions, kAnchorActions[first ..
// first + marks) are the rules it marks, the next `runs` entries the
// verifier rules it runs at once.
struct AnchorRow {
  const char* text;
  uint8_t length;
  uint16_t first_action;
  uint8_t marks;
  uint8_t runs;
};

extern const RuleRow kRuleRows[kRuleCount];
extern const ExpressionRow kExpressionRows[];
extern const int kExpressionCount;
extern const ExpressionPart kExpressionParts[];
extern const int kExpressionPartCount;
extern const uint16_t kWindowAnchors[];
extern const PrefixTokenRow kPrefixTokenRows[];
extern const AssignmentRow kAssignmentRows[];
extern const AnchorRow kAnchorRows[kAnchorCount];
extern const uint16_t kAnchorActions[];
// The anchor searcher's tables over the anchor texts in table order (see
// AnchorSearcher::Tables).
extern const uint8_t kAnchorByteClass[256];
extern const uint16_t kAnchorNext[];
extern const uint64_t kAnchorEnds[];
extern const uint8_t kAnchorDepth[];
extern const int16_t kAnchorStringAt[];
extern const int kAnchorStateCount;
extern const int kAnchorMaxLength;
// Regular-expression rules whose pattern the rule data does not hold yet.
extern const int kPendingPatternCount;

}  // namespace scrivette::secrets
