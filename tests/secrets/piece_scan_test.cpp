#include "secrets/piece_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/vador_avaza_scanner.h"

namespace scrivette::secrets {
namespace {

// The runs of bytes of a text of `size` bytes inside some finding, as
// "start-end" words.
std::string Covered(size_t size, const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::vector<bool> covered(size, false);
  for (auto [start, end] : ranges) {
    for (size_t i = start; i < end && i < size; ++i) covered[i] = true;
  }
  std::string runs;
  for (size_t i = 0; i < size; ++i) {
    if (!covered[i] || (i > 0 && covered[i - 1])) continue;
    size_t end = i;
    while (end < size && covered[end]) ++end;
    runs += std::to_string(i) + "-" + std::to_string(end) + " ";
  }
  return runs;
}

std::string WholeScan(const std::string& text) {
  std::vector<VadorAvazaFinding> findings;
  BuiltInVadorAvazaScanner().Scan(text, findings, VadorAvazaScanMode::kNormal);
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const auto& f : findings) ranges.emplace_back(f.start, f.end);
  return Covered(text.size(), ranges);
}

// Scans `text` cut into units of `width` bytes.
std::string PieceScan(const std::string& text, size_t width, const PieceScanLimits& limits,
                            size_t* pieces_taken) {
  const size_t count = (text.size() + width - 1) / width;
  std::vector<std::pair<size_t, size_t>> ranges;
  *pieces_taken = 0;
  ScanInPieces(
      BuiltInVadorAvazaScanner(), VadorAvazaScanMode::kNormal, count,
      [&](size_t index, std::string& out) { out.append(text, index * width, width); },
      [&](size_t first, size_t end, const std::string& piece,
          const std::vector<VadorAvazaFinding>& findings) {
        ++*pieces_taken;
        // The piece is the text of its units, exactly.
        EXPECT_EQ(piece, text.substr(first * width, (end - first) * width));
        for (const auto& f : findings) {
          ranges.emplace_back(first * width + f.start, first * width + f.end);
        }
      },
      limits);
  return Covered(text.size(), ranges);
}

std::string Filler(size_t size) {
  static const std::string kWords = "build step ok; copied 12 files to out/ and linked them\n";
  std::string filler;
  while (filler.size() < size) filler += kWords;
  filler.resize(size);
  return filler;
}

TEST(PieceScan, FindsWhatAWholeScanFindsWhereverPiecesMeet) {
  const std::string kKey =
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "MIIEpAIBAAKCAQEAsa50hcv/2/T8RdCTt79v5Jqnn4lKQQtbOV2J+F6rTurU7k2Z\n"
      "A/eHdZpRTv6rlbcTaFZKNBXV4WU8w1EF5B6cB2TPsZW+rziYL0NDDAR3gLeq+xNU\n"
      "Jk5PYvCmtf0312j0Y0ObHusmPwjAp52eEw5IZifo9o9HO305KNkO9+W5FhgXWXmg\n"
      "-----END RSA PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string secret;
    size_t width;
    PieceScanLimits limits;
  };
  const Case cases[] = {
      // A token far shorter than the context, rows wider than it.
      {"token", "TOKEN=ghp_OznscS7a9zilJK8Bofen6d0eWlqAdQunCE2D\n", 80, {256, 64}},
      // Rows narrower than the token: it is cut over several units.
      {"token over rows", " value: \"ghp_OznscS7a9zilJK8Bofen6d0eWlqAdQunCE2D\" ", 7, {128, 48}},
      // A block over many units, longer than half the overlap: a piece that
      // cuts it grows to hold it whole.
      {"key", kKey, 9, {256, 300}},
      // An id too long to be one, whose first part would be one where a
      // piece cuts it, next to a real token.
      {"overlong id", "id LTAIabcdefghij0123456789ABCDEFGHIJ TOKEN=ghp_OznscS7a9zilJK8Bofen6d0eWlqAdQunCE2D\n",
       5, {128, 64}},
      // A keyword and its value in two units.
      {"assignment", "ADAFRUIT_KEY=\"okiYxp4GHKUwy5cOZgESl8DDvMPdSjh8\"\n", 16, {200, 64}},
  };
  for (const Case& c : cases) {
    size_t any_found = 0;
    for (size_t at = 0; at < 1400; at += 13) {
      const std::string text = Filler(at) + c.secret + Filler(900);
      const std::string whole = WholeScan(text);
      ASSERT_FALSE(whole.empty()) << c.name;
      size_t pieces_taken = 0;
      const std::string pieced = PieceScan(text, c.width, c.limits, &pieces_taken);
      EXPECT_EQ(pieced, whole) << c.name << " at " << at;
      any_found += pieces_taken;
    }
    EXPECT_GT(any_found, 0u) << c.name;
  }
}

TEST(PieceScan, LongTextWithoutSecretsAndEmptyText) {
  size_t calls = 0;
  const std::string text = Filler(5000);
  bool found = ScanInPieces(
      BuiltInVadorAvazaScanner(), VadorAvazaScanMode::kNormal, text.size() / 10,
      [&](size_t index, std::string& out) { out.append(text, index * 10, 10); },
      [&](size_t, size_t, const std::string&, const std::vector<VadorAvazaFinding>&) { ++calls; },
      {256, 64});
  EXPECT_FALSE(found);
  EXPECT_EQ(calls, 0u);
  EXPECT_FALSE(ScanInPieces(
      BuiltInVadorAvazaScanner(), VadorAvazaScanMode::kNormal, 0,
      [](size_t, std::string&) { ADD_FAILURE() << "no unit to append"; },
      [](size_t, size_t, const std::string&, const std::vector<VadorAvazaFinding>&) {}));
}

}  // namespace
}  // namespace scrivette::secrets
