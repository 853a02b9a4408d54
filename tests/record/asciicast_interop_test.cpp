// Interoperability with an independent asciicast v2 recorder and player:
// skipped when the asciinema command is not installed.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "platform/process.h"
#include "platform/pty.h"
#include "record/asciicast.h"
#include "record/pty_recorder.h"

namespace scrivette::record {
namespace {

namespace fs = std::filesystem;

// Exchanges recordings with the asciinema command in both directions. The fixture finds the
// command and makes a scratch directory, and RunOnTerminal runs a shell command on a
// pseudo-terminal and returns the bytes it printed. One test reads a cast that asciinema recorded;
// the other two write a cast and compare what asciinema prints with the joined output events.
class AsciicastInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asciinema_ = platform::FindExecutable("asciinema");
    // Skipping leaves SetUp here, so the directory name stays empty; TearDown still runs and tests
    // for that.
    if (!asciinema_) GTEST_SKIP() << "asciinema is not installed";
    // The process id keeps test processes running side by side apart, and the removal below clears
    // what an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("scrivette-interop-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs a command on a pseudo-terminal (the player insists on a terminal)
  // switched to raw mode, so its output arrives byte for byte.
  std::string RunOnTerminal(const std::string& command) {
    platform::PtySpawnOptions options;
    options.application = "/bin/sh";
    // Raw mode has to be set before the command starts, or the terminal would turn each \n into
    // \r\n.
    options.arguments = {"-c", "stty raw -echo; " + command};
    options.environment = {{"PATH", "/usr/bin:/bin"},
                           {"HOME", dir_.string()},
                           {"LANG", "C.UTF-8"},
                           {"ASCIINEMA_CONFIG_HOME", (dir_ / "config").string()}};
    auto pty = platform::PtyProcess::Spawn(options);
    std::string out;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto result = pty->Read(buffer, sizeof buffer, 500);
      // A timeout only means that nothing has arrived yet, so reading goes on until the deadline;
      // any other status ends the loop.
      if (result.status == platform::PtyProcess::ReadStatus::kData) {
        out.append(buffer, result.bytes);
      } else if (result.status != platform::PtyProcess::ReadStatus::kTimeout) {
        break;
      }
    }
    // The wait comes after the output is drained, since a child blocked on a full terminal could
    // not exit.
    EXPECT_TRUE(pty->WaitForExit(5000));
    EXPECT_EQ(pty->ExitCode(), 0) << out;
    return out;
  }

  std::optional<std::string> asciinema_;
  fs::path dir_;
};

TEST_F(AsciicastInteropTest, ReadsACastWrittenByAnotherRecorder) {
  fs::path cast = dir_ / "rec.cast";
  RunOnTerminal(*asciinema_ + " rec -q --overwrite -c \"printf 'h\\303\\251llo\\033[31m red\\n'; echo done\" " +
                cast.string());
  auto recording = AsciicastReader::ReadFromFile(cast.string());
  EXPECT_EQ(recording->header.version, 2);
  EXPECT_GT(recording->header.width, 0);
  EXPECT_GT(recording->header.timestamp, 0);
  std::string output;
  double last_time = 0;
  for (const AsciicastEventView event : recording->events) {
    EXPECT_EQ(event.type, "o");
    EXPECT_GE(event.time, last_time);
    last_time = event.time;
    output += event.data;
  }
  // The events are joined first because a recorder may split the output at any byte.
  EXPECT_NE(output.find("h\xC3\xA9llo\x1b[31m red"), std::string::npos) << output;
  EXPECT_NE(output.find("done"), std::string::npos) << output;
}

TEST_F(AsciicastInteropTest, AnotherPlayerPrintsOurOutputEventsByteForByte) {
  RecordingSession recording(80, 24);
  recording.AddEvent(0.01, "plain \x1b[1;32mgreen\x1b[0m\r\n");
  // Mixes UTF-8 sequences of two, three and four bytes with a quote and a backslash, which JSON
  // must escape.
  recording.AddEvent(0.02, "caf\xC3\xA9 \xE2\x94\x80\xE2\x94\x80 \xF0\x9F\x98\x80 <&'+`\">\\\r\n");
  recording.events.push_back({0.03, "i", "typed input is not output"});
  recording.AddEvent(0.04, "\t\x07tab and bell\r\n");
  fs::path cast = dir_ / "ours.cast";
  AsciicastWriter::WriteToFile(cast.string(), recording);
  std::string expected;
  for (const AsciicastEventView event : recording.events) {
    if (event.type == "o") expected += event.data;
  }
  EXPECT_EQ(RunOnTerminal(*asciinema_ + " cat " + cast.string()), expected);
}

TEST_F(AsciicastInteropTest, AnotherPlayerPrintsARecordedCommandByteForByte) {
  RecordOptions options;
  // The numbers alone come to 16,893 bytes with \r\n line ends, so reading them back takes several
  // 4096-byte reads.
  options.command = "printf '\\033[1;34mblue\\033[0m caf\\303\\251\\n'; seq 1 3000; printf '\\342\\224\\200 end\\n'";
  options.width = 80;
  options.height = 24;
  auto recording = PtyRecorder::Record(options);
  fs::path cast = dir_ / "recorded.cast";
  AsciicastWriter::WriteToFile(cast.string(), *recording);
  std::string expected;
  for (const AsciicastEventView event : recording->events) expected += event.data;
  // The recording terminal turned \n into \r\n. Checking this first also keeps two empty strings
  // from passing as equal below.
  ASSERT_NE(expected.find("\x1b[1;34mblue\x1b[0m caf\xC3\xA9\r\n"), std::string::npos) << expected;
  EXPECT_EQ(RunOnTerminal(*asciinema_ + " cat " + cast.string()), expected);
}

}  // namespace
}  // namespace scrivette::record
