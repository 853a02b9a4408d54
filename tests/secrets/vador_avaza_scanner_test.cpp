// The scanner with custom literals, and scans from several threads at once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "secrets/vador_avaza.h"
#include "secrets/vador_avaza_scanner.h"

namespace scrivette {
namespace {

using Cmp = VadorAvazaComparison;

std::vector<std::string> Describe(const std::vector<VadorAvazaFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    out.push_back(f.rule_id + " " + std::to_string(f.start) + " " + std::to_string(f.end));
  }
  return out;
}

std::vector<std::string> ScanWith(const std::vector<VadorAvazaCustomLiteral>& literals,
                                  std::string_view text) {
  VadorAvazaScanner scanner({literals});
  std::vector<VadorAvazaFinding> findings;
  scanner.Scan(text, findings, VadorAvazaScanMode::kNormal);
  return Describe(findings);
}

TEST(VadorAvazaScannerTest, WithoutLiteralsItIsTheBuiltInScan) {
  std::string text = "password = \"hunter2hunter2\" and /home/alice/x";
  std::vector<VadorAvazaFinding> a, b;
  VadorAvaza::Scan(text, &a, VadorAvazaScanMode::kNormal);
  VadorAvazaScanner().Scan(text, b, VadorAvazaScanMode::kNormal);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(Describe(a), Describe(b));
}

TEST(VadorAvazaScannerTest, LiteralTableCases) {
  struct Case {
    std::vector<VadorAvazaCustomLiteral> literals;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"m", "aa", Cmp::kOrdinal}}, "aaaa", {"m 0 2", "m 1 3", "m 2 4"}},
      {{{"m", "abc", Cmp::kOrdinal}}, "xABCx", {}},
      {{{"m", "abc", Cmp::kOrdinalIgnoreCase}}, "xABCx", {"m 1 4"}},
      // A word and a longer word that begins with it both report.
      {{{"w", "pass", Cmp::kOrdinal}, {"l", "passage", Cmp::kOrdinal}}, "a passage", {"w 2 6", "l 2 9"}},
      // A value given twice reports twice at each occurrence.
      {{{"a", "xy", Cmp::kOrdinal}, {"b", "xy", Cmp::kOrdinal}}, "xy xy",
       {"a 0 2", "b 0 2", "a 3 5", "b 3 5"}},
      // Ordinal literals first, then the ignore-case ones.
      {{{"i", "K", Cmp::kOrdinalIgnoreCase}, {"o", "k", Cmp::kOrdinal}}, "k", {"o 0 1", "i 0 1"}},
      // Ignore case maps each character to upper case: "ı" is "I".
      {{{"i", "id", Cmp::kOrdinalIgnoreCase}}, "\xc4\xb1" "d", {"i 0 3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanWith(c.literals, c.text), c.want) << c.text;
}

TEST(VadorAvazaScannerTest, ALiteralAlsoFoundByABuiltInRuleIsReportedTwice) {
  std::vector<std::string> got =
      ScanWith({{"mask-0", "hunter2hunter2", Cmp::kOrdinal}}, "password = \"hunter2hunter2\"");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), "generic-password 12 26");
  EXPECT_EQ(got.back(), "mask-0 12 26");
}

TEST(VadorAvazaScannerTest, BadLiteralsStopConstruction) {
  struct Case {
    std::vector<VadorAvazaCustomLiteral> literals;
    std::string parameter;
  };
  const Case cases[] = {
      {{{"", "x", Cmp::kOrdinal}}, "literal.RuleId"},
      {{{"r", "", Cmp::kOrdinal}}, "literal.Value"},
      {{{"r", "x", Cmp::kCurrentCulture}}, "options"},
      {{{"a", "x", Cmp::kOrdinal}, {"b", "y", Cmp::kOrdinalIgnoreCase}, {"c", "z", Cmp::kInvariantCulture}},
       "options"},
  };
  for (const Case& c : cases) {
    try {
      VadorAvazaScanner scanner({c.literals});
      FAIL() << c.parameter;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), c.parameter);
      if (c.parameter == "options") {
        EXPECT_NE(std::string(e.what()).find("Custom literals support only Ordinal and OrdinalIgnoreCase."),
                  std::string::npos);
      }
    }
  }
  VadorAvazaScanner scanner;
  EXPECT_THROW(scanner.Scan("x", nullptr, VadorAvazaScanMode::kNormal), ArgumentError);
}

// Texts with secrets of many kinds, so that a scan runs verifiers, finders
// and regular expressions of both engines.
std::vector<std::string> MixedTexts() {
  std::vector<std::string> texts = {
      "export GITHUB_TOKEN=ghp_0123456789abcdefghijklmnopqrstuvwxyz\n",
      "DATABASE_URL=postgres://admin:s3cretpass@db.example.com:5432/app\n",
      "curl -H \"Authorization: Bearer abcdefgh12345678\" -u bob:builder https://x\n",
      "password = \"hunter2hunter2\"\nAuthor: Jane Doe <jane@example.com>\n",
      "xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx slack\n",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA" + std::string(64, 'Q') + "\n-----END RSA PRIVATE KEY-----\n",
      "cd /home/alice/projects && ls C:\\Users\\bob\\Desktop\n",
      "api_key: abcdef1234567890abcdef; token=\"ZXlKaGJHY2lPaUpJVXpJMU5pSjk=\"\n",
  };
  std::mt19937 rng(7);
  std::string all;
  for (int i = 0; i < 40; ++i) all += texts[rng() % texts.size()] + "some ordinary words here\n";
  texts.push_back(all);
  return texts;
}

TEST(VadorAvazaConcurrencyTest, EightThreadsFindWhatOneThreadFinds) {
  std::vector<std::string> texts = MixedTexts();
  VadorAvazaScanner scanner({{{"mask-0", "ordinary", Cmp::kOrdinal}}});
  std::vector<std::vector<std::string>> want;
  // The reference scans happen after the threads below, in a fresh order,
  // so that the threads also race to build the shared expressions.
  constexpr int kThreads = 8;
  std::vector<std::vector<std::vector<std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < texts.size(); ++k) {
          size_t i = (k + static_cast<size_t>(t)) % texts.size();
          for (VadorAvazaScanMode mode : {VadorAvazaScanMode::kNormal, VadorAvazaScanMode::kEarly}) {
            std::vector<VadorAvazaFinding> findings;
            scanner.Scan(texts[i], findings, mode);
            if (round == 0) got[t].push_back(Describe(findings));
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    for (VadorAvazaScanMode mode : {VadorAvazaScanMode::kNormal, VadorAvazaScanMode::kEarly}) {
      std::vector<VadorAvazaFinding> findings;
      scanner.Scan(texts[i], findings, mode);
      want.push_back(Describe(findings));
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), want.size());
    for (size_t k = 0; k < texts.size(); ++k) {
      size_t i = (k + static_cast<size_t>(t)) % texts.size();
      EXPECT_EQ(got[t][2 * k], want[2 * i]) << "thread " << t << " text " << i;
      EXPECT_EQ(got[t][2 * k + 1], want[2 * i + 1]) << "thread " << t << " text " << i << " early";
    }
  }
  EXPECT_FALSE(want.back().empty());
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

TEST(VadorAvazaValuesTest, FindingsAndLiteralsCompareAndPrintByAllFields) {
  VadorAvazaFinding a{"generic-username", 3, 9};
  EXPECT_EQ(ToString(a), "VadorAvazaFinding { RuleId = generic-username, Start = 3, End = 9 }");
  EXPECT_EQ(ToString(VadorAvazaFinding{"", 0, 1}), "VadorAvazaFinding { RuleId = , Start = 0, End = 1 }");
  for (const VadorAvazaFinding& other : {VadorAvazaFinding{"generic-usernamE", 3, 9},
                                         VadorAvazaFinding{"generic-username", 4, 9},
                                         VadorAvazaFinding{"generic-username", 3, 8}}) {
    EXPECT_NE(a, other);
  }
  EXPECT_EQ(a, (VadorAvazaFinding{"generic-username", 3, 9}));
  EXPECT_EQ(std::hash<VadorAvazaFinding>()(a), std::hash<VadorAvazaFinding>()(VadorAvazaFinding{a}));
  VadorAvazaCustomLiteral l{"mask-0", "abc", VadorAvazaComparison::kOrdinal};
  EXPECT_NE(l, (VadorAvazaCustomLiteral{"mask-0", "abc", VadorAvazaComparison::kOrdinalIgnoreCase}));
  EXPECT_EQ(std::hash<VadorAvazaCustomLiteral>()(l), std::hash<VadorAvazaCustomLiteral>()(VadorAvazaCustomLiteral{l}));
}

}  // namespace
}  // namespace scrivette
