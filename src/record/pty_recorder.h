// Records one command line run through /bin/sh in a pseudo-terminal: every
// decoded piece of output with its time, merged into events by a gap or by
// the frame rate. When no pseudo-terminal can be opened the command runs as
// a plain process with stdout and stderr joined into one pipe instead.
//
// Threads: the calling thread runs the watch loop; the output reader and the
// input pump run on their own threads, and every one of them can be woken
// (poll on the terminal plus an eventfd, or a stop token), so each is joined
// before Record returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

#include "common/text.h"
#include "platform/pty.h"
#include "platform/terminal_mode.h"
#include "record/input_replay_file.h"
#include "terminal/recording.h"

namespace scrivette::record {

// Seconds since a start point, in whole 100-nanosecond ticks.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double ElapsedSeconds() const;
  long long ElapsedMilliseconds() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

struct RecordOptions {
  std::string command;
  int width = 100;
  int height = 24;
  // Absent: a logger that discards everything.
  std::shared_ptr<spdlog::logger> logger;
  // Mirror the output on the host terminal, forward its keyboard (when no
  // replay file is given) and put it into raw mode meanwhile.
  bool forward_console = false;
  // Leave CI and TF_BUILD visible to the command.
  bool keep_ci = false;
  std::optional<std::string> replay_save_path;
  std::optional<std::string> replay_path;
  // Above 0: merge chunks that follow each other within this many ms;
  // 0 or below: one event per chunk; absent: merge by `fps`.
  std::optional<double> coalesce_ms;
  double fps = 12;
  // Absent: the current directory.
  std::optional<std::string> working_directory;
  // Where the events go instead of the recording's list (called on the
  // output reader's thread, under the recording's lock); null: kept.
  RecordingEventSink* event_sink = nullptr;
  // Creates the pseudo-terminal child; absent: PtyProcess::Spawn. Lets a
  // caller (or a test) stand in for a system without pseudo-terminals.
  std::function<std::unique_ptr<platform::PtyProcess>(const platform::PtySpawnOptions&)> spawn_pty;
};

// Writes forwarded output somewhere (the host terminal); may throw, which
// the reader ignores.
using ForwardWriter = std::function<void(std::string_view bytes)>;

// Turns raw output bytes into timed events of a recording: stateful UTF-8
// decoding, optional forwarding, and merging of chunks that arrive close
// together.
class OutputReader {
 public:
  OutputReader(RecordingSession& recording, const Stopwatch& stopwatch,
               std::shared_ptr<spdlog::logger> logger, ForwardWriter forward,
               std::optional<double> coalesce_ms, double fps);

  // One read of `bytes` taken at `time` seconds (forwarded first).
  void OnBytes(std::string_view bytes, double time);
  void OnBytes(std::string_view bytes) { OnBytes(bytes, stopwatch_.ElapsedSeconds()); }
  // End of output: decoder flush, then the pending merged text.
  void Finish();
  // Adds the pending merged text as one event at its last chunk's time.
  void FlushPending();

  double merge_gap() const { return merge_gap_; }
  double merge_span() const { return merge_span_; }

 private:
  void AppendCaptured(std::string_view text, double time, size_t byte_count);

  RecordingSession& recording_;
  const Stopwatch& stopwatch_;
  std::shared_ptr<spdlog::logger> logger_;
  ForwardWriter forward_;
  text::Utf8Decoder decoder_;
  std::string decoded_;
  double merge_gap_ = 0;
  double merge_span_ = 0;
  bool merging_ = false;
  std::string pending_;
  double pending_first_time_ = 0;
  double pending_last_time_ = 0;
};

class PtyRecorder {
 public:
  // ---- recording ----
  // Runs the recording to its end. A stop request returns the partial
  // recording (not an error). Throws for start failures (missing shell or
  // directory), replay-file failures and the replay time-out (TimeoutError).
  static std::unique_ptr<RecordingSession> Record(RecordOptions options,
                                                  std::stop_token stop = {});
  // The same on its own thread.
  static std::future<std::unique_ptr<RecordingSession>> RecordAsync(RecordOptions options,
                                                                    std::stop_token stop = {});
  // One pseudo-terminal run; throws PtyUnavailableError when no terminal can
  // be opened.
  static std::unique_ptr<RecordingSession> RecordWithPty(const RecordOptions& options,
                                                         std::stop_token stop);
  // The command as a plain process, stderr joined to stdout.
  static std::unique_ptr<RecordingSession> RecordWithProcessFallback(const RecordOptions& options,
                                                                     std::stop_token stop);
  // What a terminal's line discipline would have done to the pipes of the
  // plain process: each LF of its output becomes CR LF (as ONLCR does), and
  // a CR of the input, the byte a terminal's Enter key sends, becomes the LF
  // that a line-reading program waits for (as ICRNL does).
  static std::string TranslateFallbackOutput(std::string_view bytes);
  static std::string TranslateFallbackInput(std::string_view bytes);

  static platform::PtySpawnOptions BuildOptions(spdlog::logger& logger, const std::string& command,
                                                int width, int height, bool keep_ci,
                                                const std::string& working_directory);
  // The command behind a prefix that clears CI and TF_BUILD in the shell
  // (unless kept), for this system's shell.
  static std::string BuildShellCommand(const std::string& command, bool keep_ci);
  enum class ShellFamily { kPosix, kWindows };
  static std::string BuildShellCommand(ShellFamily shell, const std::string& command, bool keep_ci);
  // Arguments of cmd.exe for a pseudo-console child: /d /s /c and the
  // command, quoted for the Windows command line.
  static std::vector<std::string> BuildWindowsPtyArguments(const std::string& shell_command);
  // The one argument string of cmd.exe for the plain-process fallback.
  static std::string BuildWindowsFallbackArguments(const std::string& shell_command);
  // Windows console modes for a forwarded recording: raw input (quick-edit,
  // extended flags and VT input on; processed, line and echo input off;
  // mouse input off unless kept) and VT output. Equal to `old_mode` means
  // nothing to change.
  static uint32_t RawConsoleInputMode(uint32_t old_mode, bool keep_mouse);
  static uint32_t VtConsoleOutputMode(uint32_t old_mode);
  // The child's complete environment: this process's, plus COLUMNS and LINES.
  static std::map<std::string, std::string> BuildEnvironment(int width, int height);
  // Blank or absolute paths unchanged; others made absolute against `base`.
  static std::optional<std::string> ResolveRuntimePath(const std::optional<std::string>& path,
                                                       const std::string& base);

  // ---- output reading ----
  // (merge gap, merge span) in seconds.
  static std::pair<double, double> ResolveOutputCoalescing(std::optional<double> coalesce_ms,
                                                           double fps);
  // Whether a read failure only means the terminal was closed.
  static bool IsExpectedPtyEof(std::string_view message);
  // Control characters made visible for log lines.
  static std::string ToPreview(std::string_view text);
  // Writes to this process's standard output (forwarding); none when there
  // is none. A write that cannot proceed gives up once `stop` is requested.
  static ForwardWriter TryOpenStandardOutput(spdlog::logger& logger, std::stop_token stop = {});

  // ---- console modes and input ----
  // Terminal settings of the host changed for one recording; restoring
  // happens on destruction, never throws.
  class ConsoleInputMode {
   public:
    // Raw input on descriptor 0; none when stdin is not a terminal or the
    // change fails (logged). `keep_mouse` only matters on Windows consoles.
    static std::unique_ptr<ConsoleInputMode> TryEnableRaw(spdlog::logger& logger, bool keep_mouse);
    static std::unique_ptr<ConsoleInputMode> TryEnableUnixRaw(spdlog::logger& logger);
    ~ConsoleInputMode();

   private:
    ConsoleInputMode(spdlog::logger& logger, std::unique_ptr<platform::TerminalModeScope> scope)
        : logger_(logger), scope_(std::move(scope)) {}
    spdlog::logger& logger_;
    std::unique_ptr<platform::TerminalModeScope> scope_;
  };
  // Windows console output modes and code pages have nothing to change on
  // POSIX terminals: these always answer none here.
  class ConsoleOutputMode {
   public:
    static std::unique_ptr<ConsoleOutputMode> TryEnable(spdlog::logger& logger);
  };
  class ConsoleOutputEncodingScope {};
  static std::unique_ptr<ConsoleOutputEncodingScope> TryUseUtf8ConsoleOutputEncoding(
      bool forward, spdlog::logger& logger);

  // Host keyboard input: /dev/tty when stdin is a terminal, else stdin.
  static std::unique_ptr<InputSource> TryOpenInputForForwarding(spdlog::logger& logger);

  // Re-encodes console input to UTF-8, holding an incomplete sequence for
  // the next read (the console encoding is UTF-8 here; invalid bytes become
  // U+FFFD).
  class ConsoleInputTranscoder {
   public:
    std::string Transcode(std::string_view bytes);

   private:
    text::Utf8Decoder decoder_;
  };

  // Copies input from `source` into the child through `write_child` until
  // the source ends, `stop` or a failure; records key events into `writer`
  // when given. Never throws.
  static void PumpInput(InputSource& source, const std::function<bool(std::string_view)>& write_child,
                        std::stop_token stop, spdlog::logger& logger, const Stopwatch* stopwatch,
                        InputReplayFile::InputReplayWriter* writer,
                        ConsoleInputTranscoder* transcoder);

  // Switches mouse reporting off on the host terminal after a forwarded
  // recording.
  static void TryDisableTerminalMouseTracking(bool forward, spdlog::logger& logger);
  static constexpr std::string_view kMouseTrackingReset =
      "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
      "\x1b[?1016l\x1b[?9001l";

  // Milliseconds.
  static constexpr int kExitPollMs = 50;
  static constexpr int kDrainWindowMs = 500;
  static constexpr int kPtyCleanupTimeoutMs = 1000;
  static constexpr int kInputPumpWaitMs = 200;
  static constexpr double kReplayGraceSeconds = 1.0;
};

// Echo of a child's pseudo-terminal (its master side).
class PtyEcho {
 public:
  // Sets or clears ECHO, ECHOE, ECHOK, ECHONL and ECHOCTL; never throws.
  static void TrySetPtyEcho(int master_fd, bool echo);
};

}  // namespace scrivette::record
