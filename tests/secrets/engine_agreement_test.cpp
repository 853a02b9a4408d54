// The linear-time rules run on RE2, with \b and $ checked in code where RE2
// reads them differently. Over a corpus generated from the rule samples (cut,
// repeated, joined, with letters outside ASCII and line feeds around the
// tokens), both engines must enumerate the same matches.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "secrets/rule_samples.h"
#include "secrets/rule_table.h"
#include "secrets_test_support.h"

namespace scrivette::secrets {
namespace {

std::vector<std::string> GeneratedCorpus() {
  std::vector<std::string> seeds;
  for (int i = 0; i < kRuleSampleCount; ++i) {
    if (kRuleRows[kRuleSamples[i].rule].kind != RuleKind::kLinear) continue;
    seeds.emplace_back(kRuleSamples[i].text, kRuleSamples[i].text_length);
  }
  const std::vector<std::string> around = {"\xc3\xa9", "\xe4\xb8\xad", "\xe2\x80\x8d", "_", "-", " ",
                                           "\n", "\t", "\"", "=", "\xc2\xa0", "x", "9"};
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> corpus;
  for (const std::string& s : seeds) {
    corpus.push_back(s);
    corpus.push_back(s + "\n");
    corpus.push_back(pick(around) + s + pick(around));
    corpus.push_back(s + s);
    for (int k = 0; k < 6; ++k) {
      std::string t = s;
      size_t at = rng() % (t.size() + 1);
      while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
      switch (rng() % 4) {
        case 0: t.insert(at, pick(around)); break;
        case 1: t = t.substr(0, at); break;
        case 2: t = t.substr(at); break;
        default: t += pick(around) + seeds[rng() % seeds.size()]; break;
      }
      // Cuts may split a character: keep the text valid UTF-8, as the scan
      // hands it to the engines.
      while (!t.empty() && (static_cast<unsigned char>(t[0]) & 0xC0) == 0x80) t.erase(0, 1);
      while (!t.empty() && static_cast<unsigned char>(t.back()) >= 0x80) t.pop_back();
      corpus.push_back(t);
    }
  }
  return corpus;
}

TEST(EngineAgreementTest, LinearRulesMatchAlikeOverAGeneratedCorpus) {
  std::vector<std::string> corpus = GeneratedCorpus();
  ASSERT_GT(corpus.size(), 100u);
  ExpectEnginesAgree(corpus);
}

}  // namespace
}  // namespace scrivette::secrets
