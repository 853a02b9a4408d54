// The built program masks what the secret scanner finds in everything a
// capture writes: the still and the animated picture, the command header,
// the embedded cast and logs, the JSON document and the verbose log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";
const std::string kPassword = "hunter2hunter2";
const std::string kPrintPassword = "printf 'password = \"hunter2hunter2\"\\n'";
// A made-up token in the public format of a code host's personal tokens.
const std::string kToken = "ghp_R8mZq2Lx7Wc4Nd1Vb6Ht3Jk9Fs0Gy5Pa2Ue8";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text and every base64 block in it, decoded: embedded casts and logs
// are base64 inside the SVG metadata.
std::string WithDecodedBlocks(const std::string& text) {
  std::string all = text;
  static const std::regex block("[A-Za-z0-9+/]{40,}={0,2}");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it) {
    if (auto decoded = base64::Decode(it->str())) all += "\n" + *decoded;
  }
  return all;
}

class MaskingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built"; }

  platform::ProcessResult Run(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = args;
    options.working_directory = dir_.path().string();
    return platform::RunProcess(options, {}, {}, 120s);
  }

  std::string File(const std::string& name) { return ReadAll(dir_.path() / name); }

  test::TempDir dir_;
};

TEST_F(MaskingE2ETest, AStillOfAPasswordAssignmentHasAMaskAndNoPassword) {
  platform::ProcessResult r = Run({"-o", "m.svg", "--", "printf", "password = \"hunter2hunter2\"\\n"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::string svg = File("m.svg");
  EXPECT_NE(svg.find("class=\"kx-auto-mask\""), std::string::npos);
  EXPECT_EQ(svg.find(kPassword), std::string::npos);
  EXPECT_NE(svg.find("password = "), std::string::npos) << "the keyword stays readable";
}

TEST_F(MaskingE2ETest, HeaderEmbeddedTextsJsonAndLogCarryNoSecret) {
  platform::ProcessResult r = Run({"capture", "--json", "-c", "--embed-logs", "--embed-cast",
                                   "--verbose", "v.log", "-o", "m.svg", "--", "sh", "-c", kPrintPassword});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::string svg = File("m.svg");
  EXPECT_NE(svg.find("class=\"kx-auto-mask\""), std::string::npos);
  EXPECT_NE(svg.find("<metadata"), std::string::npos) << "the cast and the logs are embedded";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"svg", WithDecodedBlocks(svg)},
           {"json", r.stdout_text},
           {"stderr", r.stderr_text},
           {"verbose log", File("v.log")}}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << name;
  }
  EXPECT_NE(File("v.log").find("**************"), std::string::npos) << "the log masks, not drops";
}

TEST_F(MaskingE2ETest, AnAnimationOfATokenTypedOneCharacterAtATimeNeverShowsIt) {
  // The token appears character by character, as when it is typed.
  std::string script = "for c in $(echo " + kToken + " | sed 's/./& /g'); do printf %s \"$c\"; sleep 0.01; done; echo";
  platform::ProcessResult r = Run({"-v", "-o", "typed.svg", "--", "sh", "-c", script});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::string svg = File("typed.svg");
  EXPECT_NE(svg.find("<animate"), std::string::npos) << "an animated picture";
  EXPECT_NE(svg.find("class=\"kx-auto-mask\""), std::string::npos);
  EXPECT_EQ(WithDecodedBlocks(svg).find(kToken), std::string::npos);
}

TEST_F(MaskingE2ETest, WithoutAutomaticMasksTheSecretIsDrawn) {
  // The control for the tests above: the scanner, not the capture, hides it.
  platform::ProcessResult r =
      Run({"--mask-auto", "false", "-o", "m.svg", "--", "printf", "password = \"hunter2hunter2\"\\n"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::string svg = File("m.svg");
  EXPECT_EQ(svg.find("kx-auto-mask\""), std::string::npos);
  EXPECT_NE(svg.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace scrivette
