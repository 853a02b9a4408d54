// The interactive recorder run in-process against a pseudo-terminal pair
// that stands in for the user's terminal: the test types into its master
// side and reads what the session shows there.
#include "record/interactive_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "record/asciicast.h"
#include "record/interactive_overlay.h"
#include "support/temp_dir.h"

namespace scrivette::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kF10 = "\x1b[21~";
constexpr const char* kF9 = "\x1b[20~";
constexpr const char* kF12 = "\x1b[24~";

// Turns the screen into one line per row with trailing blanks cut off. A search for "hello\n"
// therefore matches only a row that ends in hello, and an empty screen of 24 rows becomes 24 line
// feeds.
std::string ScreenText(const ScreenBuffer& screen) {
  std::string text;
  for (int row = 0; row < screen.Height(); ++row) {
    std::string line;
    for (int column = 0; column < screen.Width(); ++column) {
      line += screen.GetCell(row, column).Text();
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

// Compares the flag words and control characters one by one, since a memcmp over the whole struct
// could also compare padding bytes.
bool SameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The user's terminal: a pseudo-terminal pair whose slave side the session
// uses as its host terminal.
class FakeTerminal {
 public:
  // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the test process from
  // gaining the pair as its controlling terminal. Tests that drain the master themselves pass
  // false for start_reader, so that two readers don't compete for the bytes.
  explicit FakeTerminal(int columns = 80, int rows = 24, bool start_reader = true) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &size);
    if (start_reader) StartReader();
  }
  ~FakeTerminal() {
    // The reader has to be joined before the descriptors close, or it could poll a number that is
    // closed or already reused.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(slave_);
    close(master_);
  }

  // Drains the master for as long as the terminal lives. Without this the pseudo-terminal's buffer
  // would fill up and the session would block while writing.
  void StartReader() {
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        pollfd ready{master_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ again even when no output arrives, so the
        // destructor never waits long for the join.
        if (poll(&ready, 1, 20) <= 0) continue;
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
    });
  }

  // A terminal left in raw mode by whoever owns it, so that keys arrive one
  // by one (the session itself is no foreground job here and leaves the
  // settings alone).
  void MakeRaw() {
    termios settings{};
    tcgetattr(slave_, &settings);
    // Raw mode also turns off output processing, so a line feed written by the session reaches the
    // master as it is and not as CR LF.
    cfmakeraw(&settings);
    tcsetattr(slave_, TCSANOW, &settings);
  }

  // Returns void because ASSERT_EQ needs that. A failure leaves this helper but not the calling
  // test, whose next wait then times out.
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // Waits until the child's output, with the overlay's drawings taken out,
  // holds `needle`. The overlay is drawn after each chunk of output the
  // session reads, and a line's text and its line end can come in two chunks
  // (the terminal writes the CR LF it makes of a line feed on its own), so a
  // drawing can stand between them in the raw stream.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The text is rebuilt from the start on each wake-up, as a drawing may have been incomplete
    // the last time. For example "hel", a drawing, then "lo" reads as "hello".
    return changed_.wait_for(lock, timeout, [&] {
      std::string text;
      size_t at = 0;
      while (at < output_.size()) {
        size_t save = output_.find("\x1b" "7", at);
        if (save == std::string::npos) {
          text.append(output_, at, std::string::npos);
          break;
        }
        text.append(output_, at, save - at);
        size_t restore = output_.find("\x1b" "8", save);
        // The end of this drawing has not arrived yet, so nothing after its start can be counted
        // as the child's output.
        if (restore == std::string::npos) break;
        // Skips the two bytes of the restore sequence, ESC and 8.
        at = restore + 2;
      }
      return text.find(needle) != std::string::npos;
    });
  }

  // Waits until the output holds `needle` `count` times. Only the new part
  // of the output is searched each time, so a flood stays cheap to watch.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 5s, int count = 1) {
    // The search starts at the beginning of everything collected so far, so text from before the
    // call counts too. To wait for a label that has already been shown once, a caller must ask for
    // a count of 2.
    std::unique_lock<std::mutex> lock(mutex_);
    int found = 0;
    size_t searched = 0;
    return changed_.wait_for(lock, timeout, [&] {
      for (size_t at = output_.find(needle, searched); at != std::string::npos;
           at = output_.find(needle, at + 1)) {
        searched = at + 1;
        if (++found >= count) return true;
      }
      if (output_.size() >= needle.size()) {
        // The last bytes may be the start of a needle that is still arriving. With 100 bytes
        // collected and a needle of 5 the next search starts at 96, so the final 4 bytes are
        // looked at again. The max keeps the position from moving back before a match that was
        // already counted.
        searched = std::max(searched, output_.size() - needle.size() + 1);
      }
      return false;
    });
  }

  // Input and output share the slave, so the session sees a terminal on both sides.
  std::shared_ptr<HostTerminal> Host() { return std::make_shared<FdHostTerminal>(slave_, slave_); }
  int master() const { return master_; }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

// The steady clock plus a jump the test can add.
class OffsetClock : public InteractiveClock {
 public:
  // The offset is atomic because the test advances it while the session reads the clock on another
  // thread.
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load());
  }
  void Advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

 private:
  std::atomic<long long> offset_ms_{0};
};

// What the save callback received.
class SaveLog {
 public:
  // Stands in for the real save and may run while the test thread is reading the log. It keeps the
  // capture, then either throws or returns answer_, which the session shows as its notification.
  std::optional<std::string> Save(const InteractiveCapture& capture, IProgressReporter& progress) {
    // Counts the saves in progress, this one included. The sleep below keeps each save open for 30
    // ms, so two saves running side by side would lift the maximum to 2.
    int active = ++active_;
    max_active_ = std::max(max_active_.load(), active);
    if (report_progress_) progress.Report("Converting");
    std::this_thread::sleep_for(30ms);
    std::unique_lock<std::mutex> lock(mutex_);
    // The capture is stored before a failure is thrown, so WaitForCount counts failed saves as
    // well.
    captures_.push_back(capture);
    bool fail = fail_next_;
    fail_next_ = false;
    // Lowered before the throw, or a failed save would count as active for the rest of the test.
    --active_;
    changed_.notify_all();
    if (fail) throw IoError("disk full");
    return answer_;
  }
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return captures_.size() >= count; });
  }
  std::vector<InteractiveCapture> Captures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captures_;
  }
  void FailNext() { fail_next_ = true; }
  int MaxActive() const { return max_active_; }
  std::optional<std::string> answer_ = "Saved";
  bool report_progress_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InteractiveCapture> captures_;
  bool fail_next_ = false;
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
};

// The save callback holds a reference to the log, so the log has to outlive the session. In the
// fixture it does: the log is a member, while the session is a local of the test body.
InteractiveRecorderOptions BaseOptions(FakeTerminal& terminal, SaveLog& saves,
                                       std::vector<std::string> command) {
  InteractiveRecorderOptions options;
  options.width = 80;
  options.height = 24;
  options.screenshot_key = kF10;
  options.record_key = kF9;
  options.pause_key = kF12;
  options.command = std::move(command);
  options.recording_supported = true;
  options.screenshot_supported = true;
  options.use_host_console = true;
  options.hot_keys_enabled = true;
  options.host = terminal.Host();
  options.save_capture = [&saves](const InteractiveCapture& capture, IProgressReporter& progress,
                                  std::stop_token) { return saves.Save(capture, progress); };
  return options;
}

// The session on a thread of its own.
class RunningSession {
 public:
  explicit RunningSession(InteractiveRecorderOptions options) {
    // The lambda is mutable because Run takes the options by move out of the capture.
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      try {
        InteractiveRecorder::Run(std::move(options), stop_.get_token());
      } catch (...) {
        // An exception that left the thread function would end the whole process, so it is kept
        // for the test to look at.
        failure_ = std::current_exception();
      }
      // Set after failure_ has been written. Once WaitForEnd returns true, failure() can thus be
      // read without a lock.
      done_ = true;
    });
  }
  // Asks for a stop before joining, because a failed ASSERT leaves the test early with the shell
  // still waiting for input, and the join would then never return.
  ~RunningSession() {
    stop_.request_stop();
    thread_.join();
  }
  // True when the session ended on its own within `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout = 10s) {
    // Polls until a deadline and returns false when the session is still running then, which lets
    // the test fail with a message and not hang.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return done_;
  }
  void Cancel() { stop_.request_stop(); }
  std::exception_ptr failure() const { return failure_; }

 private:
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::exception_ptr failure_;
  std::thread thread_;
};

class InteractiveRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { terminal_.MakeRaw(); }
  FakeTerminal terminal_;
  SaveLog saves_;
};

// Walks through a whole session: a screenshot, a recording with a pause and a resume, then the
// shell's own exit. Each key is followed by a wait for its visible effect, so the next one can't
// overtake it.
TEST_F(InteractiveRecorderTest, HotKeysTakeScreenshotsAndRecordingsUntilTheShellExits) {
  termios before{};
  tcgetattr(terminal_.slave(), &before);
  RunningSession session(BaseOptions(terminal_, saves_, {"/bin/sh"}));
  // The quotes in the middle keep the echoed command line from matching: the shell echoes "echo
  // hel''lo" as typed, and only the command's own output contains "hello".
  terminal_.Type("echo hel''lo\r");
  ASSERT_TRUE(terminal_.WaitForOutput("hello\r\n")) << terminal_.Output();

  terminal_.Type(kF10);
  ASSERT_TRUE(saves_.WaitForCount(1));
  InteractiveCapture shot = saves_.Captures()[0];
  EXPECT_FALSE(shot.IsRecording());
  EXPECT_NE(ScreenText(*shot.Screen()).find("hello\n"), std::string::npos);
  ASSERT_TRUE(terminal_.WaitFor("  Saved  "));
  // This label comes before "Saved", so once that has been seen it must already be in the output.
  EXPECT_NE(terminal_.Output().find("  Saving...  "), std::string::npos);

  terminal_.Type(kF9);
  ASSERT_TRUE(terminal_.WaitFor("  Started  "));
  terminal_.Type("echo sec''ond\r");
  ASSERT_TRUE(terminal_.WaitForOutput("second\r\n"));
  // Once "Started" has gone, the recording indicator takes its place.
  ASSERT_TRUE(terminal_.WaitFor("\u25CF REC (F9:End, F12:Pause)"));
  terminal_.Type(kF12);
  ASSERT_TRUE(terminal_.WaitFor("\u25CF REC (F9:End, F12:Resume)"));
  terminal_.Type(kF12);
  // A count of 2 is needed because the indicator drawn before the pause is still in the collected
  // output and would satisfy a plain wait at once.
  ASSERT_TRUE(terminal_.WaitFor("\u25CF REC (F9:End, F12:Pause)", 5s, 2));
  terminal_.Type(kF9);
  ASSERT_TRUE(saves_.WaitForCount(2));
  InteractiveCapture recording = saves_.Captures()[1];
  ASSERT_TRUE(recording.IsRecording());
  const std::vector<TerminalFrame>& frames = recording.Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().time, 0);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].time, frames[i - 1].time);
  // The first frame dates from before the command was typed and the last from after its output.
  EXPECT_EQ(ScreenText(*frames.front().screen).find("second"), std::string::npos);
  EXPECT_NE(ScreenText(*frames.back().screen).find("second\n"), std::string::npos);
  // For a recording, Screen() is the screen of its first frame.
  EXPECT_EQ(recording.Screen(), frames.front().screen);

  // The keys themselves never reached the shell.
  EXPECT_EQ(terminal_.Output().find("[21~"), std::string::npos);
  // The search leaves out the Escape byte, since a terminal's echo can show it as ^[ and a search
  // for the full sequence would then miss a leaked key.
  EXPECT_EQ(terminal_.Output().find("[20~"), std::string::npos);

  terminal_.Type("exit\r");
  ASSERT_TRUE(session.WaitForEnd());
  EXPECT_EQ(session.failure(), nullptr);
  ASSERT_TRUE(terminal_.WaitFor("mode finished"));
  std::string output = terminal_.Output();
  // The clear sequence and the closing message must follow each other directly, so they are
  // searched for as one string.
  EXPECT_NE(output.find(std::string(InteractiveRecorder::kClearHostSequence) +
                        "scrivette interactive mode finished\n"),
            std::string::npos);
  EXPECT_EQ(saves_.MaxActive(), 1);
  // Not the terminal's foreground job: the settings were not touched.
  termios after{};
  tcgetattr(terminal_.slave(), &after);
  EXPECT_TRUE(SameTermios(before, after));
}

// A drawing that moved the cursor for good would make the child's next output land in the wrong
// place, so the bytes around the indicator are checked.
TEST_F(InteractiveRecorderTest, OverlayKeepsTheCursorWhereTheChildLeftIt) {
  RunningSession session(BaseOptions(terminal_, saves_, {"/bin/sh"}));
  terminal_.Type("echo hel''lo\r");
  ASSERT_TRUE(terminal_.WaitForOutput("hello\r\n"));
  terminal_.Type(kF9);
  ASSERT_TRUE(terminal_.WaitFor("F12:Pause)"));
  terminal_.Type(kF12);
  ASSERT_TRUE(terminal_.WaitFor("F12:Resume)"));
  std::string output = terminal_.Output();
  // Every overlay drawing is framed by cursor save and restore.
  size_t at = output.find("\u25CF REC");
  // Searches backwards from the label for the nearest save and forwards for the nearest restore,
  // which gives the frame of this one drawing.
  size_t save = output.rfind("\x1b" "7", at);
  size_t restore = output.find("\x1b" "8", at);
  ASSERT_NE(save, std::string::npos);
  ASSERT_NE(restore, std::string::npos);
  // Six bytes cover the two of the save and the four of ESC [ 1 ; so the jump to row 1 must come
  // straight after the save.
  EXPECT_EQ(output.substr(save, 6), "\x1b" "7\x1b[1;");
  terminal_.Type(kF9);
  ASSERT_TRUE(saves_.WaitForCount(1));
}

TEST_F(InteractiveRecorderTest, PausedTimeIsLeftOutOfTheRecording) {
  // Shared with the session, so that the test can let ten seconds pass during the pause without
  // waiting for them.
  auto clock = std::make_shared<OffsetClock>();
  InteractiveRecorderOptions options = BaseOptions(terminal_, saves_, {"/bin/sh"});
  options.clock = clock;
  RunningSession session(std::move(options));
  terminal_.Type(kF9);
  ASSERT_TRUE(terminal_.WaitFor("  Started  "));
  terminal_.Type("echo be''fore\r");
  ASSERT_TRUE(terminal_.WaitForOutput("before\r\n"));
  ASSERT_TRUE(terminal_.WaitFor("F12:Pause)"));
  terminal_.Type(kF12);
  ASSERT_TRUE(terminal_.WaitFor("F12:Resume)"));
  // Output during the pause changes the screen but adds no frame.
  terminal_.Type("echo dur''ing\r");
  ASSERT_TRUE(terminal_.WaitForOutput("during\r\n"));
  clock->Advance(10s);
  terminal_.Type(kF12);
  ASSERT_TRUE(terminal_.WaitFor("F12:Pause)", 5s, 2));
  terminal_.Type("echo af''ter\r");
  ASSERT_TRUE(terminal_.WaitForOutput("after\r\n"));
  terminal_.Type(kF9);
  ASSERT_TRUE(saves_.WaitForCount(1));
  const InteractiveCapture capture = saves_.Captures()[0];
  const std::vector<TerminalFrame>& frames = capture.Frames();
  // The clock jumped by 10 s during the pause. Had that time been counted, the last frame would
  // lie beyond 10 s.
  EXPECT_LT(frames.back().time, 5.0);
  // The paused output shows only in frames made after resuming, which all
  // hold the next command typed after it.
  int with_paused_output = 0;
  for (const TerminalFrame& frame : frames) {
    std::string text = ScreenText(*frame.screen);
    if (text.find("during\n") == std::string::npos) continue;
    ++with_paused_output;
    EXPECT_NE(text.find("echo af''ter"), std::string::npos) << text;
  }
  // Without this the loop would also pass if no frame showed the paused output at all.
  EXPECT_GT(with_paused_output, 0);
  EXPECT_NE(ScreenText(*frames.back().screen).find("after\n"), std::string::npos);
}

// A recording ended during a pause must close with the screen from before it, though the live
// screen has moved on by then.
TEST_F(InteractiveRecorderTest, StoppingWhilePausedRepeatsTheLastFrameBeforeThePause) {
  RunningSession session(BaseOptions(terminal_, saves_, {"/bin/sh"}));
  terminal_.Type(kF9);
  ASSERT_TRUE(terminal_.WaitFor("  Started  "));
  terminal_.Type("echo on''e\r");
  ASSERT_TRUE(terminal_.WaitForOutput("one\r\n"));
  ASSERT_TRUE(terminal_.WaitFor("F12:Pause)"));
  terminal_.Type(kF12);
  ASSERT_TRUE(terminal_.WaitFor("F12:Resume)"));
  terminal_.Type("echo tw''o\r");
  ASSERT_TRUE(terminal_.WaitForOutput("two\r\n"));
  terminal_.Type(kF9);
  ASSERT_TRUE(saves_.WaitForCount(1));
  const InteractiveCapture capture = saves_.Captures()[0];
  const std::vector<TerminalFrame>& frames = capture.Frames();
  ASSERT_GE(frames.size(), 2u);
  std::string last = ScreenText(*frames.back().screen);
  EXPECT_NE(last.find("one\n"), std::string::npos);
  // "two" was printed during the pause, so it must be missing here even though it was on the
  // terminal when the recording ended.
  EXPECT_EQ(last.find("two\n"), std::string::npos);
  // The closing frame repeats its predecessor's picture, which lets the last state keep a time of
  // its own.
  EXPECT_EQ(last, ScreenText(*frames[frames.size() - 2].screen));
}

// With both kinds of capture switched off, the keys are still taken from the input and lead to a
// warning, but neither to a save nor to bytes for the shell.
TEST_F(InteractiveRecorderTest, UnsupportedCapturesOnlyWarn) {
  InteractiveRecorderOptions options = BaseOptions(terminal_, saves_, {"/bin/sh"});
  options.recording_supported = false;
  options.screenshot_supported = false;
  RunningSession session(std::move(options));
  terminal_.Type(kF9);
  ASSERT_TRUE(terminal_.WaitFor("Recording requires SVG or a video output format"));
  terminal_.Type(kF10);
  ASSERT_TRUE(terminal_.WaitFor("Screenshots are not supported for video formats"));
  std::string output = terminal_.Output();
  // The style must stand directly before the text, which proves that the message was drawn as a
  // warning and not as a normal label.
  EXPECT_NE(output.find(std::string(overlay::kWarningStyle) + "  Recording requires"),
            std::string::npos);
  terminal_.Type("exit\r");
  ASSERT_TRUE(session.WaitForEnd());
  EXPECT_TRUE(saves_.Captures().empty());
  EXPECT_EQ(terminal_.Output().find("[21~"), std::string::npos);
}

TEST_F(InteractiveRecorderTest, SavesRunOneAtATimeInOrderAndAFailureDoesNotStopTheNext) {
  // Only the first save fails: Save clears the flag as it reads it.
  saves_.FailNext();
  saves_.report_progress_ = true;
  RunningSession session(BaseOptions(terminal_, saves_, {"/bin/sh"}));
  terminal_.Type("echo rea''dy\r");
  ASSERT_TRUE(terminal_.WaitForOutput("ready\r\n"));
  // Two screenshots in one read of the keyboard.
  terminal_.Type(std::string(kF10) + kF10);
  // The failed save counts too, so reaching 2 shows that the second one ran after the failure.
  ASSERT_TRUE(saves_.WaitForCount(2));
  ASSERT_TRUE(terminal_.WaitFor("  Save failed  "));
  // This is the text that Save hands to the progress reporter, so it has to travel from the save
  // to the overlay.
  ASSERT_TRUE(terminal_.WaitFor("  Converting  "));
  EXPECT_EQ(saves_.MaxActive(), 1);
  terminal_.Type("exit\r");
  ASSERT_TRUE(session.WaitForEnd());
}

TEST_F(InteractiveRecorderTest, EmptyKeyFailsBeforeAnythingStarts) {
  bool spawned = false;
  InteractiveRecorderOptions options = BaseOptions(terminal_, saves_, {"/bin/sh"});
  options.pause_key.clear();
  // Notes the call and then starts a real process, so a session that got this far would go on
  // running as usual.
  options.spawn_pty = [&spawned](const platform::PtySpawnOptions& spawn) {
    spawned = true;
    return platform::PtyProcess::Spawn(spawn);
  };
  try {
    InteractiveRecorder::Run(std::move(options));
    // Reached only when Run returns normally; the expected error jumps straight to the handler.
    FAIL() << "no failure";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Screenshot, recording, and pause keys are required.");
  }
  EXPECT_FALSE(spawned);
  // Gives the reader thread time to collect anything that was written, as an immediate look at the
  // output could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(terminal_.Output(), "");
}

TEST_F(InteractiveRecorderTest, MouseTrackingStaysOffTheHostUnlessForwarded) {
  for (bool forward : {false, true}) {
    // A fresh terminal for each round, because the output is kept and the first round's bytes
    // would otherwise show up in the second.
    FakeTerminal terminal;
    terminal.MakeRaw();
    // The child asks for mouse reports (mode 1000) and their SGR form (mode 1006). The doubled
    // backslashes leave \033 for the shell's printf, which turns it into Escape.
    InteractiveRecorderOptions options =
        BaseOptions(terminal, saves_, {"/bin/sh", "-c", "printf '\\033[?1000h\\033[?1006hmouse on'; sleep 0.2"});
    options.forward_mouse = forward;
    RunningSession session(std::move(options));
    ASSERT_TRUE(session.WaitForEnd());
    ASSERT_TRUE(terminal.WaitFor("mode finished"));
    std::string output = terminal.Output();
    ASSERT_NE(output.find("mouse on"), std::string::npos);
    EXPECT_EQ(output.find("\x1b[?1000h") != std::string::npos, forward) << forward;
    EXPECT_EQ(output.find("\x1b[?1006h") != std::string::npos, forward) << forward;
    // Switched off at the end either way.
    size_t reset = output.rfind("\x1b[?1000l");
    ASSERT_NE(reset, std::string::npos);
    // The last switch-off must come after the child's text. One sent at the start of the session
    // would not prove that it is also sent at the end.
    EXPECT_GT(reset, output.find("mouse on"));
  }
}

TEST_F(InteractiveRecorderTest, LoneEscapeReachesTheChildAfterAShortHold) {
  RunningSession session(BaseOptions(
      terminal_, saves_,
      {"/bin/sh", "-c", "stty raw -echo; dd bs=1 count=1 2>/dev/null | od -An -to1; sleep 0.1"}));
  // Gives the child time to switch its terminal to raw mode. Before that, a single byte without a
  // line end would stay in the line buffer and dd would not see it.
  std::this_thread::sleep_for(300ms);
  auto typed = std::chrono::steady_clock::now();
  terminal_.Type("\x1b");
  ASSERT_TRUE(terminal_.WaitFor("033"));
  // The Escape may be the start of a hot key, so it is held for a while before it goes on. An
  // earlier arrival would mean that it was not held.
  EXPECT_GE(std::chrono::steady_clock::now() - typed, 90ms);
  ASSERT_TRUE(session.WaitForEnd());
}

// The child reads exactly two bytes and prints them. If any of the mouse report got through, it
// would fill those two places and "ok" would not show up.
TEST_F(InteractiveRecorderTest, SgrMouseReportsFromTheHostAreDropped) {
  RunningSession session(BaseOptions(
      terminal_, saves_,
      {"/bin/sh", "-c", "stty raw -echo; dd bs=1 count=2 2>/dev/null | od -An -c; sleep 0.1"}));
  std::this_thread::sleep_for(300ms);
  terminal_.Type("\x1b[<0;10;5M");
  terminal_.Type("ok");
  ASSERT_TRUE(terminal_.WaitFor("o   k"));
  ASSERT_TRUE(session.WaitForEnd());
  EXPECT_EQ(terminal_.Output().find("033"), std::string::npos);
}

// With hot keys off (the live server) the three keys and a lone Escape are
// the child's, byte for byte, and nothing is ever saved.
TEST_F(InteractiveRecorderTest, WithHotKeysOffEveryKeyReachesTheChild) {
  InteractiveRecorderOptions options = BaseOptions(
      terminal_, saves_,
      {"/bin/sh", "-c", "stty raw -echo; echo keys-ready; dd bs=1 count=16 2>/dev/null | od -An -c; sleep 0.1"});
  options.hot_keys_enabled = false;
  RunningSession session(std::move(options));
  // The child prints this after stty has finished, so from here on its terminal is raw and no
  // fixed delay is needed.
  ASSERT_TRUE(terminal_.WaitFor("keys-ready"));
  // Three keys of five bytes and one Escape make 16 bytes, exactly what dd waits for. od prints 16
  // bytes to a line, so the expected text stands on one line.
  terminal_.Type(std::string(kF10) + kF9 + kF12 + "\x1b");
  ASSERT_TRUE(terminal_.WaitFor("033   [   2   1   ~ 033   [   2   0   ~ 033   [   2   4   ~ 033"))
      << terminal_.Output();
  ASSERT_TRUE(session.WaitForEnd());
  EXPECT_EQ(session.failure(), nullptr);
  EXPECT_TRUE(saves_.Captures().empty());
  EXPECT_EQ(terminal_.Output().find("Started"), std::string::npos);
}

TEST_F(InteractiveRecorderTest, WithoutTheHostConsoleItRecordsTheCastAndReportsScreens) {
  test::TempDir dir;
  const std::string cast_path = (dir.path() / "session.cast").string();
  std::mutex mutex;
  std::vector<std::string> screens;
  InteractiveRecorderOptions options =
      BaseOptions(terminal_, saves_, {"/bin/sh", "-c", "printf one; sleep 1; printf two"});
  options.use_host_console = false;
  options.save_cast_path = cast_path;
  // The callback runs outside the test's thread, hence the lock. It keeps the text, since the
  // screen object goes away when the call ends.
  options.on_screen_changed = [&](std::unique_ptr<ScreenBuffer> screen) {
    std::lock_guard<std::mutex> lock(mutex);
    screens.push_back(ScreenText(*screen));
  };
  RunningSession session(std::move(options));
  ASSERT_TRUE(session.WaitForEnd());
  ASSERT_EQ(session.failure(), nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(screens.size(), 3u);
    // The first report is the blank screen, before the child has printed anything: 24 empty rows
    // give 24 line feeds.
    EXPECT_EQ(screens.front(), std::string(24, '\n'));
    EXPECT_EQ(screens.back().substr(0, 7), "onetwo\n");
  }
  auto recording = AsciicastReader::ReadFromFile(cast_path);
  std::string data;
  // The chunks are joined before comparing, because where the output is split into events depends
  // on the timing of the reads.
  for (const AsciicastEventView event : recording->events) data += event.data;
  EXPECT_EQ(data, "onetwo");
  ASSERT_GE(recording->events.size(), 2u);
  // Each event is stamped when the recorder reads it, and a loaded machine
  // can read the first one late: the pause leaves room for that.
  EXPECT_GE(recording->events.back().time - recording->events.front().time, 0.5);
  // Nothing was drawn on the host terminal.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(terminal_.Output(), "");
}

TEST_F(InteractiveRecorderTest, ResizeFollowsTheHostOnlyOnceASizeHolds) {
  std::atomic<int> columns{80};
  std::atomic<bool> flipping{false};
  std::mutex mutex;
  std::vector<std::pair<int, int>> sizes;
  // The child sleeps for 1.2 s. The first 200 ms pass at 80 columns and the next 400 ms with
  // changing sizes, which leaves about 600 ms for the final size to hold before the child asks for
  // it.
  InteractiveRecorderOptions options = BaseOptions(
      terminal_, saves_, {"/bin/sh", "-c", "sleep 1.2; stty size; sleep 0.3"});
  options.use_host_console = false;
  // Each query during the flipping phase gives the other of 90 and 91, so no size is seen twice in
  // a row.
  options.get_host_size = [&] {
    // A size that changes faster than the hold never applies.
    if (flipping) columns = columns == 90 ? 91 : 90;
    return std::make_pair(columns.load(), 0);
  };
  options.on_screen_changed = [&](std::unique_ptr<ScreenBuffer> screen) {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.emplace_back(screen->Width(), screen->Height());
  };
  RunningSession session(std::move(options));
  std::this_thread::sleep_for(200ms);
  flipping = true;
  std::this_thread::sleep_for(400ms);
  // Flipping stops before 50 is stored; in the opposite order the next query would overwrite it.
  flipping = false;
  columns = 50;
  ASSERT_TRUE(session.WaitForEnd());
  std::lock_guard<std::mutex> lock(mutex);
  bool saw_flip = false;
  // A single report at either of the two widths is enough to fail the test.
  for (auto size : sizes) saw_flip |= size.first == 90 || size.first == 91;
  EXPECT_FALSE(saw_flip);
  ASSERT_FALSE(sizes.empty());
  // Rows of 0 count as 1.
  EXPECT_EQ(sizes.back().first, 50);
  EXPECT_EQ(sizes.back().second, 1);
}

TEST_F(InteractiveRecorderTest, CancellingEndsTheSessionAndSavesTheRunningRecording) {
  RunningSession session(BaseOptions(terminal_, saves_, {"/bin/sh"}));
  terminal_.Type(kF9);
  ASSERT_TRUE(terminal_.WaitFor("  Started  "));
  terminal_.Type("echo ru''nning\r");
  ASSERT_TRUE(terminal_.WaitForOutput("running\r\n"));
  // Neither F9 nor exit is typed, so the stop request alone has to end the session and close the
  // recording.
  session.Cancel();
  ASSERT_TRUE(session.WaitForEnd());
  EXPECT_EQ(session.failure(), nullptr);
  // There is no wait for the save here: it must be complete by the time Run returns.
  ASSERT_EQ(saves_.Captures().size(), 1u);
  EXPECT_TRUE(saves_.Captures()[0].IsRecording());
  EXPECT_NE(ScreenText(*saves_.Captures()[0].Frames().back().screen).find("running\n"),
            std::string::npos);
}

TEST_F(InteractiveRecorderTest, AnOutputFloodAddsFramesByTimeNotBySize) {
  RunningSession session(BaseOptions(terminal_, saves_, {"/bin/sh"}));
  terminal_.Type(kF9);
  ASSERT_TRUE(terminal_.WaitFor("  Started  "));
  terminal_.Type("yes | head -c 4000000; echo flo''od done\r");
  // Uses the plain search and not WaitForOutput, which would go through the megabytes again from
  // the start on each wake-up.
  ASSERT_TRUE(terminal_.WaitFor("flood done\r\n", 20s));
  terminal_.Type(kF9);
  ASSERT_TRUE(saves_.WaitForCount(1, 10s));
  const InteractiveCapture capture = saves_.Captures()[0];
  const std::vector<TerminalFrame>& frames = capture.Frames();
  const double span = frames.back().time;
  // Frames at least one interval apart number at most span / interval + 1. The other two allow for
  // the newest frame and the closing one, which may come sooner.
  EXPECT_LE(static_cast<double>(frames.size()),
            span / InteractiveRecorder::kMinRecordingFrameInterval + 3)
      << frames.size() << " frames over " << span << " s";
  // 4 MB arrive in at least a thousand reads; the frames are far fewer.
  EXPECT_LT(frames.size(), 1000u);
  // Only the newest recorded frame and the closing one may come sooner.
  for (size_t i = 1; i + 2 < frames.size(); ++i) {
    // The tiny allowance absorbs rounding in the subtraction of two times. With 10 frames the loop
    // checks i from 1 to 7 and leaves out the last two gaps.
    EXPECT_GE(frames[i].time - frames[i - 1].time,
              InteractiveRecorder::kMinRecordingFrameInterval - 1e-9);
  }
}

TEST_F(InteractiveRecorderTest, RedirectedOutputGetsTheMirrorButNoOverlay) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the child from inheriting the write end. An inherited copy would keep the pipe
  // open, and the read loop below would never see its end.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  InteractiveRecorderOptions options =
      BaseOptions(terminal_, saves_, {"/bin/sh", "-c", "sleep 0.7; printf mirrored"});
  // Input is still a terminal but output is a pipe, as when a user redirects the session to a
  // file. Nobody reads the pipe until the session is over, so the output has to fit into its
  // buffer.
  options.host = std::make_shared<FdHostTerminal>(terminal_.slave(), pipe_fds[1]);
  {
    RunningSession session(std::move(options));
    ASSERT_TRUE(session.WaitForEnd());
  }
  // With the write end closed, read returns 0 once the pipe is empty, and that ends the loop.
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(pipe_fds[0]);
  EXPECT_NE(output.find("mirrored"), std::string::npos);
  // ESC 7 opens each overlay drawing and ESC [2J clears a screen; neither belongs in redirected
  // output.
  EXPECT_EQ(output.find("\x1b" "7"), std::string::npos);
  EXPECT_EQ(output.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(output.find("scrivette interactive mode finished\n"), std::string::npos);
}

// ---- terminal settings as the foreground or a background job ----------------

// Runs `body` in a child process whose controlling terminal is `slave`;
// with `background` in a process group of its own that does not own it.
// Returns the exit status, or -1 when the process was stopped.
// The address sanitizer of this compiler takes no lock around fork(), so a
// child forked while another thread of the test allocates can block for good
// on its first allocation; these tests run the whole recorder in such a child.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkedChildMayBlock = true;
#else
constexpr bool kForkedChildMayBlock = false;
#endif

int RunWithControllingTerminal(int slave, bool background, const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    // A process can take a controlling terminal only as the leader of a session that has none yet,
    // so setsid has to come before the ioctl.
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(90);
    // _exit skips the exit handlers and stream flushes inherited from the test process, which
    // would otherwise run a second time.
    if (!background) _exit(body());
    pid_t job = fork();
    if (job == 0) {
      // A group of its own puts the job in the background, because the terminal's foreground group
      // is still that of the session leader which forked it.
      setpgid(0, 0);
      _exit(body());
    }
    int status = 0;
    // WUNTRACED makes the wait return for a stopped job as well. A background process that changes
    // terminal settings is normally stopped by SIGTTOU, and a plain wait would then never return.
    waitpid(job, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      // A stopped job never finishes by itself, so it is killed and collected, and 91 tells the
      // test what happened.
      kill(job, SIGKILL);
      waitpid(job, &status, 0);
      _exit(91);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 92);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The helper's own codes are 90 for no controlling terminal, 91 for a stopped job and 92 for a
  // job ended by a signal. If the first child itself dies from a signal, the result is -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No save callback and no supported capture kinds: these sessions get no key presses, so nothing
// is ever captured.
InteractiveRecorderOptions QuietOptions(int slave, std::vector<std::string> command) {
  InteractiveRecorderOptions options;
  options.screenshot_key = kF10;
  options.record_key = kF9;
  options.pause_key = kF12;
  options.command = std::move(command);
  options.use_host_console = true;
  options.host = std::make_shared<FdHostTerminal>(slave, slave);
  return options;
}

TEST(InteractiveRecorderTerminalTest, ForegroundSessionRunsRawAndPutsTheSettingsBack) {
  if (kForkedChildMayBlock) GTEST_SKIP() << "a forked child can block inside the address sanitizer";
  FakeTerminal terminal(80, 24, false);
  termios before{};
  tcgetattr(terminal.slave(), &before);
  // The terminal must start in line mode, or seeing raw mode later and the old settings at the end
  // would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  std::atomic<bool> saw_raw{false};
  std::atomic<bool> stop{false};
  // Watches the settings through the test's own descriptor while the session runs in another
  // process. It also drains the master, so that the session's writes don't block.
  std::thread watcher([&] {
    char buffer[4096];
    while (!stop) {
      termios now{};
      tcgetattr(terminal.slave(), &now);
      if (!(now.c_lflag & ICANON) && !(now.c_lflag & ECHO)) saw_raw = true;
      pollfd ready{terminal.master(), POLLIN, 0};
      if (poll(&ready, 1, 5) > 0 && read(terminal.master(), buffer, sizeof buffer) < 0) continue;
    }
  });
  // The body runs in a forked child, whose changes to variables are lost to the test. Its exit
  // status and the shared terminal are what carries results back.
  int status = RunWithControllingTerminal(terminal.slave(), false, [&] {
    // Half a second leaves the watcher, which looks about every 5 ms, ample time to see raw mode.
    InteractiveRecorder::Run(QuietOptions(terminal.slave(), {"/bin/sh", "-c", "sleep 0.5"}));
    return 0;
  });
  stop = true;
  watcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(saw_raw);
  termios after{};
  tcgetattr(terminal.slave(), &after);
  EXPECT_TRUE(SameTermios(before, after));
}

TEST(InteractiveRecorderTerminalTest, SettingsComeBackWhenTheChildCannotStart) {
  if (kForkedChildMayBlock) GTEST_SKIP() << "a forked child can block inside the address sanitizer";
  FakeTerminal terminal(80, 24, false);
  termios before{};
  tcgetattr(terminal.slave(), &before);
  // The forked process returns 0 only when the start failure comes out of Run as an IoError, and 1
  // when Run returns as if nothing had happened.
  int status = RunWithControllingTerminal(terminal.slave(), false, [&] {
    InteractiveRecorderOptions options = QuietOptions(terminal.slave(), {"/bin/true"});
    options.spawn_pty = [](const platform::PtySpawnOptions&) -> std::unique_ptr<platform::PtyProcess> {
      throw IoError("no such program");
    };
    try {
      InteractiveRecorder::Run(std::move(options));
    } catch (const IoError&) {
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  termios after{};
  tcgetattr(terminal.slave(), &after);
  EXPECT_TRUE(SameTermios(before, after));
}

TEST(InteractiveRecorderTerminalTest, BackgroundJobLeavesTheSettingsAloneAndIsNotStopped) {
  if (kForkedChildMayBlock) GTEST_SKIP() << "a forked child can block inside the address sanitizer";
  FakeTerminal terminal(80, 24, false);
  termios before{};
  tcgetattr(terminal.slave(), &before);
  std::atomic<bool> changed{false};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    char buffer[4096];
    while (!stop) {
      termios now{};
      tcgetattr(terminal.slave(), &now);
      // Compares against the starting settings throughout the run, because a change that was
      // undone before the end would escape a single check afterwards.
      if (!SameTermios(before, now)) changed = true;
      pollfd ready{terminal.master(), POLLIN, 0};
      if (poll(&ready, 1, 5) > 0 && read(terminal.master(), buffer, sizeof buffer) < 0) continue;
    }
  });
  int status = RunWithControllingTerminal(terminal.slave(), true, [&] {
    InteractiveRecorder::Run(QuietOptions(terminal.slave(), {"/bin/sh", "-c", "sleep 0.5"}));
    return 0;
  });
  stop = true;
  watcher.join();
  // A session that touched the settings without blocking SIGTTOU would have been stopped, and the
  // status would be 91.
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(changed);
}

TEST(InteractiveRecorderBuildTest, SpawnOptions) {
  const char* old_shell = getenv("SHELL");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old_shell ? old_shell : "";
  setenv("SHELL", "/bin/zsh-test", 1);
  setenv("CI", "1", 1);
  // The lower-case twin shows that variable names are matched with their case: "CI" is removed
  // further down and "ci" stays.
  setenv("ci", "lower", 1);
  setenv("TF_BUILD", "1", 1);
  // With an empty command the shell from SHELL is started with -i. The false asks for the
  // build-server variables to be left out, whereas the second call passes true and keeps them.
  platform::PtySpawnOptions shell = InteractiveRecorder::BuildOptions(90, 30, false, {});
  EXPECT_EQ(shell.name, "scrivette");
  EXPECT_EQ(shell.application, "/bin/zsh-test");
  EXPECT_EQ(shell.arguments, std::vector<std::string>{"-i"});
  EXPECT_EQ(shell.columns, 90);
  EXPECT_EQ(shell.rows, 30);
  EXPECT_EQ(shell.working_directory, fs::current_path().string());
  EXPECT_EQ(shell.environment.at("COLUMNS"), "90");
  EXPECT_EQ(shell.environment.at("LINES"), "30");
  EXPECT_EQ(shell.environment.count("CI"), 0u);
  EXPECT_EQ(shell.environment.count("TF_BUILD"), 0u);
  EXPECT_EQ(shell.environment.at("ci"), "lower");

  platform::PtySpawnOptions program =
      InteractiveRecorder::BuildOptions(90, 30, true, {"vim", "a b.txt", "-R"});
  EXPECT_EQ(program.application, "vim");
  // The first word becomes the program and the rest stay separate arguments, so "a b.txt" needs no
  // quoting to survive its space.
  EXPECT_EQ(program.arguments, (std::vector<std::string>{"a b.txt", "-R"}));
  EXPECT_EQ(program.environment.at("CI"), "1");

  // A SHELL of blanks counts as not set, and the choice falls to /bin/bash where it exists and to
  // /bin/sh elsewhere.
  setenv("SHELL", " ", 1);
  EXPECT_EQ(InteractiveRecorder::DefaultShell(),
            fs::exists("/bin/bash") ? std::string("/bin/bash") : std::string("/bin/sh"));
  if (old_shell) {
    setenv("SHELL", saved.c_str(), 1);
  } else {
    // A variable that was missing before is removed again, as an empty SHELL would not be the same
    // state.
    unsetenv("SHELL");
  }
  unsetenv("CI");
  unsetenv("ci");
  unsetenv("TF_BUILD");
}

TEST(InteractiveRecorderBuildTest, ShellChildNamesAndCaptures) {
  EXPECT_TRUE(InteractiveRecorder::HasNestedChildProcesses(1234));
  EXPECT_FALSE(InteractiveRecorder::IsShellChildProcess(""));
  // The console host is recognised in any case and with or without ".exe". Like an empty name, it
  // doesn't count as a process started from the shell.
  EXPECT_FALSE(InteractiveRecorder::IsShellChildProcess("ConHost.EXE"));
  EXPECT_FALSE(InteractiveRecorder::IsShellChildProcess("conhost"));
  EXPECT_TRUE(InteractiveRecorder::IsShellChildProcess("vim.exe"));
  try {
    // A recording needs a first frame to serve as its screen, so an empty list is refused on
    // creation.
    InteractiveCapture::Recording({});
    FAIL() << "no failure";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "At least one frame is required. (Parameter 'frames')");
  }
}

// Goes through the four outcomes in an order that the pipe's state dictates: nothing to read yet,
// data, end of input, and a bad descriptor.
TEST(InteractiveRecorderBuildTest, ReadUnixTerminalInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  char buffer[8];
  // The pipe is open but empty, so -1 means "nothing yet" and must not be taken for the end of
  // input, which is 0.
  EXPECT_EQ(InteractiveRecorder::ReadUnixTerminalInput(fds[0], buffer, 10), -1);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  EXPECT_EQ(InteractiveRecorder::ReadUnixTerminalInput(fds[0], buffer, 10), 3);
  close(fds[1]);
  EXPECT_EQ(InteractiveRecorder::ReadUnixTerminalInput(fds[0], buffer, 10), 0);
  close(fds[0]);
  try {
    InteractiveRecorder::ReadUnixTerminalInput(fds[0], buffer, 10);
    FAIL() << "no failure";
  } catch (const IoError& e) {
    // rfind from position 0 tests how the message begins; the errno number after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("read failed: errno ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace scrivette::record
