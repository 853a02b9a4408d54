/*
 * Checks how a finished capture becomes one line of JSON, from the single pieces up to the whole.
 * Hand-filled results go through CaptureJsonToString first, which pins member order, escaping and
 * nulls. The helpers that cut text, sample frames, derive frame times and read the screen are
 * tested alone, some against a real directory or terminal emulator. CreateCaptureJsonResult comes
 * last, because it combines a replayed recording, the options and a frames directory into the
 * struct that the earlier tests write out.
 */
#include "host/capture_json.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/ids.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"
#include "support/temp_dir.h"

namespace scrivette::host {
namespace {

namespace fs = std::filesystem;

// Gives the shared helper its directory prefix, so a test can declare a TempDir without arguments.
struct TempDir : test::TempDir {
  TempDir() : test::TempDir("host-json-") {}
};

TEST(CaptureJson, CompactDocumentWithMembersInOrder) {
  CaptureJsonResult result;
  result.exit_code = 0;
  result.duration_ms = 1500;
  result.screen.width = 80;
  result.screen.height = 24;
  result.screen.text = "h\xC3\xA9 <&>\n'+`\"\\";
  result.artifact = CaptureJsonArtifact{"/tmp/t.svg", "svg"};
  // A fractional time keeps its full digits, and a zero is written without a decimal point.
  result.frames = {{416.6666666666667, "/tmp/f/frame-0005.svg"}, {0, "/tmp/f/frame-abc.svg"}};
  EXPECT_EQ(CaptureJsonToString(result),
            R"({"schemaVersion":1,"status":"completed","exitCode":0,"durationMs":1500,)"
            R"("screen":{"width":80,"height":24,)"
            R"("text":"h\u00E9 \u003C\u0026\u003E\n\u0027\u002B\u0060\u0022\\","truncated":false},)"
            R"("artifact":{"path":"/tmp/t.svg","format":"svg"},)"
            R"("frames":[{"timeMs":416.6666666666667,"path":"/tmp/f/frame-0005.svg"},)"
            R"({"timeMs":0,"path":"/tmp/f/frame-abc.svg"}]})");
}

TEST(CaptureJson, NullsAreWrittenAndOptionalScreenMembersOnlyWhenSet) {
  CaptureJsonResult result;
  result.status = "partial";
  EXPECT_EQ(CaptureJsonToString(result),
            R"({"schemaVersion":1,"status":"partial","exitCode":null,"durationMs":null,)"
            R"("screen":{"width":0,"height":0,"text":"","truncated":false},)"
            R"("artifact":null,"frames":[]})");

  CaptureJsonScreen screen;
  // An unset text is written as null, unlike the empty string above. Column 0 and the false flag
  // still appear, because a member is left out when it has no value, not when its value is zero.
  screen.text = std::nullopt;
  screen.cursor_row = 2;
  screen.cursor_column = 0;
  screen.cursor_visible = true;
  screen.is_alternate_screen = false;
  screen.scrollback_rows = 7;
  screen.scope = "viewport";
  std::string out;
  JsonWriter writer(out);
  WriteCaptureJsonScreen(writer, screen);
  EXPECT_EQ(out,
            R"({"width":0,"height":0,"text":null,"truncated":false,"cursorRow":2,)"
            R"("cursorColumn":0,"cursorVisible":true,"isAlternateScreen":false,)"
            R"("scrollbackRows":7,"scope":"viewport"})");
}

// The limit counts UTF-16 units, but kept_bytes counts UTF-8 bytes. Three é with a limit of 2 keep
// two characters, which is 4 bytes; "ab" plus the emoji is 2 + 2 = 4 units, so its 6 bytes pass
// uncut.
TEST(CutToUtf16Units, KeepsWholeCharactersAtTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    size_t kept_bytes;
    bool truncated;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const Case cases[] = {
      {std::string(200000, 'a'), kMaxScreenTextUnits, 200000, false},
      {std::string(200001, 'a'), kMaxScreenTextUnits, 200000, true},
      // The 200,000th unit would be the high half of the pair: keep 199,999.
      {std::string(199999, 'a') + emoji, kMaxScreenTextUnits, 199999, true},
      {"ab" + emoji, 4, 6, false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, 4, true},
  };
  for (const auto& c : cases) {
    CutText cut = CutToUtf16Units(c.text, c.limit);
    EXPECT_EQ(cut.text.size(), c.kept_bytes);
    EXPECT_EQ(cut.truncated, c.truncated);
  }
}

TEST(SampleFrameIndices, AtMostTwelveSpreadEvenly) {
  EXPECT_EQ(SampleFrameIndices(0), std::vector<size_t>{});
  std::vector<size_t> twelve = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(SampleFrameIndices(12), twelve);
  // Thirteen frames in twelve slots give a step of 12/11: slot 5 lands on 5.45 and rounds to 5,
  // slot 6 on 6.55 and rounds to 7, so index 6 is dropped. With 23 frames the step is exactly 2.
  EXPECT_EQ(SampleFrameIndices(13), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(SampleFrameIndices(23),
            (std::vector<size_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}));
  auto many = SampleFrameIndices(1000);
  ASSERT_EQ(many.size(), 12u);
  EXPECT_EQ(many.front(), 0u);
  EXPECT_EQ(many.back(), 999u);
  // Strictly rising indices also mean that no frame is picked twice.
  for (size_t i = 1; i < many.size(); ++i) EXPECT_LT(many[i - 1], many[i]);
}

TEST(CreateFrameReference, TimeComesFromTheFileName) {
  struct Case {
    const char* name;
    double fps;
    double time_ms;
  };
  // The time is the number in the name times 1000 divided by the frame rate, so frame 5 at 12
  // frames per second is about 416.67 ms. Five digits work as well as four, and a name without
  // digits or with another prefix gets time 0.
  const Case cases[] = {
      {"frame-0005.svg", 12, 5 * 1000.0 / 12}, {"frame-abc.svg", 12, 0},
      {"frame-10000.svg", 10, 1000000},        {"frame-.svg", 12, 0},
      {"other-0003.svg", 12, 0},               {"frame-0003.svg", 5.5, 3 * 1000.0 / 5.5},
  };
  for (const auto& c : cases) {
    auto frame = CreateFrameReference(std::string("/x/") + c.name, c.fps);
    EXPECT_DOUBLE_EQ(frame.time_ms, c.time_ms) << c.name;
    EXPECT_EQ(frame.path, std::string("/x/") + c.name);
  }
  // A relative path is resolved against the working directory, and "dir/.." cancels out.
  auto relative = CreateFrameReference("dir/../frame-0001.svg", 1);
  EXPECT_EQ(relative.path, (fs::current_path() / "frame-0001.svg").string());
}

TEST(ListFrames, OnlyFrameFilesDirectlyInsideSortedAndSampled) {
  TempDir dir;
  for (int i = 0; i < 13; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d.svg", i);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ListFrames looks at the directory.
    std::ofstream(dir.path() / name) << "<svg/>";
  }
  std::ofstream(dir.path() / "notes.txt") << "x";
  std::ofstream(dir.path() / "frame-0001.png") << "x";
  // This directory has a matching name but is not a file. The nested frame-0099.svg below would
  // show up if the listing went into subdirectories.
  fs::create_directories(dir.path() / "frame-sub.svg");
  fs::create_directories(dir.path() / "nested");
  std::ofstream(dir.path() / "nested" / "frame-0099.svg") << "x";

  auto frames = ListFrames(dir.path().string(), 12);
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(fs::path(frames[5].path).filename(), "frame-0005.svg");
  EXPECT_EQ(fs::path(frames[6].path).filename(), "frame-0007.svg");
  EXPECT_EQ(fs::path(frames[11].path).filename(), "frame-0012.svg");
  // Frame 12 at 12 frames per second is 12 * 1000 / 12 = 1000 ms.
  EXPECT_DOUBLE_EQ(frames[11].time_ms, 1000);

  // A missing directory is an error, not an empty list.
  EXPECT_THROW(ListFrames((dir.path() / "missing").string(), 12), fs::filesystem_error);
}

TEST(WriteCaptureJson, OneAsciiLineOnTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CaptureJsonResult result;
  result.screen.text = "\xE2\x94\x8C\xF0\x9F\x98\x80";  // ┌ and an emoji
  WriteCaptureJson(result, {}, fds[1]);
  // The loop below ends when read returns 0, which needs the write end closed; with it open, read
  // would block once the pipe is empty.
  close(fds[1]);
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
  close(fds[0]);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);
  // The loop variable is unsigned because plain char may be signed, and a byte such as 0xE2 would
  // then be negative and pass the check.
  for (unsigned char c : bytes) EXPECT_LT(c, 0x80);
  // The emoji lies beyond the 16-bit range and is written as a surrogate pair, while the box
  // character needs one escape.
  EXPECT_NE(bytes.find(R"("text":"\u250C\uD83D\uDE00")"), std::string::npos) << bytes;

  // The token is stopped before the call starts, and the call must then throw instead of returning
  // normally.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(WriteCaptureJson(result, stopped.get_token(), fds[1]), OperationCanceled);
}

// The screen text through the real emulator.
std::string TextOf(int width, int height, std::string_view output) {
  TerminalEmulator emulator(width, height, Theme::Dark());
  emulator.Parser().Process(output);
  return ScreenText(emulator.Buffer());
}

TEST(ScreenText, RowsFromTheTopThroughTheLastWithText) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  // A wide character fills two cells and the second reads as a space, hence the space after each
  // one here. Blank rows before or between text are kept, while those after the last text are
  // dropped.
  const Case cases[] = {
      {"empty", "", ""},
      {"only blanks", "   \r\n  ", ""},
      {"third row only", "\r\n\r\nthird", "\n\nthird"},
      {"trailing spaces trimmed, leading kept", "  a  \r\nb", "  a\nb"},
      {"inner empty rows stay", "a\r\n\r\nb\r\n\r\n", "a\n\nb"},
      {"wide characters", "\xE4\xB8\xAD\xE6\x96\x87x", "\xE4\xB8\xAD \xE6\x96\x87 x"},
      {"colours do not reach the text", "\x1b[31mred\x1b[0m", "red"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(10, 5, c.output), c.expected) << c.name;
}

TEST(CreateCaptureJsonResult, ReplaysEveryEventAndFillsTheRoot) {
  RecordingSession recording(20, 4);
  recording.AddEvent(0.1, "h\xC3\xA9 ");
  recording.AddEvent(0.2, "<&>\r\n");
  recording.events.push_back({0.3, "i", "typed input"});
  recording.events.push_back({0.35, "m", "marker text"});
  recording.exit_code = 3;
  // Seconds here, milliseconds in the result: 0.25 becomes 250.
  recording.duration_seconds = 0.25;

  AppOptions options;
  options.output_path = "out/shot.svg";
  SvgRenderOptions render;
  auto result = CreateCaptureJsonResult(options, recording, render, true, std::nullopt, 12, "svg");
  EXPECT_EQ(result.status, "partial");
  EXPECT_EQ(result.exit_code, 3);
  ASSERT_TRUE(result.duration_ms);
  EXPECT_DOUBLE_EQ(*result.duration_ms, 250);
  EXPECT_EQ(result.screen.width, 20);
  EXPECT_EQ(result.screen.height, 4);
  // Only output events reach the screen.
  EXPECT_EQ(result.screen.text, "h\xC3\xA9 <&>");
  ASSERT_TRUE(result.artifact);
  EXPECT_EQ(result.artifact->path, (fs::current_path() / "out" / "shot.svg").string());
  EXPECT_EQ(result.artifact->format, "svg");
  EXPECT_TRUE(result.frames.empty());

  RecordingSession from_file(10, 2);
  // A format of blanks yields no artifact, although options still holds an output path. The
  // session has neither exit code nor duration, and both stay unset instead of turning into 0.
  auto plain = CreateCaptureJsonResult(options, from_file, render, false, std::nullopt, 12, "  ");
  EXPECT_EQ(plain.status, "completed");
  EXPECT_EQ(plain.exit_code, std::nullopt);
  EXPECT_EQ(plain.duration_ms, std::nullopt);
  EXPECT_EQ(plain.screen.text, "");
  EXPECT_FALSE(plain.artifact);
  EXPECT_NE(CaptureJsonToString(plain).find(R"("exitCode":null,"durationMs":null)"),
            std::string::npos);
}

TEST(CreateCaptureJsonResult, MissingFramesDirectoryFails) {
  RecordingSession recording(10, 2);
  AppOptions options;
  EXPECT_ANY_THROW(CreateCaptureJsonResult(options, recording, SvgRenderOptions{}, false,
                                           std::string("/nonexistent/frames-dir"), 12, "mp4"));
}

}  // namespace
}  // namespace scrivette::host
