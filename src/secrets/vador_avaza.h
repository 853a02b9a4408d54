// The VadorAvaza secret scanner: 465 built-in rules over one text.
//
// A scan makes one anchor pass (one multi-string search for the rules'
// keywords and token starts), runs the verifier rules at their anchors at
// once, and then runs every rule an anchor marked, once, over the whole text.
// Raw ranges pass the finding sink, which clamps them and cuts them down to
// the secret. Offsets are bytes of the UTF-8 text; users convert to UTF-16
// units where an offset is written out or counted.
//
// The scanner keeps no state between scans: the rule table, the anchor
// searcher and the compiled expressions are built once, on first use, and
// are then only read, so scans may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "secrets/secret_scanner.h"

namespace scrivette {

namespace secrets {
class RuleExpression;
struct HitScratch;

// Facts about the scanned text that some engine paths depend on, each
// computed on first ask and kept for the rest of the scan, and the anchor
// hits of the scan's anchor pass.
class ScanFacts {
 public:
  explicit ScanFacts(std::string_view text);
  ~ScanFacts();
  ScanFacts(const ScanFacts&) = delete;
  ScanFacts& operator=(const ScanFacts&) = delete;

  // Whether some word character outside ASCII occurs.
  bool HasNonAsciiWord();
  bool EndsWithLineFeed() const { return !text_.empty() && text_.back() == '\n'; }
  // Whether a character outside ASCII that matches an ASCII letter when case
  // is ignored (U+017F, U+212A) occurs: such text can hold a keyword that no
  // anchor hit marks.
  bool HasAsciiCaseFolds();

  void RecordHit(size_t position, int anchor);
  // The positions of every hit of `anchor` in the anchor pass, ascending.
  const size_t* HitsOf(int anchor, size_t* count);

 private:
  std::string_view text_;
  int8_t non_ascii_word_ = -1;
  int8_t case_folds_ = -1;
  HitScratch* hits_;
};
}  // namespace secrets

class VadorAvaza {
 public:
  static constexpr int kRuleCount = 465;

  // Appends one finding per span to mask behind the findings already in
  // `destination` and returns how many it appended. A null destination is an
  // ArgumentError naming "destination". Never fails on the text itself: a
  // rule whose expression fails or runs out of budget masks the whole text.
  static size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>* destination,
                     VadorAvazaScanMode mode);

  // The rule's id; an index above 464 is an ArgumentError naming "ruleIndex".
  static std::string_view GetRuleId(uint16_t rule_index);
  // 1 to 4 for the five rules with their own post-processor, else 0.
  static int GetPostProcessor(uint16_t rule_index);

  // Candidate rules of one scan: bit b of word w is rule 64 w + b.
  class CandidateRules {
   public:
    // ArgumentError naming "ruleIndex" outside 0 to 511.
    void Add(int rule_index);
    // The lowest rule still set, cleared; false (and -1) when none is left.
    bool TryTake(int* rule_index);

   private:
    uint64_t words_[8] = {};
    int cursor_ = 0;
  };

  // Per-scan destination of raw ranges: clamps, drops empty ones, applies the
  // rule's post-processor and appends the findings.
  class FindingSink {
   public:
    FindingSink(std::vector<VadorAvazaFinding>* destination, std::string_view text)
        : destination_(destination), text_(text), facts_(text) {}
    FindingSink(const FindingSink&) = delete;
    FindingSink& operator=(const FindingSink&) = delete;

    void Add(int rule_index, ptrdiff_t start, ptrdiff_t end);
    // Clamped and appended unchanged: curl findings and time-out findings.
    void AddFinal(int rule_index, ptrdiff_t start, ptrdiff_t end);
    void Emit(int rule_index, size_t start, size_t end);
    void Emit(VadorAvazaFinding finding);
    size_t Count() const { return count_; }
    std::string_view Text() const { return text_; }
    secrets::ScanFacts& Facts() { return facts_; }

   private:
    void AddGitIdentity(int rule_index, size_t offset, std::string_view range);
    void AddCredentialUri(int rule_index, size_t offset, std::string_view range);

    std::vector<VadorAvazaFinding>* destination_;
    std::string_view text_;
    size_t count_ = 0;
    secrets::ScanFacts facts_;
  };

  // The anchor pass: dispatches every anchor position once, in ascending
  // order, and returns the marked rules.
  static CandidateRules FindCandidateRules(std::string_view text, VadorAvazaScanMode mode,
                                           FindingSink& sink);
  // The actions of every anchor that matches at `position`.
  static void DispatchAnchors(std::string_view text, size_t position, VadorAvazaScanMode mode,
                              CandidateRules& candidates, FindingSink& sink);
  // Runs one candidate rule over the whole text; does nothing for rules that
  // are never candidates and for indices outside the table.
  static void DispatchRule(int rule_index, std::string_view text, VadorAvazaScanMode mode,
                           FindingSink& sink);

  // Every match of `expression` over the whole text, handed to the sink; a
  // failed search (time-out budget, engine error) ends the rule with one
  // finding over the whole text.
  static void FindRuleMatches(const secrets::RuleExpression& expression, std::string_view text,
                              int rule_index, FindingSink& sink);

  // Narrowing of post-processors 0, 3 and 4 on the clamped range
  // [start, end); the result may be empty.
  static VadorAvazaFinding NarrowFinding(std::string_view text, int rule_index, size_t start,
                                         size_t end, int post_processor);

  // Verifiers (run at an anchor position).
  struct PrefixToken {
    std::string_view prefix;
    bool ignore_case;
    uint64_t low_mask, high_mask;
    int minimum, early_minimum, maximum;
    bool boundary_before, boundary_after;
  };
  struct Assignment {
    std::string_view keyword;
    uint64_t low_mask, high_mask;
    int minimum, early_minimum, maximum;
  };
  static void VerifyPrefixToken(std::string_view text, size_t position, int rule_index,
                                const PrefixToken& row, VadorAvazaScanMode mode, FindingSink& sink);
  static void VerifyAssignment(std::string_view text, size_t position, int rule_index,
                               const Assignment& row, VadorAvazaScanMode mode, FindingSink& sink);
  // Operator lengths that apply at `position`, in table order; at most 8.
  static int GetAssignmentSeparatorLengths(std::string_view text, size_t position, int lengths[8]);
  static bool TryConsumeAssignmentTerminator(std::string_view text, size_t offset, size_t* end);
  static bool IsAssignmentContextCharacter(std::string_view text, size_t pos, size_t* length);
  static bool IsAssignmentPaddingCharacter(std::string_view text, size_t pos, size_t* length);

  // Special finders.
  static void VerifyHomeDirectoryAt(std::string_view text, size_t position, int rule_index,
                                    FindingSink& sink);
  static void FindCredentialUriMatches(std::string_view text, VadorAvazaScanMode mode,
                                       int rule_index, bool known_schemes_only, FindingSink& sink);
  static void FindCurlMatches(std::string_view text, int rule_index, bool header_options,
                              FindingSink& sink);
  static bool IsGenericCredentialScheme(std::string_view scheme);
};

}  // namespace scrivette
