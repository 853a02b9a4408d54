// A rule's parts are searched only where its matches can begin (near anchor
// hits, or in the lines that hold one); the findings must be exactly those
// of the whole pattern searched over the whole text.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "secrets/rule_expressions.h"
#include "secrets/rule_runner.h"
#include "secrets/rule_samples.h"
#include "secrets/rule_table.h"
#include "secrets/vador_avaza.h"
#include "secrets_test_support.h"

namespace scrivette::secrets {
namespace {

using Found = std::vector<std::string>;

Found Describe(std::string_view text, const std::vector<VadorAvazaFinding>& findings, size_t from) {
  Found out;
  for (size_t i = from; i < findings.size(); ++i) {
    const auto& f = findings[i];
    out.push_back(std::to_string(f.start) + "-" + std::to_string(f.end) + " " +
                  std::string(text.substr(f.start, f.end - f.start)));
  }
  return out;
}

// The rule's findings as the scan makes them: anchor pass first (it records
// the hits), then the rule's parts.
Found Windowed(int rule, VadorAvazaScanMode mode, std::string_view text) {
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::FindingSink sink(&findings, text);
  VadorAvaza::FindCandidateRules(text, mode, sink);
  size_t before = findings.size();
  RunRegexRule(rule, mode, text, sink);
  return Describe(text, findings, before);
}

// The whole pattern over the whole text.
Found Whole(int rule, bool early, std::string_view text) {
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::FindingSink sink(&findings, text);
  const RuleExpression* e = kRuleRows[rule].kind == RuleKind::kLinear ? Re2FormOf(rule, early)
                                                                      : Pcre2FormOf(rule, early);
  if (!e) return {"no expression"};
  VadorAvaza::FindRuleMatches(*e, text, rule, sink);
  return Describe(text, findings, 0);
}

std::vector<std::string> SampleTexts(int rule) {
  std::vector<std::string> texts;
  for (int i = 0; i < kRuleSampleCount; ++i) {
    if (rule >= 0 && kRuleSamples[i].rule != rule) continue;
    texts.emplace_back(kRuleSamples[i].text, kRuleSamples[i].text_length);
  }
  return texts;
}

TEST(RuleWindowsTest, PartsFindWhatTheWholePatternFinds) {
  std::vector<std::string> all = SampleTexts(-1);
  std::mt19937 rng(99);
  std::vector<std::string> big(3);
  for (const std::string& t : all) {
    big[0] += t + "\n";
    big[1] += t + " ";
    big[2] += t;
  }
  std::vector<std::string> shuffled = all;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::string mixed;
  const char* glue[] = {"\n", " ", "\xc3\xa9", "\t", ";", "", "\xe4\xb8\xad "};
  for (const std::string& t : shuffled) mixed += t + glue[rng() % 7];
  big.push_back(mixed);
  // A long-s stands in for an "s" of a keyword when case is ignored: windows
  // are not trusted then.
  big.push_back("\xc5\xbf" + mixed.substr(0, 20000));

  int windowed_parts = 0;
  for (int n = 0; n < kExpressionCount; ++n) {
    const ExpressionRow& row = kExpressionRows[n];
    for (int k = 0; k < row.part_count; ++k) {
      windowed_parts += kExpressionParts[row.first_part + k].strategy != PartStrategy::kWholeText;
    }
    std::vector<std::string> texts = SampleTexts(row.rule);
    size_t own = texts.size();
    for (size_t i = 0; i < own; ++i) {
      texts.push_back(texts[i] + "\n" + texts[(i + 1) % own]);
      texts.push_back("x" + texts[i] + texts[i]);
    }
    texts.insert(texts.end(), big.begin(), big.end());
    for (bool early : {false, true}) {
      if (early && !row.pcre2_early) continue;
      VadorAvazaScanMode mode = early ? VadorAvazaScanMode::kEarly : VadorAvazaScanMode::kNormal;
      for (const std::string& text : texts) {
        Found want = Whole(row.rule, early, text);
        Found got = Windowed(row.rule, mode, text);
        if (got != want) {
          ADD_FAILURE() << "rule " << row.rule << (early ? " (early)" : "") << " on a text of "
                        << text.size() << " bytes: " << got.size() << " findings against " << want.size()
                        << (text.size() < 300 ? "\n  text: " + text : std::string());
          break;
        }
      }
    }
  }
  // Most rules are searched near their anchors only; this test is about them.
  EXPECT_GT(windowed_parts, kExpressionCount / 2);
}

}  // namespace
}  // namespace scrivette::secrets
