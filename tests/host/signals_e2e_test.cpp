// Ctrl+C and termination requests against the built program: the first
// signal ends the recording and lets the partial output finish however long
// that takes; a second one ends the process at once, leaving no tool running
// and no temporary file behind.
//
// A stand-in ffmpeg on PATH waits before it becomes the real one whenever it
// is asked to encode, so the partial road reliably outlasts the two seconds
// a cancelled command used to be given, and the second signal reliably
// arrives while the encoder runs. It records its pid for the checks.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "platform/process.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Running, that is: existing and not a zombie waiting for its new parent.
bool Alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

class SignalsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built";
    auto real = platform::FindExecutable("ffmpeg");
    if (!real) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = fs::temp_directory_path() / ("signals-e2e-" + NewHexId());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    std::ofstream(dir_ / "bin" / "ffmpeg")
        << "#!/bin/sh\n"
        << "case \"$*\" in *pipe:0*|*frame-%04d*) echo $$ > '" << (dir_ / "ffmpeg.pid").string()
        << "'; sleep 2.5;; esac\n"
        << "exec '" << *real << "' \"$@\"\n";
    fs::permissions(dir_ / "bin" / "ffmpeg", fs::perms::owner_all);
  }
  void TearDown() override {
    if (Alive(EncoderPid())) kill(EncoderPid(), SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  pid_t EncoderPid() const {
    pid_t pid = 0;
    std::ifstream(dir_ / "ffmpeg.pid") >> pid;
    return pid;
  }

  std::unique_ptr<platform::Process> Start(std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = std::move(args);
    options.working_directory = dir_.string();
    const char* path = getenv("PATH");
    options.env_overrides["PATH"] = (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    options.env_overrides["TMPDIR"] = (dir_ / "tmp").string();
    return platform::Process::Start(options);
  }

  // Waits until `ready` holds (or the program ended, or a minute passed).
  static bool WaitFor(platform::Process& process, const std::function<bool()>& ready) {
    auto deadline = Clock::now() + 60s;
    while (!ready() && !process.HasExited() && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return ready();
  }

  // Files the run left under names only temporary files carry.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "tmp")) {
      found.push_back(entry.path().string());
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      // Files written beside their target take a short ".scv-" name until done.
      if (name.starts_with(".scv-")) found.push_back(entry.path().string());
    }
    return found;
  }

  // ffprobe's count of the video frames in `path`; -1 when it is no video.
  static int VideoFrames(const fs::path& path) {
    platform::ProcessOptions probe;
    probe.file = "ffprobe";
    probe.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=nb_read_frames", "-of", "csv=p=0", path.string()};
    auto result = platform::RunProcess(probe, {}, {}, 60s);
    if (result.exit_code != 0) return -1;
    try {
      return std::stoi(result.stdout_text);
    } catch (...) {
      return -1;
    }
  }

  fs::path dir_;
};

// A command that prints a numbered line ten times a second for ten seconds.
const std::string kTicker = "for i in $(seq 100); do echo line $i; sleep 0.1; done";

TEST_F(SignalsE2E, FirstSignalFinishesThePartialVideoHoweverLongItTakes) {
  struct Case {
    int signal_number;
    bool json;
  };
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(c.signal_number);
    std::string out = (dir_ / ("partial-" + std::to_string(c.signal_number) + ".mp4")).string();
    std::string log = (dir_ / "run.log").string();
    std::vector<std::string> args = {"capture", "--verbose", log, "-o", out};
    if (c.json) args.insert(args.begin() + 1, "--json");
    args.insert(args.end(), {"--", kTicker});
    auto process = Start(args);
    ASSERT_TRUE(WaitFor(*process, [&] { return ReadAll(log).find("line 8") != std::string::npos; }));
    kill(process->Pid(), c.signal_number);
    auto signalled = Clock::now();
    int code = process->Wait();
    auto after = Clock::now() - signalled;
    std::string err = process->StderrText();
    EXPECT_EQ(code, 0) << err;
    // The stand-in encoder alone waits two and a half seconds.
    EXPECT_GE(after, 2500ms);
    EXPECT_NE(err.find("Recording stopped; writing what was captured"), std::string::npos) << err;
    EXPECT_NE(err.find("Encoding video frames..."), std::string::npos) << err;
    EXPECT_NE(err.find("Generated (partial): " + out), std::string::npos) << err;
    EXPECT_GT(VideoFrames(out), 5);
    if (c.json) {
      nlohmann::json doc = nlohmann::json::parse(process->StdoutText());
      EXPECT_EQ(doc["status"], "partial");
      EXPECT_NE(doc["screen"]["text"].get<std::string>().find("line 8"), std::string::npos);
    }
    EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
    fs::remove(log);
  }
}

TEST_F(SignalsE2E, SecondSignalEndsAtOnceLeavingNoToolAndNoTemporaryFile) {
  struct Case {
    int signal_number;
    int exit_code;
    std::string out;
    std::string command;
    // What shows that the partial road is under way.
    std::function<bool()> finishing;
    // The keyboard input kept for embedding in a picture lives in a
    // temporary file too.
    bool embed_replay = false;
  };
  const std::vector<Case> cases = {
      // The encoder runs when the second signal comes.
      {SIGINT, 130, "long.mp4", kTicker, [this] { return Alive(EncoderPid()); }},
      // Half of a large picture is written under a temporary name.
      {SIGTERM, 143, "y.svg", "yes",
       [this] {
         for (const auto& entry : fs::directory_iterator(dir_)) {
           if (entry.path().filename().string().starts_with(".scv-")) return true;
         }
         return false;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string log = (dir_ / "run.log").string();
    std::vector<std::string> args = {"capture", "--json", "--verbose", log, "-o",
                                     (dir_ / c.out).string(), "--", c.command};
    if (c.embed_replay) args.insert(args.begin() + 1, "--embed-replay");
    auto process = Start(args);
    ASSERT_TRUE(WaitFor(*process, [&] { return ReadAll(log).find("Captured") != std::string::npos; }));
    std::this_thread::sleep_for(500ms);
    kill(process->Pid(), c.signal_number);
    ASSERT_TRUE(WaitFor(*process, c.finishing)) << process->StderrText();
    pid_t encoder = EncoderPid();
    if (c.embed_replay) {
      EXPECT_FALSE(fs::is_empty(dir_ / "tmp"));
    }
    kill(process->Pid(), c.signal_number);
    auto signalled = Clock::now();
    int code = process->Wait();
    EXPECT_LT(Clock::now() - signalled, 2s);
    EXPECT_EQ(code, c.exit_code) << process->StderrText();
    EXPECT_TRUE(process->StdoutText().empty()) << process->StdoutText();
    if (encoder > 0) {
      for (int i = 0; i < 100 && Alive(encoder); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(Alive(encoder)) << "ffmpeg " << encoder << " outlived the program";
    }
    std::vector<std::string> leftovers = Leftovers();
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();
    fs::remove(log);
    fs::remove(dir_ / "ffmpeg.pid");
  }
}

}  // namespace
}  // namespace scrivette
