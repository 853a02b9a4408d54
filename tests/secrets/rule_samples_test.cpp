// Every sample of the rule data, run through the whole scanner (anchors
// included): a positive sample yields exactly its marked spans for its rule,
// a negative one nothing, an early one its spans in early mode only. Linear
// rules must give the same matches on RE2 and on PCRE2.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "secrets/rule_expressions.h"
#include "secrets/rule_samples.h"
#include "secrets/rule_table.h"
#include "secrets/vador_avaza.h"
#include "secrets_test_support.h"

namespace scrivette::secrets {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

Spans SpansOf(const RuleSample& s) {
  Spans spans;
  for (int i = 0; i < s.span_count; ++i) {
    const SampleSpan& span = kSampleSpans[s.first_span + i];
    spans.emplace_back(span.start, span.end);
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

Spans FindingsOf(std::string_view text, int rule, VadorAvazaScanMode mode) {
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::Scan(text, &findings, mode);
  std::string_view id = VadorAvaza::GetRuleId(static_cast<uint16_t>(rule));
  Spans spans;
  for (const auto& f : findings) {
    if (f.rule_id == id) spans.emplace_back(f.start, f.end);
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

std::string Describe(const RuleSample& s, const Spans& want, const Spans& got) {
  auto list = [&](const Spans& spans) {
    std::string out;
    for (auto [a, b] : spans) {
      out += " [" + std::to_string(a) + "," + std::to_string(b) + ")\"" +
             std::string(s.text + a, b - a) + "\"";
    }
    return out.empty() ? std::string(" (none)") : out;
  };
  return std::string(s.where) + ": text \"" + std::string(s.text, s.text_length) +
         "\"\n  expected" + list(want) + "\n  found   " + list(got);
}

TEST(RuleSamplesTest, EverySampleYieldsExactlyItsSpans) {
  for (int i = 0; i < kRuleSampleCount; ++i) {
    const RuleSample& s = kRuleSamples[i];
    std::string_view text(s.text, s.text_length);
    Spans want = SpansOf(s);
    bool early = s.kind == SampleKind::kEarly;
    Spans got = FindingsOf(text, s.rule, early ? VadorAvazaScanMode::kEarly : VadorAvazaScanMode::kNormal);
    if (got != want) ADD_FAILURE() << Describe(s, want, got);
    if (early) {
      Spans normal = FindingsOf(text, s.rule, VadorAvazaScanMode::kNormal);
      if (!normal.empty()) {
        ADD_FAILURE() << s.where << ": an early sample is found in normal mode too\n"
                      << Describe(s, {}, normal);
      }
    }
  }
}

TEST(RuleSamplesTest, EveryPatternCompilesInBothForms) {
  for (int n = 0; n < kExpressionCount; ++n) {
    const ExpressionRow& row = kExpressionRows[n];
    for (bool early : {false, true}) {
      if (early && !row.pcre2_early) continue;
      const RuleExpression* pcre2 = Pcre2FormOf(row.rule, early);
      ASSERT_NE(pcre2, nullptr);
      std::vector<std::pair<size_t, size_t>> matches;
      EXPECT_TRUE(Enumerate(*pcre2, "probe", &matches))
          << "rule " << row.rule << (early ? " (early)" : "") << " does not compile for PCRE2";
      if (kRuleRows[row.rule].kind == RuleKind::kLinear) {
        const RuleExpression* re2 = Re2FormOf(row.rule, early);
        ASSERT_NE(re2, nullptr);
        EXPECT_TRUE(Enumerate(*re2, "probe", &matches))
            << "rule " << row.rule << (early ? " (early)" : "") << " does not compile for RE2";
      }
    }
  }
}

TEST(RuleSamplesTest, EveryPartCompilesAsTheScanSearchesIt) {
  for (int part = 0; part < kExpressionPartCount; ++part) {
    bool anchored = kExpressionParts[part].strategy == PartStrategy::kAnchorWindows;
    for (bool a : {anchored, false}) {
      const RuleExpression* e = PartExpression(part, a);
      ASSERT_NE(e, nullptr);
      std::vector<std::pair<size_t, size_t>> matches;
      EXPECT_TRUE(Enumerate(*e, "probe text", &matches))
          << "part " << part << " (" << kExpressionParts[part].pcre2 << ") does not compile"
          << (a ? " anchored" : "");
    }
  }
}

TEST(RuleSamplesTest, LinearRulesMatchAlikeOnBothEnginesOverTheSamples) {
  std::vector<std::string> texts;
  for (int i = 0; i < kRuleSampleCount; ++i) {
    texts.emplace_back(kRuleSamples[i].text, kRuleSamples[i].text_length);
  }
  ExpectEnginesAgree(texts);
}

}  // namespace
}  // namespace scrivette::secrets
