// Runs a shell or program in a pseudo-terminal for as long as the user works
// in it. The child's output feeds a terminal emulator and, when the session
// owns the host terminal, is mirrored onto it while the host keyboard goes to
// the child. Hot keys take screenshots of the emulated screen and start,
// pause and stop recordings; each is handed to the caller's save callback,
// one at a time. A one-line overlay on the host terminal shows notifications
// and a key-hint or recording indicator. The whole session can also be saved
// as an asciicast file.
//
// Threads: Run drives the session on the calling thread (an asio context for
// the output pump, the keyboard loop, the resize watcher and the overlay
// timers); saves run one after another on a thread of their own. The
// emulator is only touched on the session's thread; everything handed out
// (captures, screens for the callback) is a copy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "common/progress.h"
#include "platform/pty.h"
#include "terminal/screen_buffer.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

namespace scrivette::record {

// A screenshot (a screen and no frames) or a recording (at least one frame,
// times in recording seconds with pauses left out; the screen is the first
// frame's). Every screen is a copy the session never changes again.
class InteractiveCapture {
 public:
  static InteractiveCapture Screenshot(std::shared_ptr<ScreenBuffer> screen);
  // Throws ArgumentError "At least one frame is required." (parameter
  // "frames") for an empty list.
  static InteractiveCapture Recording(std::vector<TerminalFrame> frames);

  const std::shared_ptr<ScreenBuffer>& Screen() const { return screen_; }
  const std::vector<TerminalFrame>& Frames() const { return frames_; }
  bool IsRecording() const { return !frames_.empty(); }

 private:
  InteractiveCapture(std::shared_ptr<ScreenBuffer> screen, std::vector<TerminalFrame> frames)
      : screen_(std::move(screen)), frames_(std::move(frames)) {}
  std::shared_ptr<ScreenBuffer> screen_;
  std::vector<TerminalFrame> frames_;
};

// The user's terminal as the session sees it. Tests stand a pseudo-terminal
// pair in for it.
class HostTerminal {
 public:
  virtual ~HostTerminal() = default;
  virtual int InputFd() const = 0;
  virtual int OutputFd() const = 0;
  virtual bool IsInputTerminal() const = 0;
  // Output that is not a terminal gets no clearing and no overlay.
  virtual bool IsOutputRedirected() const = 0;
  // (columns, rows), or none when it cannot be told.
  virtual std::optional<std::pair<int, int>> WindowSize() const = 0;
};

// Descriptors of a terminal (or whatever the process was given instead).
class FdHostTerminal : public HostTerminal {
 public:
  FdHostTerminal(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}
  // Standard input and standard output.
  static std::shared_ptr<HostTerminal> Process();

  int InputFd() const override { return input_fd_; }
  int OutputFd() const override { return output_fd_; }
  bool IsInputTerminal() const override;
  bool IsOutputRedirected() const override;
  std::optional<std::pair<int, int>> WindowSize() const override;

 private:
  int input_fd_;
  int output_fd_;
};

// The monotonic clock the session reads its times from (recording times,
// the asciicast, the settle wait). Timers still run on real time.
class InteractiveClock {
 public:
  virtual ~InteractiveClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  static std::shared_ptr<InteractiveClock> Steady();
};

// Answers the text shown as a notification when not blank. Called on the
// save thread, one capture at a time, in the order they were taken.
using InteractiveSaveCallback = std::function<std::optional<std::string>(
    const InteractiveCapture& capture, IProgressReporter& progress, std::stop_token stop)>;

using PtyFactory =
    std::function<std::unique_ptr<platform::PtyProcess>(const platform::PtySpawnOptions&)>;

struct InteractiveRecorderOptions {
  int width = 100;
  int height = 24;
  Theme theme = Theme::Dark();
  std::string screenshot_key;
  std::string record_key;
  std::string pause_key;
  bool keep_ci_environment = false;
  // Program and arguments; empty runs the user's shell.
  std::vector<std::string> command;
  bool recording_supported = false;
  bool screenshot_supported = false;
  InteractiveSaveCallback save_capture;
  // Absent: a logger that discards everything.
  std::shared_ptr<spdlog::logger> logger;
  // Receives a copy of the emulated screen right after the start, after each
  // output chunk and after each resize; the copy is the receiver's.
  std::function<void(std::unique_ptr<ScreenBuffer>)> on_screen_changed;
  // Own the host terminal: raw input, mirrored output, forwarded keyboard,
  // overlay, and a cleared screen at start and end.
  bool use_host_console = false;
  bool hot_keys_enabled = true;
  // Polled every 50 ms; a new size that holds for 150 ms resizes the child.
  std::function<std::pair<int, int>()> get_host_size;
  std::optional<std::string> save_cast_path;
  // Let mouse tracking through to the host terminal and its reports to the
  // child.
  bool forward_mouse = false;

  // Seams; absent: the process's terminal, the steady clock, and
  // PtyProcess::Spawn.
  std::shared_ptr<HostTerminal> host;
  std::shared_ptr<InteractiveClock> clock;
  PtyFactory spawn_pty;
};

class InteractiveRecorder {
 public:
  // Runs the session until the child exits, its output ends, the host input
  // ends, or `cancel` is requested (which ends it normally). Throws
  // ArgumentError "Screenshot, recording, and pause keys are required."
  // before touching anything when a key is empty; start failures reach the
  // caller after the host terminal has been put back.
  static void Run(InteractiveRecorderOptions options, std::stop_token cancel = {});

  static platform::PtySpawnOptions BuildOptions(int width, int height, bool keep_ci_environment,
                                                const std::vector<std::string>& command);
  // Every variable of this process, COLUMNS and LINES, and (unless kept)
  // without exactly "CI" and "TF_BUILD".
  static std::map<std::string, std::string> BuildEnvironment(int width, int height,
                                                             bool keep_ci_environment);
  // SHELL, else /bin/bash when present, else /bin/sh.
  static std::string DefaultShell();

  // Whether a Ctrl+D belongs to a program running under the shell rather
  // than the shell itself; only the Windows console asks, so elsewhere (and
  // for no process id) it answers true.
  static bool HasNestedChildProcesses(pid_t shell_process_id);
  static bool IsShellChildProcess(std::string_view executable_name);

  // One poll and read of the host keyboard: the number of bytes (0 at the
  // end of input), or -1 when nothing came within `timeout_ms` or the call
  // was interrupted. Throws IoError "poll failed: errno N" / "read failed:
  // errno N" for other failures.
  static int ReadUnixTerminalInput(int fd, std::span<char> buffer, int timeout_ms);

  static constexpr std::string_view kFinishedLine = "scrivette interactive mode finished";
  static constexpr std::string_view kClearHostSequence = "\x1b[2J\x1b[H";
  // Recorded frames closer together than this replace the newest one
  // instead of adding another: an output flood then costs frames in
  // proportion to its length in time, not to its size.
  static constexpr double kMinRecordingFrameInterval = 1.0 / 60;
};

}  // namespace scrivette::record
