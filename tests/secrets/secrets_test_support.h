// Helpers shared by the secret scanner tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secrets/rule_expressions.h"
#include "secrets/rule_table.h"
#include "secrets/text_classes.h"
#include "secrets/vador_avaza.h"

namespace scrivette::secrets {

// All matches of an expression over the text, as the scan enumerates them.
// False when a search fails (error or limit).
inline bool Enumerate(const RuleExpression& e, std::string_view text,
                      std::vector<std::pair<size_t, size_t>>* out) {
  out->clear();
  ScanFacts facts(text);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t s = 0, t = 0;
    SearchResult r = e.Search(text, pos, facts, &s, &t);
    if (r == SearchResult::kNoMatch) return true;
    if (r == SearchResult::kError) return false;
    out->emplace_back(s, t);
    if (t > s) {
      pos = t;
    } else {
      if (t >= text.size()) return true;
      pos = t + DecodeAt(text, t).length;
    }
  }
  return true;
}

// Every linear rule, normal and early, enumerates the same matches with its
// RE2 form and its PCRE2 form over every text.
inline void ExpectEnginesAgree(const std::vector<std::string>& texts) {
  for (int n = 0; n < kExpressionCount; ++n) {
    const ExpressionRow& row = kExpressionRows[n];
    if (kRuleRows[row.rule].kind != RuleKind::kLinear) continue;
    for (bool early : {false, true}) {
      if (early && !row.pcre2_early) continue;
      const RuleExpression* re2 = Re2FormOf(row.rule, early);
      const RuleExpression* pcre2 = Pcre2FormOf(row.rule, early);
      ASSERT_TRUE(re2 && pcre2);
      for (const std::string& text : texts) {
        std::vector<std::pair<size_t, size_t>> a, b;
        bool ok_a = Enumerate(*re2, text, &a);
        bool ok_b = Enumerate(*pcre2, text, &b);
        EXPECT_TRUE(ok_a && ok_b) << "rule " << row.rule << " failed a search on \"" << text << "\"";
        if (a != b) {
          ADD_FAILURE() << "rule " << row.rule << (early ? " (early)" : "")
                        << ": RE2 and PCRE2 differ on \"" << text << "\": " << a.size()
                        << " against " << b.size() << " matches"
                        << (a.empty() || b.empty() ? std::string()
                                                   : ", first at " + std::to_string(a[0].first) + "-" +
                                                         std::to_string(a[0].second) + " against " +
                                                         std::to_string(b[0].first) + "-" +
                                                         std::to_string(b[0].second));
        }
      }
    }
  }
}

}  // namespace scrivette::secrets
