#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "convert/app_paths.h"
#include "convert/svg_converter.h"
#include "convert_test_support.h"

namespace scrivette::convert {
namespace {

using testing::ConvertTest;
using testing::WriteText;
namespace fs = std::filesystem;

constexpr const char* kLibx264Line = " V....D libx264              libx264 H.264 / AVC";
constexpr const char* kMpeg4Line = " V....D mpeg4                MPEG-4 part 2";

class ToolDiscoveryTest : public ConvertTest {};

TEST_F(ToolDiscoveryTest, AssetDirectoryListOrderAndDuplicates) {
  const fs::path real_dir = root_ / "real";
  const fs::path link_dir = root_ / "links";
  fs::create_directories(real_dir);
  fs::create_directories(link_dir);
  WriteText(real_dir / "scrivette", "");
  fs::create_symlink(real_dir / "scrivette", link_dir / "middle");
  fs::create_symlink(link_dir / "middle", link_dir / "scrivette");

  // A chain of links adds the final target's directory after the link's.
  EXPECT_EQ(AppPaths::BuildAssetDirectoryList((link_dir / "scrivette").string(), link_dir.string()),
            (std::vector<std::string>{link_dir.string(), real_dir.string()}));
  // No link: the target adds nothing; a base directory that differs only by
  // a trailing separator is an entry of its own.
  EXPECT_EQ(
      AppPaths::BuildAssetDirectoryList((real_dir / "scrivette").string(), real_dir.string() + "/"),
      (std::vector<std::string>{real_dir.string(), real_dir.string() + "/"}));
  // Entries equal ignoring case are dropped.
  EXPECT_EQ(AppPaths::BuildAssetDirectoryList("/Opt/Tool/scrivette", "/opt/tool"),
            (std::vector<std::string>{"/Opt/Tool"}));
  // Unknown executable: only the base directory.
  EXPECT_EQ(AppPaths::BuildAssetDirectoryList("", "/base"), (std::vector<std::string>{"/base"}));
  // A link loop ends at the path itself.
  fs::create_symlink(link_dir / "loop-b", link_dir / "loop-a");
  fs::create_symlink(link_dir / "loop-a", link_dir / "loop-b");
  EXPECT_EQ(AppPaths::ResolveFinalLinkTarget((link_dir / "loop-a").string()),
            (link_dir / "loop-a").string());
}

TEST_F(ToolDiscoveryTest, RealAssetDirectoriesStartWithTheExecutableDirectory) {
  AppPaths::SetAssetDirectoriesForTesting(std::nullopt);
  const auto dirs = AppPaths::GetBundledAssetDirectories();
  ASSERT_FALSE(dirs.empty());
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(dirs.front(), fs::path(self).parent_path().string());
}

TEST_F(ToolDiscoveryTest, FindExecutableFollowsThePathRule) {
  const fs::path tool = WriteTool("mytool", "exit 0");
  const fs::path second = root_ / "second";
  fs::create_directories(second);
  // Empty entries are skipped; the first hit is returned as joined.
  testing::EnvScope path("PATH", "::" + second.string() + "::" + bin_.string() + ":");
  EXPECT_EQ(SvgConverter::FindExecutable("mytool"), tool.string());

  // A file in the current directory is never taken for a bare name.
  const fs::path cwd_dir = root_ / "cwd";
  fs::create_directories(cwd_dir);
  WriteText(cwd_dir / "cwdtool", "#!/bin/sh\n");
  fs::permissions(cwd_dir / "cwdtool", fs::perms::owner_all);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd_dir);
  EXPECT_EQ(SvgConverter::FindExecutable("cwdtool"), "");
  // With a separator it is a path, made absolute.
  EXPECT_EQ(SvgConverter::FindExecutable("./cwdtool"), (cwd_dir / "cwdtool").string());
  fs::current_path(old_cwd);

  // Not executable, or a directory: no match.
  WriteText(bin_ / "plainfile", "");
  fs::create_directories(bin_ / "adir");
  EXPECT_EQ(SvgConverter::FindExecutable("plainfile"), "");
  EXPECT_EQ(SvgConverter::FindExecutable("adir"), "");
  EXPECT_EQ(SvgConverter::FindExecutable((bin_ / "plainfile").string()), "");
  EXPECT_EQ(SvgConverter::FindExecutable(""), "");
}

TEST_F(ToolDiscoveryTest, FfmpegOverrideAndAssetDirectories) {
  const fs::path on_path = WriteFfmpeg(true, "");
  EXPECT_EQ(SvgConverter::FindFfmpegForDetection(), on_path.string());

  // An asset directory comes before PATH.
  const fs::path assets = root_ / "assets";
  fs::create_directories(assets);
  WriteText(assets / "ffmpeg", "#!/bin/sh\n");
  fs::permissions(assets / "ffmpeg", fs::perms::owner_all);
  AppPaths::SetAssetDirectoriesForTesting(std::vector<std::string>{assets.string()});
  EXPECT_EQ(SvgConverter::FindFfmpegForDetection(), (assets / "ffmpeg").string());

  // An existing override is returned exactly as stored (relative here).
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  SvgConverter::SetFfmpegPath("./bin/../bin/ffmpeg");
  EXPECT_EQ(SvgConverter::FindFfmpegForDetection(), "./bin/../bin/ffmpeg");
  fs::current_path(old_cwd);

  // A missing file, a bare name and the empty text fall back to the search.
  for (const char* override_path : {"/nonexistent/ffmpeg", "ffmpeg", ""}) {
    SvgConverter::SetFfmpegPath(override_path);
    EXPECT_EQ(SvgConverter::FindFfmpegForDetection(), (assets / "ffmpeg").string())
        << override_path;
  }
  // rsvg-convert ignores the override.
  SvgConverter::SetFfmpegPath((bin_ / "ffmpeg").string());
  EXPECT_EQ(SvgConverter::FindRsvgConvertExecutable(), "");
  const fs::path rsvg = WriteTool("rsvg-convert", "exit 0");
  EXPECT_EQ(SvgConverter::FindRsvgConvertExecutable(), rsvg.string());
}

TEST_F(ToolDiscoveryTest, ParseEncoderList) {
  struct Case {
    const char* name;
    std::string text;
    VideoCodecAvailability expected;
  };
  const std::vector<Case> cases = {
      {"both", std::string(kLibx264Line) + "\n" + kMpeg4Line + "\n", {true, true}},
      {"libx264 only", kLibx264Line, {true, false}},
      {"mpeg4 only", kMpeg4Line, {false, true}},
      {"prefix is not a match", " V....D libx264rgb           libx264 RGB", {false, false}},
      {"audio encoder line", " A....D mpeg4                not video", {false, false}},
      {"tabs and no leading blank", "V....D\tlibx264\tH.264", {true, false}},
      {"case matters", " V....D LIBX264 x", {false, false}},
      {"one word only", " V.....", {false, false}},
      {"header line", " V..... = Video\n ------", {false, false}},
      {"empty", "", {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvgConverter::ParseEncoderList(c.text), c.expected) << c.name;
  }
}

TEST_F(ToolDiscoveryTest, CodecChoiceProbesOncePerExecutable) {
  const fs::path ffmpeg = WriteFfmpeg(true, kLibx264Line);
  // Not an MP4: no codec and no probe.
  for (const char* output : {"out.webm", "out.gif", "out", "dir.mp4/out"}) {
    EXPECT_EQ(SvgConverter::SelectVideoCodec(output, ""), std::nullopt) << output;
  }
  EXPECT_TRUE(Calls("ffmpeg").empty());

  EXPECT_EQ(SvgConverter::SelectVideoCodec("movie.MP4", ""), "libx264");
  EXPECT_EQ(SvgConverter::SelectVideoCodec("other.mp4", ffmpeg.string()), "libx264");
  EXPECT_EQ(SvgConverter::GetMp4CodecForStatus(""), "h.264");
  const auto calls = Calls("ffmpeg");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-hide_banner", "-encoders"}));

  // Another executable gets a probe of its own; the first stays cached.
  const fs::path other_dir = root_ / "other";
  fs::create_directories(other_dir);
  fs::copy_file(ffmpeg, other_dir / "ffmpeg");
  EXPECT_EQ(SvgConverter::GetMp4CodecForStatus((other_dir / "ffmpeg").string()), "h.264");
  EXPECT_EQ(Calls("ffmpeg").size(), 2u);
  EXPECT_EQ(SvgConverter::GetMp4CodecForStatus(""), "h.264");
  EXPECT_EQ(Calls("ffmpeg").size(), 2u);
}

TEST_F(ToolDiscoveryTest, CodecChoiceWithoutUsableEncoder) {
  const std::string message =
      "No compatible video codec found. ffmpeg must have libx264 or mpeg4 encoder. Install "
      "ffmpeg with libx264 support for best compatibility.";
  // No ffmpeg at all.
  EXPECT_EQ(SvgConverter::GetMp4CodecForStatus(""), std::nullopt);
  try {
    SvgConverter::SelectVideoCodec("a.mp4", "");
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  // An ffmpeg with only mpeg4, then one with neither.
  WriteFfmpeg(true, kMpeg4Line);
  EXPECT_EQ(SvgConverter::SelectVideoCodec("a.mp4", ""), "mpeg4");
  EXPECT_EQ(SvgConverter::GetMp4CodecForStatus(""), "mpeg4");

  SvgConverter::ResetForTesting();
  WriteFfmpeg(true, " V....D libvpx  VP8");
  EXPECT_EQ(SvgConverter::GetMp4CodecForStatus(""), std::nullopt);
  EXPECT_THROW(SvgConverter::SelectVideoCodec("a.mp4", ""), InvalidOperationError);
  // An explicit path that cannot run probes as "neither".
  WriteText(root_ / "broken", "not executable");
  EXPECT_EQ(SvgConverter::DetectFfmpegVideoCodecs((root_ / "broken").string()),
            VideoCodecAvailability{});
}

TEST_F(ToolDiscoveryTest, SvgProbeDecidesAndCleansUp) {
  EXPECT_FALSE(SvgConverter::CheckFfmpegSvgSupport());  // No ffmpeg: nothing runs.

  WriteFfmpeg(true, "");
  EXPECT_TRUE(SvgConverter::CheckFfmpegSvgSupport());
  auto calls = Calls("ffmpeg");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 9u);
  EXPECT_EQ(calls[0][0], "-hide_banner");
  EXPECT_EQ(calls[0][1], "-i");
  EXPECT_EQ(fs::path(calls[0][2]).filename(), "probe.svg");
  EXPECT_EQ(fs::path(calls[0][2]).parent_path().parent_path(), tmp_);
  EXPECT_EQ(fs::path(calls[0][2]).parent_path().filename().string().rfind("scv-probe-", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 3, calls[0].end() - 1),
            (std::vector<std::string>{"-y", "-frames:v", "1", "-update", "1"}));
  EXPECT_EQ(fs::path(calls[0][8]).filename(), "probe.png");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "probe directory left behind";

  WriteFfmpeg(false, "");
  EXPECT_FALSE(SvgConverter::CheckFfmpegSvgSupport());
  // Exit code 0 without the PNG is no support either.
  WriteTool("ffmpeg", "exit 0");
  EXPECT_FALSE(SvgConverter::CheckFfmpegSvgSupport());
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ToolDiscoveryTest, SvgProbeKeepsItsDirectoryWhenAFileCannotGo) {
  // The fake makes the output a non-empty directory, which a plain file
  // removal cannot delete; the answer is unaffected.
  WriteTool("ffmpeg", "for last; do :; done\n/bin/mkdir \"$last\" && : > \"$last/x\"\nexit 0");
  EXPECT_TRUE(SvgConverter::CheckFfmpegSvgSupport());
  EXPECT_FALSE(fs::is_empty(tmp_));
}

TEST_F(ToolDiscoveryTest, SvgProbeDirectoryFailureIsKept) {
  WriteFfmpeg(true, "");
  testing::EnvScope tmpdir("TMPDIR", (root_ / "missing" / "deeper").string());
  EXPECT_THROW(SvgConverter::FfmpegSupportsSvg(), std::exception);
  // Kept: a later read fails the same way even with a usable directory.
  testing::EnvScope good("TMPDIR", tmp_.string());
  EXPECT_THROW(SvgConverter::FfmpegSupportsSvg(), std::exception);
  EXPECT_TRUE(Calls("ffmpeg").empty());
}

TEST_F(ToolDiscoveryTest, FactsAreEvaluatedOnce) {
  // The first reader sees "missing" and the answer stays after a tool and an
  // override appear.
  EXPECT_FALSE(SvgConverter::IsFfmpegAvailable());
  EXPECT_FALSE(SvgConverter::IsRsvgConvertAvailable());
  const fs::path ffmpeg = WriteFfmpeg(true, "");
  WriteTool("rsvg-convert", "exit 0");
  SvgConverter::SetFfmpegPath(ffmpeg.string());
  EXPECT_FALSE(SvgConverter::IsFfmpegAvailable());
  EXPECT_FALSE(SvgConverter::IsRsvgConvertAvailable());

  // Concurrent first readers of the SVG fact start ffmpeg once.
  WriteFfmpeg(true, "", "/bin/sleep 0.2");
  std::atomic<int> true_answers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] { true_answers += SvgConverter::FfmpegSupportsSvg() ? 1 : 0; });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(true_answers.load(), 4);
  EXPECT_EQ(Calls("ffmpeg").size(), 1u);
}

TEST_F(ToolDiscoveryTest, OverrideSeenByFactsEvaluatedLater) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  WriteText(elsewhere / "my-ffmpeg", "#!/bin/sh\nexit 0\n");
  fs::permissions(elsewhere / "my-ffmpeg", fs::perms::owner_all);
  SvgConverter::SetFfmpegPath((elsewhere / "my-ffmpeg").string());
  EXPECT_TRUE(SvgConverter::IsFfmpegAvailable());
  SvgConverter::SetFfmpegPath("");
  EXPECT_TRUE(SvgConverter::IsFfmpegAvailable());
}

}  // namespace
}  // namespace scrivette::convert
