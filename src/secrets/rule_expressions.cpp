#include "secrets/rule_expressions.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "secrets/rule_table.h"
#include "secrets/text_classes.h"
#include "secrets/vador_avaza.h"

namespace scrivette::secrets {

namespace {

// The budget of one search. PCRE2 counts work, not time: these limits stand
// for the 100 ms a search may take. They were measured in CPU time on a
// backtracking pattern ((\w+\s?)+$ on a long word run): about 5 ms per
// million units for JIT code and 23 ms per million for the interpreter, which
// counts every frame it pushes, on an x86-64 core of this project's build
// machine. The interpreter's depth and heap limits bound what one search may
// hold in memory.
constexpr uint32_t kJitMatchLimit = 20'000'000;
constexpr uint32_t kInterpreterMatchLimit = 4'000'000;
constexpr uint32_t kDepthLimit = 200'000;
constexpr uint32_t kHeapLimitKib = 32 * 1024;
// RE2 keeps its automata within this much memory per expression; past it a
// search falls back to RE2's slower linear-time matcher, never to failure.
constexpr int64_t kRe2MaxMemory = 64 << 20;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

// Match data and JIT stack belong to one thread: a search on another thread
// never touches them, and nothing is allocated per search once a thread has
// its own.
struct ThreadMatchState {
  pcre2_match_data* match_data = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ~ThreadMatchState() {
    if (match_data) pcre2_match_data_free(match_data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
};

ThreadMatchState& LocalState() {
  thread_local ThreadMatchState state;
  return state;
}

pcre2_jit_stack* LocalJitStack(void*) {
  ThreadMatchState& state = LocalState();
  if (!state.jit_stack) state.jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  return state.jit_stack;  // null: PCRE2 falls back to its small machine-stack area
}

pcre2_match_context* MakeMatchContext(uint32_t match_limit) {
  pcre2_match_context* c = pcre2_match_context_create(nullptr);
  if (c) {
    pcre2_set_match_limit(c, match_limit);
    pcre2_set_depth_limit(c, kDepthLimit);
    pcre2_set_heap_limit(c, kHeapLimitKib);
    pcre2_jit_stack_assign(c, LocalJitStack, nullptr);
  }
  return c;
}

// Shared and never changed after creation, so every thread may pass them to
// a match at once.
pcre2_match_context* JitMatchContext() {
  static pcre2_match_context* context = MakeMatchContext(kJitMatchLimit);
  return context;
}

pcre2_match_context* InterpreterMatchContext() {
  static pcre2_match_context* context = MakeMatchContext(kInterpreterMatchLimit);
  return context;
}

pcre2_compile_context* SharedCompileContext() {
  static pcre2_compile_context* context = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    // Only a line feed ends a line, for ".", "$" and "^" alike.
    if (c) pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    return c;
  }();
  return context;
}

class FailedExpression final : public RuleExpression {
 public:
  SearchResult Search(std::string_view, size_t, ScanFacts&, size_t*, size_t*) const override {
    return SearchResult::kError;
  }
};

class Pcre2Expression final : public RuleExpression {
 public:
  static std::unique_ptr<RuleExpression> Compile(std::string_view pattern, bool allow_jit,
                                                 bool anchored = false) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF + UCP: the patterns spell \w, \s, \d and \b out with Unicode
    // properties, so UCP only affects case folding. ALT_CIRCUMFLEX lets a
    // multi-line ^ match after a final line feed too.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | PCRE2_ALT_CIRCUMFLEX |
                       PCRE2_NEVER_BACKSLASH_C;
    // Anchored code matches only at the start offset: the JIT supports the
    // option at compile time, not at match time.
    if (anchored) options |= PCRE2_ANCHORED;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, SharedCompileContext());
    if (!code) return nullptr;
    // A pattern the JIT cannot compile runs in the interpreter, under the
    // same match context and so the same limits.
    bool jit = allow_jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    return std::unique_ptr<RuleExpression>(new Pcre2Expression(code, jit));
  }

  ~Pcre2Expression() override { pcre2_code_free(code_); }

  SearchResult Search(std::string_view text, size_t from, ScanFacts&, size_t* start,
                      size_t* end) const override {
    ThreadMatchState& state = LocalState();
    // One ovector pair is all the scanner reads; PCRE2 fills it also for
    // patterns with more groups.
    if (!state.match_data) state.match_data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = jit_ ? JitMatchContext() : InterpreterMatchContext();
    if (!state.match_data || !context) return SearchResult::kError;
    static const char kEmpty[] = "";
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.empty() ? kEmpty : text.data());
    int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), from, 0, state.match_data, context)
                  : pcre2_match(code_, subject, text.size(), from, PCRE2_NO_UTF_CHECK,
                                state.match_data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return SearchResult::kNoMatch;
    if (rc < 0) return SearchResult::kError;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.match_data);
    if (ovector[0] > ovector[1] || ovector[1] > text.size()) return SearchResult::kError;
    *start = ovector[0];
    *end = ovector[1];
    return SearchResult::kMatch;
  }

 private:
  Pcre2Expression(pcre2_code* code, bool jit) : code_(code), jit_(jit) {}
  pcre2_code* code_;
  bool jit_;
};

// The alternatives of a pattern searched one by one: the leftmost match of
// any of them, the earlier alternative winning a tie, is the match of the
// whole alternation.
class AlternativesExpression final : public RuleExpression {
 public:
  explicit AlternativesExpression(std::vector<std::unique_ptr<RuleExpression>> parts)
      : parts_(std::move(parts)) {}

  SearchResult Search(std::string_view text, size_t from, ScanFacts& facts, size_t* start,
                      size_t* end) const override {
    bool found = false;
    for (const auto& part : parts_) {
      size_t s = 0, e = 0;
      SearchResult r = part->Search(text, from, facts, &s, &e);
      if (r == SearchResult::kError) return r;
      if (r == SearchResult::kMatch && (!found || s < *start)) {
        found = true;
        *start = s;
        *end = e;
      }
    }
    return found ? SearchResult::kMatch : SearchResult::kNoMatch;
  }

 private:
  std::vector<std::unique_ptr<RuleExpression>> parts_;
};

std::unique_ptr<RuleExpression> CompilePcre2(const char* pattern, const char* split) {
  std::unique_ptr<RuleExpression> whole = Pcre2Expression::Compile(pattern, true);
  if (whole || !split) return whole;
  std::vector<std::unique_ptr<RuleExpression>> parts;
  std::string_view rest(split);
  while (true) {
    size_t cut = rest.find(kSplitSeparator);
    std::unique_ptr<RuleExpression> part = Pcre2Expression::Compile(rest.substr(0, cut), true);
    if (!part) return nullptr;
    parts.push_back(std::move(part));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::make_unique<AlternativesExpression>(std::move(parts));
}

// Where RE2's reading of \b or $ could differ from the rule's on a text,
// an RE2 expression hands the search to the PCRE2 form of the same pattern.
using FallbackFn = const RuleExpression* (*)(int, bool);

class Re2Expression final : public RuleExpression {
 public:
  static std::unique_ptr<RuleExpression> Compile(std::string_view pattern, uint8_t flags,
                                                 bool anchored, FallbackFn fallback, int key,
                                                 bool variant) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_max_mem(kRe2MaxMemory);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return nullptr;
    return std::unique_ptr<RuleExpression>(
        new Re2Expression(std::move(re), flags, anchored, fallback, key, variant));
  }

  SearchResult Search(std::string_view text, size_t from, ScanFacts& facts, size_t* start,
                      size_t* end) const override {
    if (((flags_ & kRe2AsciiBoundary) && facts.HasNonAsciiWord()) ||
        ((flags_ & kRe2DollarAtEnd) && facts.EndsWithLineFeed())) {
      const RuleExpression* exact = fallback_(key_, variant_);
      if (!exact) return SearchResult::kError;
      return exact->Search(text, from, facts, start, end);
    }
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    size_t pos = from;
    while (pos <= text.size()) {
      // The pattern begins with \b on every path; RE2 only knows ASCII word
      // characters, so the boundary is checked here, and a match that does
      // not stand at one is passed over like a failed start.
      if (anchored_ && (flags_ & kRe2LeadingBoundary) && !IsWordBoundary(text, pos)) {
        return SearchResult::kNoMatch;
      }
      if (!re_->Match(input, pos, text.size(), anchored_ ? RE2::ANCHOR_START : RE2::UNANCHORED,
                      &match, 1)) {
        return SearchResult::kNoMatch;
      }
      size_t s = text.empty() ? 0 : static_cast<size_t>(match.data() - text.data());
      if ((flags_ & kRe2LeadingBoundary) && !IsWordBoundary(text, s)) {
        if (anchored_ || s >= text.size()) return SearchResult::kNoMatch;
        pos = s + DecodeAt(text, s).length;
        continue;
      }
      *start = s;
      *end = s + match.size();
      return SearchResult::kMatch;
    }
    return SearchResult::kNoMatch;
  }

 private:
  Re2Expression(std::unique_ptr<RE2> re, uint8_t flags, bool anchored, FallbackFn fallback,
                int key, bool variant)
      : re_(std::move(re)),
        flags_(flags),
        anchored_(anchored),
        fallback_(fallback),
        key_(key),
        variant_(variant) {}
  std::unique_ptr<RE2> re_;
  uint8_t flags_;
  bool anchored_;
  FallbackFn fallback_;
  int key_;
  bool variant_;
};

// Slot 0 and 1: the rule's own normal and early expression; 2 and 3: the
// PCRE2 forms of a linear rule.
std::atomic<const RuleExpression*> g_slots[kRuleCount][4];
std::mutex g_build_mutex;

const RuleExpression* Failed() {
  static const FailedExpression failed;
  return &failed;
}

const RuleExpression* Build(int rule_index, int slot) {
  const RuleRow& rule = kRuleRows[rule_index];
  const ExpressionRow& row = kExpressionRows[rule.expression];
  bool early = slot % 2 == 1;
  std::unique_ptr<RuleExpression> built;
  if (rule.kind == RuleKind::kLinear && slot < 2) {
    const char* pattern = early ? row.re2_early : row.re2;
    if (pattern) {
      built = Re2Expression::Compile(pattern, early ? row.re2_early_flags : row.re2_flags, false,
                                     &Pcre2FormOf, rule_index, early);
    }
  } else {
    const char* pattern = early ? row.pcre2_early : row.pcre2;
    if (pattern) built = CompilePcre2(pattern, early ? row.pcre2_early_split : row.pcre2_split);
  }
  // Expressions live for the rest of the process.
  return built ? built.release() : Failed();
}

const RuleExpression* Slot(int rule_index, int slot) {
  std::atomic<const RuleExpression*>& cell = g_slots[rule_index][slot];
  const RuleExpression* e = cell.load(std::memory_order_acquire);
  if (e) return e;
  std::lock_guard<std::mutex> lock(g_build_mutex);
  e = cell.load(std::memory_order_relaxed);
  if (!e) {
    e = Build(rule_index, slot);
    cell.store(e, std::memory_order_release);
  }
  return e;
}

// Per part: 0 and 1 the rule's own engine, unanchored and anchored; 2 and 3
// the PCRE2 forms a linear part falls back to.
std::atomic<const RuleExpression*>* PartSlots() {
  static std::atomic<const RuleExpression*>* slots = [] {
    size_t n = static_cast<size_t>(kExpressionPartCount) * 4;
    auto* s = new std::atomic<const RuleExpression*>[n];
    for (size_t i = 0; i < n; ++i) s[i].store(nullptr, std::memory_order_relaxed);
    return s;
  }();
  return slots;
}

const RuleExpression* PartPcre2(int part, bool anchored);

const RuleExpression* BuildPart(int part, int slot) {
  const ExpressionPart& p = kExpressionParts[part];
  bool anchored = slot % 2 == 1;
  std::unique_ptr<RuleExpression> built;
  if (slot < 2 && p.re2) {
    built = Re2Expression::Compile(p.re2, p.re2_flags, anchored, &PartPcre2, part, anchored);
  } else {
    built = Pcre2Expression::Compile(p.pcre2, true, anchored);
  }
  return built ? built.release() : Failed();
}

const RuleExpression* PartSlot(int part, int slot) {
  std::atomic<const RuleExpression*>& cell = PartSlots()[static_cast<size_t>(part) * 4 + slot];
  const RuleExpression* e = cell.load(std::memory_order_acquire);
  if (e) return e;
  std::lock_guard<std::mutex> lock(g_build_mutex);
  e = cell.load(std::memory_order_relaxed);
  if (!e) {
    e = BuildPart(part, slot);
    cell.store(e, std::memory_order_release);
  }
  return e;
}

const RuleExpression* PartPcre2(int part, bool anchored) { return PartSlot(part, anchored ? 3 : 2); }

bool HasForm(int rule_index, bool early) {
  if (rule_index < 0 || rule_index >= kRuleCount) return false;
  const RuleRow& rule = kRuleRows[rule_index];
  if (rule.expression < 0) return false;
  return !early || kExpressionRows[rule.expression].pcre2_early != nullptr;
}

}  // namespace

const RuleExpression* ExpressionFor(int rule_index, VadorAvazaScanMode mode) {
  if (rule_index < 0 || rule_index >= kRuleCount) return nullptr;
  const RuleRow& rule = kRuleRows[rule_index];
  if (rule.expression < 0) return nullptr;
  bool early = mode == VadorAvazaScanMode::kEarly &&
               kExpressionRows[rule.expression].pcre2_early != nullptr;
  return Slot(rule_index, early ? 1 : 0);
}

const RuleExpression* Pcre2FormOf(int rule_index, bool early) {
  if (!HasForm(rule_index, early)) return nullptr;
  bool linear = kRuleRows[rule_index].kind == RuleKind::kLinear;
  return Slot(rule_index, (linear ? 2 : 0) + (early ? 1 : 0));
}

const RuleExpression* Re2FormOf(int rule_index, bool early) {
  if (!HasForm(rule_index, early) || kRuleRows[rule_index].kind != RuleKind::kLinear) return nullptr;
  return Slot(rule_index, early ? 1 : 0);
}

std::unique_ptr<RuleExpression> CompileForTest(std::string_view pcre2_pattern, bool allow_jit) {
  return Pcre2Expression::Compile(pcre2_pattern, allow_jit);
}

const RuleExpression* PartExpression(int part, bool anchored) {
  if (part < 0 || part >= kExpressionPartCount) return nullptr;
  return PartSlot(part, anchored ? 1 : 0);
}

SearchLimits DefaultSearchLimits() {
  return {kJitMatchLimit, kInterpreterMatchLimit, kDepthLimit, kHeapLimitKib};
}

}  // namespace scrivette::secrets
