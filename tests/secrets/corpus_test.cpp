// The scanner over corpora: realistic fake credentials of common public
// formats are found in full, ordinary text (this project's own source code
// and documents, logs, prose) yields few findings, and no rule runs out of
// its search budget on an adversarial text of 100K characters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "secrets/rule_expressions.h"
#include "secrets/rule_table.h"
#include "secrets/vador_avaza.h"
#include "secrets_test_support.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;

std::vector<VadorAvazaFinding> ScanText(std::string_view text) {
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::Scan(text, &findings, VadorAvazaScanMode::kNormal);
  return findings;
}

// Whether every byte of [start, end) lies in some finding.
bool Covered(const std::vector<VadorAvazaFinding>& findings, size_t start, size_t end) {
  for (size_t i = start; i < end; ++i) {
    bool in = false;
    for (const auto& f : findings) in = in || (f.start <= i && i < f.end);
    if (!in) return false;
  }
  return true;
}

struct Credential {
  const char* kind;
  std::string line;    // as it would be printed
  std::string secret;  // the part that must be masked
};

// Made-up values in the public formats; none is a real credential.
std::vector<Credential> FakeCredentials() {
  const std::string b40 = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzXq3Lk9Hd2";
  return {
      {"cloud key id", "AWS_ACCESS_KEY_ID=AKIAZ3QK7W5XHY2NCV4M", "AKIAZ3QK7W5XHY2NCV4M"},
      {"cloud secret", "aws_secret_access_key = " + b40, b40},
      {"cloud api key", "GOOGLE_API_KEY=AIzaSyD4kq8Zr2Vb9Lm3Xn5Tw7Pc1Hf6Jy0Ue2s", "AIzaSyD4kq8Zr2Vb9Lm3Xn5Tw7Pc1Hf6Jy0Ue2s"},
      {"code host token", "export GITHUB_TOKEN=ghp_R8mZq2Lx7Wc4Nd1Vb6Ht3Jk9Fs0Gy5Pa2Ue8", "ghp_R8mZq2Lx7Wc4Nd1Vb6Ht3Jk9Fs0Gy5Pa2Ue8"},
      {"code host fine-grained token",
       "token: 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8uE4oW9iA",
       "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8uE4oW9iA"},
      {"code host token", "git remote set-url origin https://oauth2:glpat-Xk3mQ9vL2pR7sT4wZ8yB@gitlab.example.com/g/p.git",
       "glpat-Xk3mQ9vL2pR7sT4wZ8yB"},
      {"chat bot token", "SLACK_BOT_TOKEN=xoxb-2048193746-5120938475612-Zq8Xv3Lm9Kp2Wn7Rt4Yb6Hc1",
       "xoxb-2048193746-5120938475612-Zq8Xv3Lm9Kp2Wn7Rt4Yb6Hc1"},
      {"chat webhook", "https://hooks.slack.com/services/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",
       "T02ABCD3EFG/B04HIJK5LMN/q8Zx3Vm9Lk2Pw7Rn4Tb6Yc1H"},
      {"chat bot token", "TELEGRAM_BOT_TOKEN=5829361047:AAHq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3",
       "5829361047:AAHq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3"},
      {"chat user token", "slack user xoxp-2048193746-5120938475-5120938476-0a1b2c3d4e5f60718293a4b5c6d7e8f9",
       "xoxp-2048193746-5120938475-5120938476-0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
      {"payment key", "STRIPE_SECRET_KEY=sk_live_51Hq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7Mq9",
       "sk_live_51Hq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7Mq9"},
      {"payment key", "square: EAAAEOuLQObrVwJvCvoio3H13b8Ssqz1ighmTBKZvIENW9qxirHGHkqsGcPBC1uN",
       "EAAAEOuLQObrVwJvCvoio3H13b8Ssqz1ighmTBKZvIENW9qxirHGHkqsGcPBC1uN"},
      {"private key block",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7Mq9Hw4Ny6Bz\n"
       "2Xc5Vb8Nm1Lk4Jh7Gf0Ds3Ap6Qw9Er2Ty5Ui8Op1As4Df7Gh0Jk3Lz6Xc9Vb2Nm5Qw8Er1Ty4\n"
       "-----END RSA PRIVATE KEY-----",
       "MIIEowIBAAKCAQEAq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7Mq9Hw4Ny6Bz"},
      {"private key block",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "QyNTUxOQAAACBq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7MqAAAAJgZ2h8kGdof\n"
       "-----END OPENSSH PRIVATE KEY-----",
       "QyNTUxOQAAACBq8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7MqAAAAJgZ2h8kGdof"},
      {"JWT",
       "Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkphbmUifQ."
       "q8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkphbmUifQ."
       "q8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs8Ge3Ui5Oa2Ke7"},
      {"URL with password", "DATABASE_URL=postgres://app_user:Tr0ub4dor-3x@db.internal.example:5432/app", "Tr0ub4dor-3x"},
      {"URL with password", "redis://:n0t-a-real-pass@cache.example:6379/0", "n0t-a-real-pass"},
      {"URL with password", "amqp://guest:S3cr3tRabbit@mq.example.com:5672/", "S3cr3tRabbit"},
      {"password assignment", "password = \"hunter2hunter2\"", "hunter2hunter2"},
      {"password assignment", "DB_PASSWORD: 'c0rrect-h0rse-battery'", "c0rrect-h0rse-battery"},
      {"password assignment", "login(admin, \"Sup3rS3cret!\")", "Sup3rS3cret!"},
      {"curl credentials", "curl -u deploy:Tr0ub4dor-and-3 https://ci.example.com/api", "Tr0ub4dor-and-3"},
      {"curl header", "curl -H 'Authorization: Bearer 8f3b9c2d7e1a4f6b0c5d9e2a' https://api.example.com",
       "8f3b9c2d7e1a4f6b0c5d9e2a"},
      {"package registry token", "//registry.npmjs.org/:_authToken=npm_Zq8Xv3Lm9Kp2Wn7Rt4Yb6Hc1Jd0Fs8Ge3Ui5",
       "npm_Zq8Xv3Lm9Kp2Wn7Rt4Yb6Hc1Jd0Fs8Ge3Ui5"},
      {"AI service key", "OPENAI_API_KEY=sk-proj-Zq8Xv3Lm9Kp2Wn7Rt4Yb6Hc1T3BlbkFJJd0Fs8Ge3Ui5Oa2Ke7Mq9",
       "sk-proj-Zq8Xv3Lm9Kp2Wn7Rt4Yb6Hc1T3BlbkFJJd0Fs8Ge3Ui5Oa2Ke7Mq9"},
      {"AI service key", "ANTHROPIC_API_KEY=sk-ant-api03-" + std::string(93, 'x').replace(0, 20, "Zq8Xv3Lm9Kp2Wn7Rt4Yb") + "AA",
       "sk-ant-api03-" + std::string(93, 'x').replace(0, 20, "Zq8Xv3Lm9Kp2Wn7Rt4Yb") + "AA"},
      {"generic api key", "api_key: \"q8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs\"", "q8Zx3Vm9Lk2Pw7Rn4Tb6Yc1Jd0Fs"},
      {"home directory", "cd /home/jdoe/projects/app", "jdoe"},
  };
}

TEST(CorpusTest, FakeCredentialsOfCommonFormatsAreFoundInFull) {
  int found = 0;
  std::vector<Credential> corpus = FakeCredentials();
  for (const Credential& c : corpus) {
    size_t at = c.line.find(c.secret);
    ASSERT_NE(at, std::string::npos) << c.kind;
    std::vector<VadorAvazaFinding> findings = ScanText(c.line);
    if (Covered(findings, at, at + c.secret.size())) {
      ++found;
    } else {
      ADD_FAILURE() << c.kind << " not masked in full: " << c.line;
    }
  }
  std::cout << "fake credentials found in full: " << found << " of " << corpus.size() << "\n";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CorpusTest, OrdinaryTextYieldsFewFindings) {
  // This project's own code and documents (not the scanner's rule data or
  // tests, which hold fake credentials on purpose), plus logs and prose.
  std::string text;
  const fs::path root = SCRIVETTE_SOURCE_DIR;
  for (const char* dir : {"src/terminal", "src/svg", "src/common", "src/theme"}) {
    for (const auto& entry : fs::directory_iterator(root / dir)) {
      if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h") text += ReadAll(entry.path());
    }
  }
  text += ReadAll(root / "README.md");
  std::mt19937 rng(5);
  const char* words[] = {"the", "server", "started", "request", "took", "ms", "file", "written", "to",
                         "cache", "entry", "expired", "retrying", "connection", "closed", "by", "peer"};
  for (int i = 0; i < 4000; ++i) {
    text += "2025-03-04 05:06:" + std::to_string(10 + i % 50) + " INFO worker-" + std::to_string(i % 8) + ": ";
    for (int w = 0; w < 10; ++w) text += std::string(words[rng() % 17]) + " ";
    text += "\n";
  }
  std::vector<VadorAvazaFinding> findings = ScanText(text);
  double per_mib = findings.size() * (1024.0 * 1024.0) / static_cast<double>(text.size());
  std::cout << "ordinary text: " << text.size() << " bytes, " << findings.size() << " findings ("
            << per_mib << " per MiB)\n";
  // Few: far fewer than one per kilobyte.
  EXPECT_LT(per_mib, 100.0);
  // No rule ran out of budget on it.
  for (const auto& f : findings) EXPECT_FALSE(f.start == 0 && f.end == text.size()) << f.rule_id;
}

// Text built to make backtracking rules work hard: every anchor, then long
// runs of the characters the rules' values are made of, without the
// terminators they wait for.
std::string AdversarialText(size_t target) {
  std::string text;
  std::mt19937 rng(11);
  const std::string runs[] = {
      std::string(3000, 'a'),
      std::string(2000, '='),
      "\"" + std::string(2000, 'x'),
      std::string(1500, '/'),
      "'" + std::string(1500, '\\'),
      std::string(1000, ' ') + "x",
      "eyJ" + std::string(2000, 'A') + ".",
      "@" + std::string(1000, '.') + "<",
  };
  std::vector<std::string> anchors;
  for (const secrets::AnchorRow& row : secrets::kAnchorRows) anchors.emplace_back(row.text, row.length);
  while (text.size() < target) {
    const std::string& anchor = anchors[rng() % anchors.size()];
    text += anchor;
    text += rng() % 2 ? "=" : ": ";
    text += runs[rng() % 8].substr(0, 200 + rng() % 1500);
    text += rng() % 3 ? " " : "";
  }
  // Every anchor at least once, so that every marked rule runs.
  for (const std::string& anchor : anchors) text += anchor + " ";
  return text.substr(0, target + 8000);
}

TEST(CorpusTest, NoRuleRunsOutOfBudgetOnAnAdversarialText) {
  std::string text = AdversarialText(100000);
  for (VadorAvazaScanMode mode : {VadorAvazaScanMode::kNormal, VadorAvazaScanMode::kEarly}) {
    std::vector<VadorAvazaFinding> findings;
    VadorAvaza::Scan(text, &findings, mode);
    for (const auto& f : findings) {
      EXPECT_FALSE(f.start == 0 && f.end == text.size()) << f.rule_id << " ran out of its budget";
    }
  }
  // The whole patterns too, searched over the whole text as the rules
  // describe them.
  for (int n = 0; n < secrets::kExpressionCount; ++n) {
    const secrets::ExpressionRow& row = secrets::kExpressionRows[n];
    for (bool early : {false, true}) {
      if (early && !row.pcre2_early) continue;
      const secrets::RuleExpression* e = secrets::kRuleRows[row.rule].kind == secrets::RuleKind::kLinear
                                             ? secrets::Re2FormOf(row.rule, early)
                                             : secrets::Pcre2FormOf(row.rule, early);
      ASSERT_NE(e, nullptr);
      std::vector<std::pair<size_t, size_t>> matches;
      EXPECT_TRUE(secrets::Enumerate(*e, text, &matches))
          << "rule " << row.rule << (early ? " (early)" : "") << " ran out of its budget";
    }
  }
}

}  // namespace
}  // namespace scrivette
