// The scan entry, the rule table lookups, the anchor pass and the finders of
// the built-in scanner, with the exact spans the rules must report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "secrets/anchor_searcher.h"
#include "secrets/rule_expressions.h"
#include "secrets/rule_table.h"
#include "secrets/vador_avaza.h"
#include "secrets_test_support.h"

namespace scrivette {
namespace {

using Mode = VadorAvazaScanMode;
constexpr Mode kNormal = Mode::kNormal;
constexpr Mode kEarly = Mode::kEarly;

// "id start end" of every finding of `rule_id`, in the order reported; the
// offsets are bytes (all texts below are ASCII unless they say otherwise).
std::vector<std::string> Found(std::string_view text, std::string_view rule_id, Mode mode = kNormal) {
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::Scan(text, &findings, mode);
  std::vector<std::string> out;
  for (const auto& f : findings) {
    if (f.rule_id == rule_id) out.push_back(std::string(text.substr(f.start, f.end - f.start)));
  }
  return out;
}

using Texts = std::vector<std::string>;

std::vector<int> Candidates(std::string_view text, Mode mode = kNormal) {
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::FindingSink sink(&findings, text);
  VadorAvaza::CandidateRules rules = VadorAvaza::FindCandidateRules(text, mode, sink);
  std::vector<int> out;
  int rule = -1;
  while (rules.TryTake(&rule)) out.push_back(rule);
  return out;
}

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(VadorAvazaScanTest, EntryAppendsBehindExistingFindingsAndCountsOnlyItsOwn) {
  std::vector<VadorAvazaFinding> findings = {{"earlier", 1, 2}};
  EXPECT_EQ(VadorAvaza::Scan("", &findings, kNormal), 0u);
  size_t n = VadorAvaza::Scan("password = \"hunter2hunter2\"", &findings, kNormal);
  ASSERT_GE(n, 1u);
  ASSERT_EQ(findings.size(), 1 + n);
  EXPECT_EQ(findings[0].rule_id, "earlier");
  for (size_t i = 1; i < findings.size(); ++i) {
    EXPECT_LT(findings[i].start, findings[i].end);
    EXPECT_LE(findings[i].end, 27u);
  }
  // Anchors without a secret mark rules but find nothing.
  EXPECT_EQ(VadorAvaza::Scan("the token and the key are not here", &findings, kNormal), 0u);
}

TEST(VadorAvazaScanTest, MissingDestinationIsRefusedByName) {
  try {
    VadorAvaza::Scan("password = \"hunter2hunter2\"", nullptr, kNormal);
    FAIL() << "no failure";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "destination");
  }
}

TEST(VadorAvazaScanTest, CandidateSetTakesRulesOnceInAscendingOrder) {
  VadorAvaza::CandidateRules rules;
  for (int r : {300, 3, 64, 3, 511, 0, 63}) rules.Add(r);
  std::vector<int> taken;
  int r = 0;
  while (rules.TryTake(&r)) taken.push_back(r);
  EXPECT_EQ(taken, (std::vector<int>{0, 3, 63, 64, 300, 511}));
  EXPECT_EQ(r, -1);
  for (int bad : {-1, 512}) {
    try {
      rules.Add(bad);
      FAIL() << bad;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), "ruleIndex");
    }
  }
}

TEST(VadorAvazaScanTest, RuleTableLookups) {
  EXPECT_EQ(VadorAvaza::GetRuleId(0), "1password-secret-key");
  EXPECT_EQ(VadorAvaza::GetRuleId(461), "zuplo-consumer-api-key.1");
  EXPECT_EQ(VadorAvaza::GetRuleId(464), "scrivette-git-identity");
  try {
    VadorAvaza::GetRuleId(465);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "ruleIndex");
  }
  const std::pair<int, int> posts[] = {{169, 2}, {463, 2}, {171, 4}, {462, 3}, {464, 1}, {170, 0}, {465, 0}, {0, 0}};
  for (auto [rule, post] : posts) EXPECT_EQ(VadorAvaza::GetPostProcessor(static_cast<uint16_t>(rule)), post) << rule;
}

TEST(VadorAvazaScanTest, DispatchDoesNothingForRulesThatAreNeverCandidates) {
  std::string text = "ghp_0123456789abcdefghijklmnopqrstuvwxyz /home/alice/x";
  for (Mode mode : {kNormal, kEarly}) {
    for (int rule : {176, 462, 465, -1, 2}) {
      std::vector<VadorAvazaFinding> findings;
      VadorAvaza::FindingSink sink(&findings, text);
      VadorAvaza::DispatchRule(rule, text, mode, sink);
      EXPECT_TRUE(findings.empty()) << rule;
    }
  }
}

TEST(VadorAvazaScanTest, InvalidUtf8IsScannedWithOffsetsOfTheGivenBytes) {
  std::string text = "\xff\xfe password = \"hunter2hunter2\"\n\xc3 \xe2\x82";
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::Scan(text, &findings, kNormal);
  bool found = false;
  for (const auto& f : findings) {
    if (f.rule_id == "generic-password") {
      EXPECT_EQ(text.substr(f.start, f.end - f.start), "hunter2hunter2");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------- anchors

TEST(AnchorPassTest, EmptyAndAnchorFreeTextsMarkNothing) {
  EXPECT_TRUE(Candidates("").empty());
  EXPECT_TRUE(Candidates("%%%% 1234 ,,,, !!!!").empty());
  // Letters outside ASCII never stand in for anchor letters.
  EXPECT_TRUE(Candidates("\xc3\xa9\xc3\xa8\xe4\xb8\xad\xe6\x96\x87 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87").empty());
}

TEST(AnchorPassTest, CaseOfLettersDoesNotMatterPunctuationDoes) {
  std::vector<int> zoho = Candidates("ZoHo");
  for (int r : {457, 459, 460}) EXPECT_TRUE(Has(zoho, r)) << r;
  EXPECT_FALSE(Has(zoho, 458));  // a verifier: run at once, never a candidate
  EXPECT_TRUE(Has(Candidates("ENDPOINT="), 43));
  EXPECT_FALSE(Has(Candidates("ENDPOINT:"), 43));
}

TEST(AnchorPassTest, OverlappingAnchorsAllAct) {
  std::vector<int> password = Candidates("passwords");
  EXPECT_TRUE(Has(password, 205));
  EXPECT_TRUE(Has(password, 170));
  std::vector<int> secret_key = Candidates("secret_key");
  for (int r : {161, 41, 168, 229}) EXPECT_TRUE(Has(secret_key, r)) << r;
  EXPECT_TRUE(Has(Candidates("mail me @"), 464));
  EXPECT_TRUE(Candidates("zoh").empty());
  // "/users/": the home-directory check runs at index 1 and "user" marks
  // the user-name rule.
  EXPECT_TRUE(Has(Candidates("/users/"), 171));
}

TEST(AnchorPassTest, SameMarksInBothModes) {
  std::string text = "curl https://x the api token key zoho xoxb- @ home";
  EXPECT_EQ(Candidates(text, kNormal), Candidates(text, kEarly));
}

TEST(AnchorPassTest, AVerifierRunsAtEveryHitOfItsAnchor) {
  std::string a(42, 'a'), b(42, 'b');
  std::string text = "zoho_secret=" + a + " zoho_secret=" + b;
  EXPECT_EQ(Found(text, "zoho-client-secret.1"), (Texts{a, b}));
}

// The program loads the anchor searcher's tables that the table generator
// built; they must be the ones the searcher builds from the anchor texts.
TEST(AnchorPassTest, TablesBuiltAheadOfTimeAreTheSearchersOwn) {
  std::vector<std::string_view> texts;
  for (const secrets::AnchorRow& row : secrets::kAnchorRows) texts.emplace_back(row.text, row.length);
  secrets::AnchorSearcher built(texts);
  const secrets::AnchorSearcher::Tables& b = built.tables();
  ASSERT_EQ(b.states, static_cast<size_t>(secrets::kAnchorStateCount));
  ASSERT_EQ(b.max_length, static_cast<size_t>(secrets::kAnchorMaxLength));
  auto same = [](const auto* x, const auto* y, size_t n) { return std::equal(x, x + n, y); };
  EXPECT_TRUE(same(b.byte_class, secrets::kAnchorByteClass, 256));
  EXPECT_TRUE(same(b.next, secrets::kAnchorNext, b.states * 64));
  EXPECT_TRUE(same(b.ends, secrets::kAnchorEnds, b.states));
  EXPECT_TRUE(same(b.depth, secrets::kAnchorDepth, b.states));
  EXPECT_TRUE(same(b.string_at, secrets::kAnchorStringAt, b.states));

  secrets::AnchorSearcher loaded(secrets::AnchorSearcher::Tables{
      static_cast<size_t>(secrets::kAnchorMaxLength), static_cast<size_t>(secrets::kAnchorStateCount),
      secrets::kAnchorByteClass, secrets::kAnchorNext, secrets::kAnchorEnds, secrets::kAnchorDepth,
      secrets::kAnchorStringAt});
  std::string text = "GITHUB_TOKEN=ghp_x xoxe-1-A curl -u a:b https://u:p@h Passwords AKIA... ";
  for (std::string_view t : texts) text += std::string(t) + (text.size() % 3 ? " " : "");
  auto starts = [&](const secrets::AnchorSearcher& s) {
    std::vector<std::pair<size_t, int>> hits;
    s.ForEachStart(text, [&](size_t pos) {
      s.ForEachMatchAt(text, pos, [&](int anchor) { hits.emplace_back(pos, anchor); });
      return true;
    });
    return hits;
  };
  std::vector<std::pair<size_t, int>> from_loaded = starts(loaded);
  EXPECT_EQ(from_loaded, starts(built));
  EXPECT_GE(from_loaded.size(), texts.size());
}

// ------------------------------------------------------ prefix-token rules

TEST(PrefixTokenRuleTest, TableCases) {
  const std::string body36 = "0123456789abcdefghijABCDEFGHIJ012345";
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct Case {
    std::string text;
    std::string rule_id;
    Mode mode;
    Texts want;
  };
  const Case cases[] = {
      // Rule 175: prefix at the very end, early only; another case never.
      {"token gho_", "github-oauth", kNormal, {}},
      {"token gho_", "github-oauth", kEarly, {"gho_"}},
      {"token GHO_", "github-oauth", kEarly, {}},
      // No end boundary: a longer run is cut at the maximum.
      {"gho_" + body36 + "wxyz", "github-oauth", kNormal, {"gho_" + body36}},
      // Rule 134: exactly 54 with both boundaries, 55 none.
      {"x EZAK" + letters.substr(0, 54) + " y", "easypost-api-token", kNormal, {"EZAK" + letters.substr(0, 54)}},
      {"x EZAK" + letters.substr(0, 55) + " y", "easypost-api-token", kNormal, {}},
      // Rule 105: the prefix ends in ":" and is cut away; same in both modes.
      {"x AstraCS:" + letters.substr(0, 25) + " y", "datastax-astra-application-token", kNormal, {letters.substr(0, 25)}},
      {"x AstraCS:" + letters.substr(0, 25) + " y", "datastax-astra-application-token", kEarly, {letters.substr(0, 25)}},
      {"x AstraCS:" + letters.substr(0, 19) + " y", "datastax-astra-application-token", kNormal, {}},
      {"x AstraCS:" + letters.substr(0, 19) + " y", "datastax-astra-application-token", kEarly, {}},
      // Rule 77 compares its prefix ignoring case.
      {"clojars_" + letters.substr(0, 60), "clojars-api-token", kNormal, {"clojars_" + letters.substr(0, 60)}},
      // Boundary before: not after a letter outside ASCII, after a blank yes.
      {"\xc3\xa9" "AIK_CI_" + letters.substr(0, 20) + " ", "aikido-ci-token", kNormal, {}},
      {"- AIK_CI_" + letters.substr(0, 20) + " ", "aikido-ci-token", kNormal, {"AIK_CI_" + letters.substr(0, 20)}},
      // A body "=" or ":" does not split the token.
      {"fio-u-" + std::string(30, 'a') + "=" + std::string(33, 'b'), "frameio-api-token", kNormal,
       {"fio-u-" + std::string(30, 'a') + "=" + std::string(33, 'b')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(c.text, c.rule_id, c.mode), c.want) << c.text << (c.mode == kEarly ? " (early)" : "");
  }
}

// -------------------------------------------------------- assignment rules

class VerifierTest : public ::testing::Test {
 protected:
  // A hand-made assignment row on rule 2's index ("abuseipdb-api-key.1").
  std::vector<std::string> Assign(std::string_view text, int minimum, int maximum,
                                  Mode mode = kNormal, int early_minimum = 0) {
    VadorAvaza::Assignment row{"key", kLow, kHigh, minimum, early_minimum, maximum};
    return Run(text, [&](VadorAvaza::FindingSink& sink) {
      VadorAvaza::VerifyAssignment(text, 0, 2, row, mode, sink);
    });
  }
  std::vector<std::string> Prefix(std::string_view text, int minimum, int maximum, bool after,
                                  Mode mode = kNormal) {
    VadorAvaza::PrefixToken row{"tk_", false, kLow, kHigh, minimum, 0, maximum, false, after};
    return Run(text, [&](VadorAvaza::FindingSink& sink) {
      VadorAvaza::VerifyPrefixToken(text, 0, 176, row, mode, sink);
    });
  }
  template <typename Fn>
  std::vector<std::string> Run(std::string_view text, Fn&& fn) {
    std::vector<VadorAvazaFinding> findings;
    VadorAvaza::FindingSink sink(&findings, text);
    fn(sink);
    std::vector<std::string> out;
    for (const auto& f : findings) out.emplace_back(text.substr(f.start, f.end - f.start));
    return out;
  }
  // [A-Za-z0-9]
  static constexpr uint64_t kLow = 0x03FF000000000000ull;
  static constexpr uint64_t kHigh = 0x07FFFFFE07FFFFFEull;
};

TEST_F(VerifierTest, PrefixTokenLengthsAndBoundaries) {
  EXPECT_EQ(Prefix("tk_abcdefg", 4, 6, true), Texts{});
  EXPECT_EQ(Prefix("tk_abcdefg", 4, 6, false), Texts{"tk_abcdef"});
  EXPECT_EQ(Prefix("tk_abcdef", 4, 6, true), Texts{"tk_abcdef"});
  EXPECT_EQ(Prefix("tk_abc", 4, 6, false), Texts{});
  EXPECT_EQ(Prefix("tk_", 4, 6, false, kEarly), Texts{"tk_"});
  EXPECT_EQ(Prefix("TK_abcdef", 4, 6, false), Texts{});
  EXPECT_EQ(Prefix("tk", 1, 6, false, kEarly), Texts{});
}

TEST_F(VerifierTest, AssignmentTableCases) {
  const std::string v10 = "a1b2c3d4e5";
  struct Case {
    std::string text;
    int minimum, maximum;
    Mode mode;
    Texts want;
  };
  const Case cases[] = {
      {"key_name = '" + v10 + "'", 10, 10, kNormal, {v10}},
      {"key = " + v10, 10, 10, kNormal, {v10}},
      {"key: " + v10 + ";", 10, 10, kNormal, {v10}},
      {"key :: " + v10, 10, 10, kNormal, {}},          // "::" then a blank: no "=" after the colons
      {"key ::= " + v10, 10, 10, kNormal, {v10}},
      {"key => " + v10, 10, 10, kNormal, {v10}},
      {"key ?= " + v10, 10, 10, kNormal, {v10}},
      {"key || " + v10, 10, 10, kNormal, {"key || " + v10}},  // nothing to cut at
      {"key , " + v10, 10, 10, kNormal, {"key , " + v10}},
      {"key" + std::string(20, 'x') + "=" + v10, 10, 10, kNormal, {v10}},
      {"key" + std::string(21, 'x') + "=" + v10, 10, 10, kNormal, {}},
      {"key=" + v10 + "z", 10, 10, kNormal, {}},       // one longer than the maximum
      {"key=\"" + v10 + "\\n", 10, 10, kNormal, {v10 + "\\n"}},
      {"key=\"" + v10 + "\"", 10, 10, kNormal, {v10}},
      {"key=", 10, 10, kEarly, {"key="}},              // early minimum 0: the bare operator
      {"key=", 10, 10, kNormal, {}},
      {"key=a1b2", 10, 10, kNormal, {}},
      {"KEY=" + v10, 10, 10, kNormal, {v10}},
      // A no-break space ends the value and, being no stop character, stays.
      {"key=" + v10 + "\xc2\xa0" "next", 10, 10, kNormal, {v10 + "\xc2\xa0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Assign(c.text, c.minimum, c.maximum, c.mode), c.want) << c.text;
  }
}

TEST_F(VerifierTest, SeparatorLengthsAndTerminators) {
  struct Sep {
    const char* text;
    std::vector<int> lengths;
  };
  const Sep seps[] = {{"=x", {1}},     {">", {1}},       {":=", {2, 1}}, {":::=", {4, 1}},
                      {"::::=", {1}},  {"||", {2}},      {":", {1}},     {"=>", {1, 2}},
                      {"?=", {2}},     {",", {1}},       {"x", {}},      {"|x", {}}};
  for (const Sep& s : seps) {
    int lengths[8];
    int n = VadorAvaza::GetAssignmentSeparatorLengths(s.text, 0, lengths);
    EXPECT_EQ(std::vector<int>(lengths, lengths + n), s.lengths) << s.text;
  }
  struct Term {
    const char* text;
    size_t offset;
    bool ok;
    size_t end;
  };
  const Term terms[] = {{"ab", 2, true, 2},    {"a\"", 1, true, 2},  {"a;", 1, true, 2},
                        {"a`b", 1, true, 2},   {"a\\nb", 1, true, 3}, {"a\\'", 1, true, 3},
                        {"a\\x", 1, false, 0}, {"a\\", 1, false, 0},  {"ab", 1, false, 0},
                        {"a\xe2\x80\x83", 1, true, 4}};
  for (const Term& t : terms) {
    size_t end = 0;
    EXPECT_EQ(VadorAvaza::TryConsumeAssignmentTerminator(t.text, t.offset, &end), t.ok) << t.text;
    if (t.ok) {
      EXPECT_EQ(end, t.end) << t.text;
    }
  }
}

// --------------------------------------------------------------- finders

TEST(FinderTest, HomeDirectories) {
  struct Case {
    std::string text;
    Texts want;
  };
  const Case cases[] = {
      {"/home/alice/projects", {"alice"}},
      {"C:\\Users\\bob.smith\\Desktop", {"bob.smith"}},
      {"C:/Users/carol/x", {"carol"}},
      {"\"C:\\\\Users\\\\dave\\\\AppData\"", {"dave"}},
      {"\\home\\erin\\x", {}},
      {"/users-guide/x", {}},
      {"home/frank", {}},
      {"/home/", {}},
      {"/HOME/grace", {"grace"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.text, "scrivette-home-directory"), c.want) << c.text;
}

TEST(FinderTest, CredentialUris) {
  struct Case {
    std::string text;
    Mode mode;
    Texts known;  // rule 169
    Texts any;    // rule 463
  };
  const Case cases[] = {
      {"postgres://admin:s3cret@db.example.com/app", kNormal, {"admin", "s3cret"}, {"admin", "s3cret"}},
      {"postgres://:s3cret@db.example.com/app", kNormal, {"s3cret"}, {}},
      {"postgres://admin:s3cret@-db.example.com", kNormal, {}, {"admin", "s3cret"}},
      {"x://admin:s3cret@host", kNormal, {}, {}},  // one-letter scheme
      {"abcdefghijklmnopqrstuv://admin:s3cret@host", kNormal, {}, {}},
      {"abcdefghijklmnopqrstu://admin:s3cret@host", kNormal, {}, {"admin", "s3cret"}},
      {"_ftp://admin:s3cret@host", kNormal, {}, {}},
      {"\xc3\xa9" "ftp://admin:s3cret@host", kNormal, {}, {}},
      {"redis://bob:hunt", kNormal, {}, {}},
      {"redis://bob:hunt", kEarly, {}, {"bob", "hunt"}},
      {"redis://bob: rest", kEarly, {}, {"bob"}},
      // The password holds no "@" but the path does: split at the last "@".
      {"ssh://git:pa55@host/a@b", kNormal, {"git", "pa55@host/a"}, {"git", "pa55"}},
      {"https://user:pass@example.com\"more", kNormal, {"user", "pass"}, {"user", "pass"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(c.text, "generic-credential-uri", c.mode), c.known) << c.text;
    EXPECT_EQ(Found(c.text, "scrivette-credential-uri", c.mode), c.any) << c.text;
  }
}

TEST(FinderTest, CurlOptions) {
  struct Case {
    std::string text;
    Texts header;  // rule 97
    Texts user;    // rule 98
  };
  const Case cases[] = {
      {"curl -H \"Authorization: Bearer abcdefgh\" https://x", {"abcdefgh"}, {}},
      {"curl -H \"Authorization: Bearer abcdefg\" https://x", {}, {}},
      {"curl -H Authorization:abcdefghijk https://x", {}, {}},
      {"curl -H 'X-Api-Key: k8Fq2LmW9xZp' https://x", {"k8Fq2LmW9xZp"}, {}},
      {"curl --header 'my_TOKEN: k8Fq2LmW9xZp'", {"k8Fq2LmW9xZp"}, {}},
      {"curl -H 'Content-Type: application/json'", {}, {}},
      {"curl --header=\"Authorization: token 0123456789\"", {"0123456789"}, {}},
      {"curl -u alice:wonderland https://x", {}, {"alice", "wonderland"}},
      {"curl -ualice:wonderland", {}, {"alice", "wonderland"}},
      {"curl --user-agent alice:wonderland", {}, {}},
      {"curl -u al:wonderland", {}, {"wonderland"}},
      {"curl -u 'alice:won der' x", {}, {"alice", "won der"}},
      {"curl\n1\n2\n3\n4\n-u alice:wonderland", {}, {"alice", "wonderland"}},
      {"curl\n1\n2\n3\n4\n5\n-u alice:wonderland", {}, {}},
      {"Curl -u alice:wonderland", {}, {}},
      {"curly -u alice:wonderland", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(c.text, "curl-auth-header"), c.header) << c.text;
    EXPECT_EQ(Found(c.text, "curl-auth-user"), c.user) << c.text;
  }
}

// ------------------------------------------------------ the given patterns

TEST(GivenPatternTest, GenericRules) {
  struct Case {
    std::string text;
    std::string rule_id;
    Mode mode;
    Texts want;
  };
  const Case cases[] = {
      {"password = \"hunter2hunter2\"", "generic-password", kNormal, {"hunter2hunter2"}},
      {"password = \"hunter2hunter2\"", "generic-password", kEarly, {"hunter2hunter2"}},
      {"password = hun", "generic-password", kNormal, {}},
      {"password = hun", "generic-password", kEarly, {"hun"}},
      {"login(user, \"pa55word\")", "generic-password", kNormal, {"login(user, \"pa55word\")"}},
      {"\xc3\xa9login(user, \"pa55word\")", "generic-password", kNormal, {}},
      {"api_key = \"abcdef1234567890\"", "generic-api-key", kNormal, {"abcdef1234567890"}},
      {"api_key = \"\"", "generic-api-key", kEarly, {"api_key = \"\""}},
      {"api_key = \"abc\"", "generic-api-key", kNormal, {}},
      {"api_key = \"abc\"", "generic-api-key", kEarly, {"abc"}},
      // $ closes a value at the end and before a final line feed; a line
      // feed in the middle is taken by the blank of the terminator.
      {"token=abcdefghijkl", "generic-api-key", kNormal, {"abcdefghijkl"}},
      {"token=abcdefghijkl\n", "generic-api-key", kNormal, {"abcdefghijkl"}},
      {"token=abcdefghijkl\nnext", "generic-api-key", kNormal, {"abcdefghijkl"}},
      {"user: bob@example.com", "generic-username", kNormal, {"bob"}},
      {"email = \"carol@example.com\"", "generic-username", kNormal, {"carol@example.com"}},
      {"user = ab", "generic-username", kNormal, {}},
      {"user = a", "generic-username", kEarly, {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(c.text, c.rule_id, c.mode), c.want) << c.text << (c.mode == kEarly ? " (early)" : "");
  }
}

TEST(GivenPatternTest, GitIdentities) {
  struct Case {
    std::string text;
    Texts want;
  };
  const Case cases[] = {
      {"Author: Jane Doe <jane@example.com>", {"Jane Doe", "jane"}},
      {" <jane@example.com>", {"jane"}},  // a single blank is enough; no name to report
      {"x <jane@example.com>", {"x", "jane"}},
      {"<jane@example.com>", {}},
      {"a <b> c Max <max@example.com>", {"c Max", "max"}},
      {"a <b>c <max@example.com>", {}},
      {"a <b> <max@example.com>", {}},
      {"Jane <jane@a@b.com>", {}},
      {"Jane <ja ne@b.com>", {}},
      {"Jane\n<jane@b.com>", {}},
      {"Jane <@example.com>", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(c.text, "scrivette-git-identity"), c.want) << c.text;
    EXPECT_EQ(Found(c.text, "scrivette-git-identity", kEarly), c.want) << c.text;
  }
}

// ------------------------------------------------------------ finding sink

TEST(FindingSinkTest, ClampsDropsAndNarrows) {
  std::string text = "key = 'abc'";
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::FindingSink sink(&findings, text);
  sink.Add(168, 4, 4);       // empty
  sink.Add(168, 20, 30);     // beyond the end
  sink.AddFinal(168, -5, 3);  // cut at 0
  sink.Add(168, 0, 100);     // cut at the end, then narrowed
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].start, 0u);
  EXPECT_EQ(findings[0].end, 3u);
  EXPECT_EQ(text.substr(findings[1].start, findings[1].end - findings[1].start), "abc");
  EXPECT_EQ(sink.Count(), 2u);
}

TEST(FindingSinkTest, NarrowingTableCases) {
  struct Case {
    std::string range;
    int rule;
    std::string want;
  };
  const Case cases[] = {
      {"key = 'abc'", 168, "abc"},
      {"key=abc", 168, "abc"},
      {"key=\"a\\\"b\" x", 168, "a\\\"b"},
      {"key=\"abc  \n", 168, "abc"},
      {"key=", 168, "key="},
      {"abcdef", 168, "abcdef"},
      {"https://u:p@h", 168, "https://u:p@h"},
      {"key=abc\\n", 168, "abc\\n"},
      {"key=abc\xc2\xa0", 168, "abc\xc2\xa0"},
      {"user=bob@host", 171, "bob"},
      {"user=bob@host", 168, "bob@host"},
      {"key => abc", 168, "abc"},
      {"key := abc", 168, "abc"},
      // The first of "=" and ":" is the operator.
      {"key: a=b", 168, "a=b"},
      // Nothing left after the operator: the range stays.
      {"dGVzdA==", 168, "dGVzdA=="},
      {"key=''", 168, "key=''"},
      // A long tail after the value: the operator was not the range's own.
      {"-----BEGIN KEY-----\nProc-Type: 4,ENCRYPTED\nMIIEabc=", 335,
       "-----BEGIN KEY-----\nProc-Type: 4,ENCRYPTED\nMIIEabc="},
      {"/home/alice", 462, "alice"},
      {"C:\\Users\\", 462, ""},
  };
  for (const Case& c : cases) {
    VadorAvazaFinding f = VadorAvaza::NarrowFinding(c.range, c.rule, 0, c.range.size(),
                                                    VadorAvaza::GetPostProcessor(static_cast<uint16_t>(c.rule)));
    EXPECT_EQ(c.range.substr(f.start, f.end - f.start), c.want) << c.range;
  }
}

TEST(FindingSinkTest, PostProcessorsThatSplit) {
  struct Case {
    std::string range;
    int rule;
    Texts want;
  };
  const Case cases[] = {
      {"Author: Jane Doe <jane@example.com>", 464, {"Jane Doe", "jane"}},
      {"Jane <@example.com>", 464, {}},
      {"Jane <jane>", 464, {}},
      {"scheme://user:pass@host", 169, {"user", "pass"}},
      {"scheme://user@host", 169, {"user"}},
      {"scheme://:pass@host", 169, {"pass"}},
      {"scheme://user:p@ss@host", 169, {"user", "p@ss"}},
      {"no scheme", 169, {}},
  };
  for (const Case& c : cases) {
    std::vector<VadorAvazaFinding> findings;
    VadorAvaza::FindingSink sink(&findings, c.range);
    sink.Add(c.rule, 0, static_cast<ptrdiff_t>(c.range.size()));
    Texts got;
    for (const auto& f : findings) got.push_back(c.range.substr(f.start, f.end - f.start));
    EXPECT_EQ(got, c.want) << c.range;
  }
}

// --------------------------------------------------- time-out and failures

TEST(RuleTimeOutTest, ASearchOutOfBudgetMasksTheWholeTextAfterEarlierMatches) {
  // Catastrophic backtracking once the "x" is behind: the second search runs
  // out of its match budget, in the JIT and in the interpreter alike.
  std::string text = "x " + std::string(28, 'a') + "!";
  for (bool jit : {true, false}) {
    std::unique_ptr<secrets::RuleExpression> e = secrets::CompileForTest("x|(\\w+\\s?)+$", jit);
    ASSERT_TRUE(e);
    std::vector<VadorAvazaFinding> findings;
    VadorAvaza::FindingSink sink(&findings, text);
    VadorAvaza::FindRuleMatches(*e, text, 168, sink);
    ASSERT_EQ(findings.size(), 2u) << jit;
    EXPECT_EQ(findings[0].start, 0u);
    EXPECT_EQ(findings[0].end, 1u);
    EXPECT_EQ(findings[1].rule_id, "generic-api-key");
    EXPECT_EQ(findings[1].start, 0u);
    EXPECT_EQ(findings[1].end, text.size());
  }
}

TEST(RuleTimeOutTest, PatternsThatDoNotCompileRefuseEverySearch) {
  EXPECT_EQ(secrets::CompileForTest("(unclosed", true), nullptr);
}

}  // namespace
}  // namespace scrivette
