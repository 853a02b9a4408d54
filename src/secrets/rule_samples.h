// The samples of the rule data, generated for the tests: every sample text
// with the spans the rule must report (byte offsets, markers removed).
#pragma once

#include <cstddef>

namespace scrivette::secrets {

enum class SampleKind {
  kPositive,  // normal mode: exactly the marked spans
  kNegative,  // normal mode: nothing
  kEarly,     // early mode: exactly the marked spans; normal mode: nothing
};

struct SampleSpan {
  size_t start;
  size_t end;
};

struct RuleSample {
  int rule;
  SampleKind kind;
  const char* text;
  size_t text_length;
  int first_span;
  int span_count;
  const char* where;
};

extern const SampleSpan kSampleSpans[];
extern const RuleSample kRuleSamples[];
extern const int kRuleSampleCount;

}  // namespace scrivette::secrets
