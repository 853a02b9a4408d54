/*
 * Runs a shell command and records its output as timed events, optionally passing the output on to
 * the host and feeding the command typed or replayed input. Record settles the directory and
 * paths, tries a pseudo-terminal, and turns to plain pipes only when none is available. On both
 * routes an OutputReader fills the session while a pump thread carries input, and one stopwatch
 * times them. Shutdown follows a fixed order: the threads are joined before the replay file is
 * completed and before the session is handed back.
 */
#include "record/pty_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/durations.h"
#include "common/errors.h"
#include "platform/file_output.h"
#include "platform/process.h"
#include "record/pty_command_line.h"

extern char** environ;

namespace scrivette::record {
namespace {

namespace fs = std::filesystem;

// One shared logger with its level off, so the rest of the code can log without testing for null.
std::shared_ptr<spdlog::logger> DiscardingLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("scrivette-discard");
    l->set_level(spdlog::level::off);
    return l;
  }();
  return logger;
}

// An absent path and a blank one both mean "not given". A false result therefore also guarantees
// that the optional may be dereferenced.
bool IsBlank(const std::optional<std::string>& path) { return !path || text::IsBlank(*path); }

// For log lines only: nothing is quoted, so the result cannot be split back into the arguments.
std::string JoinArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const std::string& a : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return joined;
}

std::string ReplayTimeoutMessage(double total_duration) {
  return fmt::format("Replay did not complete within the expected duration ({:.1f}s + 1s timeout).",
                     total_duration);
}

// The input side of a recording: where typed input comes from, and the
// replay file that records it.
struct InputPlan {
  // Null when there is nothing to feed the command, in which case no pump thread is started.
  std::unique_ptr<InputSource> source;
  // Set only for a replay file. Its presence is what switches the replay time-out on.
  std::optional<double> replay_total_duration;
  std::unique_ptr<InputReplayFile::InputReplayWriter> writer;
  // Set only when the input is forwarded from a real terminal, not from a pipe or a file.
  std::unique_ptr<PtyRecorder::ConsoleInputTranscoder> transcoder;
};

InputPlan PrepareInput(const RecordOptions& options, spdlog::logger& logger, std::stop_token stop) {
  InputPlan plan;
  // A replay file takes precedence, so the console is not read while one is being played.
  if (!IsBlank(options.replay_path)) {
    logger.debug("Input source: replay file. Path={}", *options.replay_path);
    InputReplayData data = InputReplayFile::ReadData(*options.replay_path, stop);
    plan.replay_total_duration = data.total_duration;
    plan.source = std::make_unique<InputReplayFile::ReplayStream>(data.replay, options.logger);
  } else if (options.forward_console) {
    plan.source = PtyRecorder::TryOpenInputForForwarding(logger);
    if (plan.source && isatty(STDIN_FILENO)) {
      plan.transcoder = std::make_unique<PtyRecorder::ConsoleInputTranscoder>();
    }
  }
  if (!IsBlank(options.replay_save_path)) {
    logger.debug("Saving input to replay file. Path={}", *options.replay_save_path);
    fs::path full = fs::absolute(*options.replay_save_path);
    // The target directory is created first, since the stream is opened inside it. A bare file
    // name still has a parent here because the path was made absolute.
    if (!full.parent_path().empty()) fs::create_directories(full.parent_path());
    // Typed input may hold passwords: the file is the owner's alone. It is
    // replaced only once complete, and a link at the path is not followed.
    auto stream = std::make_unique<platform::AtomicFileStream>(full.string(), 0600);
    plan.writer = std::make_unique<InputReplayFile::InputReplayWriter>(std::move(stream));
  }
  return plan;
}

void CompleteReplayWriter(InputPlan& plan, const Stopwatch& stopwatch) {
  if (!plan.writer) return;
  try {
    // The duration has to be in place before Complete finishes the file.
    plan.writer->total_duration = stopwatch.ElapsedSeconds();
    plan.writer->Complete();
  } catch (...) {
    // A replay file that cannot be written never costs the recording.
  }
}

// Sends the mouse-tracking reset when a forwarded recording ends, on every
// way out; declared after the console scopes so it runs before they restore.
struct MouseResetOnExit {
  bool forward;
  spdlog::logger& logger;
  ~MouseResetOnExit() { PtyRecorder::TryDisableTerminalMouseTracking(forward, logger); }
};

// Signals "ended" from a worker thread to the watch loop.
struct EndSignal {
  std::mutex mutex;
  // The `_any` variant is needed for the wait that also takes a stop token.
  std::condition_variable_any changed;
  bool ended = false;

  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex);
    return ended;
  }
  // True when set within `timeout`; a stop request on `stop` ends the wait.
  bool WaitFor(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns the state of `ended` and not the reason for waking, so a stop request gives false
    // unless the signal was set as well. The default token never ends the wait.
    return changed.wait_for(lock, stop, timeout, [this] { return ended; });
  }
};

// Runs on the reader thread until the output ends or a stop is requested. An end of output calls
// Finish, which also empties the decoder; a stop only flushes the merged text, so a half-received
// character is left out.
void ReadPtyOutput(platform::PtyProcess& pty, OutputReader& reader, std::stop_token stop,
                   spdlog::logger& logger) {
  char buffer[4096];
  while (true) {
    if (stop.stop_requested()) {
      reader.FlushPending();
      return;
    }
    platform::PtyProcess::ReadResult result = pty.Read(buffer, sizeof buffer);
    switch (result.status) {
      case platform::PtyProcess::ReadStatus::kData:
        reader.OnBytes(std::string_view(buffer, result.bytes));
        break;
      case platform::PtyProcess::ReadStatus::kEnd:
        logger.debug("PTY handle closed; treating as EOF.");
        reader.Finish();
        return;
      case platform::PtyProcess::ReadStatus::kInterrupted:
        // An interrupted read can mean a requested stop or a stream that went away, and only the
        // token tells them apart. The stop must therefore be requested before the read is
        // interrupted.
        if (stop.stop_requested()) {
          reader.FlushPending();
          return;
        }
        logger.debug("Read stream disposed; treating as EOF.");
        reader.Finish();
        return;
      case platform::PtyProcess::ReadStatus::kTimeout:
        // Nothing to record, but returning to the top of the loop lets a stop request be noticed
        // while the command is silent.
        break;
    }
  }
}

}  // namespace

std::unique_ptr<RecordingSession> PtyRecorder::Record(RecordOptions options, std::stop_token stop) {
  if (!options.logger) options.logger = DiscardingLogger();
  spdlog::logger& logger = *options.logger;
  fs::path cwd = options.working_directory && !text::IsBlank(*options.working_directory)
                     ? fs::absolute(*options.working_directory)
                     : fs::current_path();
  // The directory is settled first because both replay paths below are resolved against it.
  options.working_directory = cwd.lexically_normal().string();
  options.replay_save_path = ResolveRuntimePath(options.replay_save_path, *options.working_directory);
  options.replay_path = ResolveRuntimePath(options.replay_path, *options.working_directory);
  logger.debug("Start PTY recording. Command={} Width={} Height={} Cwd={}", options.command,
               options.width, options.height, *options.working_directory);
  // A quiet command is never abandoned and run again: on POSIX a pty that
  // opened delivers the command's output whenever it comes.
  try {
    // Only PtyUnavailableError leads to the fallback. Other errors go to the caller, as the
    // command may already have started and would otherwise run twice.
    return RecordWithPty(options, stop);
  } catch (const platform::PtyUnavailableError& e) {
    logger.debug("PTY backend unavailable. Falling back to process execution. {}", e.what());
  }
  return RecordWithProcessFallback(options, stop);
}

// Errors from the recording surface when the result is fetched. Since the task is launched with
// std::async, destroying the future waits for the recording to end.
std::future<std::unique_ptr<RecordingSession>> PtyRecorder::RecordAsync(RecordOptions options,
                                                                        std::stop_token stop) {
  return std::async(std::launch::async, [options = std::move(options), stop]() mutable {
    return Record(std::move(options), stop);
  });
}

std::unique_ptr<RecordingSession> PtyRecorder::RecordWithPty(const RecordOptions& options,
                                                             std::stop_token stop) {
  std::shared_ptr<spdlog::logger> logger_ptr = options.logger ? options.logger : DiscardingLogger();
  spdlog::logger& logger = *logger_ptr;
  const std::string cwd = options.working_directory.value_or(fs::current_path().string());
  // A replay takes the keyboard's place, so the console input is then left in its normal mode.
  const bool forward_input = options.forward_console && IsBlank(options.replay_path);

  platform::PtySpawnOptions spawn =
      BuildOptions(logger, options.command, options.width, options.height, options.keep_ci, cwd);
  logger.debug("Spawning PTY process. App={} Args={} Cwd={} Cols={} Rows={}", spawn.application,
               JoinArguments(spawn.arguments), spawn.working_directory, spawn.columns, spawn.rows);

  auto recording = std::make_unique<RecordingSession>(options.width, options.height);
  if (options.event_sink != nullptr) recording->SendEventsTo(options.event_sink);
  Stopwatch stopwatch;

  // The console scopes come before the spawn and are released in reverse order on every way out,
  // including a spawn that throws.
  std::unique_ptr<ConsoleInputMode> raw_input =
      forward_input ? ConsoleInputMode::TryEnableRaw(logger, true) : nullptr;
  std::unique_ptr<ConsoleOutputEncodingScope> utf8_output =
      TryUseUtf8ConsoleOutputEncoding(options.forward_console, logger);
  std::unique_ptr<ConsoleOutputMode> vt_output =
      options.forward_console ? ConsoleOutputMode::TryEnable(logger) : nullptr;
  MouseResetOnExit mouse_reset{options.forward_console, logger};

  // The caller may supply its own way to start the pseudo-terminal; the rest of this method only
  // uses the returned object.
  std::unique_ptr<platform::PtyProcess> pty =
      options.spawn_pty ? options.spawn_pty(spawn) : platform::PtyProcess::Spawn(spawn);
  logger.debug("PTY process spawned.");
  if (forward_input) PtyEcho::TrySetPtyEcho(pty->MasterFd(), false);

  // Forwarding gives up on a host terminal that stopped reading once the
  // recording is cancelled or being torn down.
  std::stop_source forward_stop;
  // Passes a cancellation on to the writer's own stop source. If the stop was already requested,
  // the callback runs right here.
  std::stop_callback forward_on_cancel(stop, [&forward_stop] { forward_stop.request_stop(); });
  ForwardWriter forward =
      options.forward_console ? TryOpenStandardOutput(logger, forward_stop.get_token()) : nullptr;
  // A failure here ends with the pty's destructor, which hangs up the child.
  InputPlan input = PrepareInput(options, logger, stop);

  // The reader works on the session and the stopwatch created above, so those must outlive the
  // reader thread.
  OutputReader reader(*recording, stopwatch, logger_ptr, std::move(forward), options.coalesce_ms,
                      options.fps);
  std::stop_source reader_stop;
  std::stop_source pump_stop;
  EndSignal reader_done;
  // Written by the reader thread before it signals and read only after the join, so it needs no
  // lock.
  std::exception_ptr reader_error;

  // Declared after everything the threads use, so that on any way out the
  // threads are woken and joined before those objects go away.
  struct Workers {
    platform::PtyProcess& pty;
    std::stop_source& reader_stop;
    std::stop_source& pump_stop;
    std::stop_source& forward_stop;
    std::thread reader;
    std::thread pump;
    ~Workers() {
      // All the stop requests go out before the first join, because either thread may be blocked
      // in a read or a write. After a normal end both threads are already joined and the joins are
      // skipped.
      reader_stop.request_stop();
      pump_stop.request_stop();
      forward_stop.request_stop();
      pty.Interrupt();
      if (reader.joinable()) reader.join();
      if (pump.joinable()) pump.join();
    }
  } workers{*pty, reader_stop, pump_stop, forward_stop, {}, {}};

  workers.reader = std::thread([&] {
    try {
      ReadPtyOutput(*pty, reader, reader_stop.get_token(), logger);
    } catch (...) {
      // An exception leaving a thread function would end the whole program, so it is kept and
      // looked at after the join.
      reader_error = std::current_exception();
    }
    // Reached after a failure too, so the watch loop also ends when the reader breaks.
    reader_done.Set();
  });
  if (input.source) {
    workers.pump = std::thread([&] {
      // The pump sends bytes to the pseudo-terminal and is also given the replay writer, which is
      // why the writer may be completed only after this thread is joined.
      PumpInput(*input.source, [&](std::string_view bytes) { return pty->Write(bytes); },
                pump_stop.get_token(), logger, &stopwatch, input.writer.get(),
                input.transcoder.get());
    });
  }

  bool reader_ended = false;
  bool child_exited = false;
  bool stop_requested = false;
  bool replay_grace_exceeded = false;
  std::optional<int> exit_code;
  // Watches for four endings: finished output, cancellation, the exit of the child, and a replay
  // running past its time. The wait for the child lasts at most kExitPollMs, so the other three
  // are checked again after each slice.
  try {
    while (true) {
      if (reader_done.IsSet()) {
        reader_ended = true;
        break;
      }
      if (stop.stop_requested()) {
        stop_requested = true;
        break;
      }
      if (pty->WaitForExit(kExitPollMs)) {
        child_exited = true;
        exit_code = pty->ExitCode();
        break;
      }
      if (input.replay_total_duration &&
          stopwatch.ElapsedSeconds() > *input.replay_total_duration + kReplayGraceSeconds) {
        replay_grace_exceeded = true;
        // A time-out shuts down just like a cancellation; the separate flag makes the method throw
        // once everything is finalised.
        stop_requested = true;
        break;
      }
    }
  } catch (...) {
    // The watch loop ends with whatever it noted.
  }

  if (replay_grace_exceeded) {
    logger.debug("Replay timeout exceeded ({:.1f}s + 1s). Finalizing PTY recording.",
                 *input.replay_total_duration);
  }
  if (child_exited && !reader_ended && !stop_requested) {
    logger.debug("PTY process exited. Draining remaining output...");
    // Output written just before the exit may still be waiting in the terminal, so the reader gets
    // a limited time to collect it. A cancellation cuts the wait short.
    if (reader_done.WaitFor(std::chrono::milliseconds(kDrainWindowMs), stop)) {
      reader_ended = true;
      logger.debug("Read task completed during drain window.");
    } else {
      logger.debug("Read task did not complete within drain window.");
    }
  }
  if (stop_requested) {
    // Requested before the interrupt, so that ReadPtyOutput takes the interrupted read for a stop
    // and not for the end of output.
    reader_stop.request_stop();
    pty->Interrupt();
  }
  pump_stop.request_stop();
  // The terminal closes as the child exits, but its exit status can lag a
  // moment behind; without this wait the hang-up below would turn a clean
  // exit into an unknown exit code.
  int exit_wait_ms = reader_ended && !stop_requested ? kDrainWindowMs : 0;
  // With a wait of 0 this only looks whether the child is already gone. If it is not, the exit
  // code stays empty.
  if (!exit_code && pty->WaitForExit(exit_wait_ms)) exit_code = pty->ExitCode();

  if (reader_ended) {
    logger.debug("PTY output stream ended. Finalizing recording.");
  } else if (stop_requested) {
    logger.debug("Cancellation requested. Finalizing partial PTY recording.");
  } else {
    logger.debug("PTY process exited. Finalizing recording.");
  }
  // Has to come before the wait for the reader, which may be stuck writing to a host terminal that
  // no longer reads.
  forward_stop.request_stop();
  pty->Dispose();
  if (!reader_done.WaitFor(std::chrono::milliseconds(kPtyCleanupTimeoutMs))) {
    logger.debug("PTY output reader did not stop within {}ms; continuing shutdown.",
                 kPtyCleanupTimeoutMs);
  }
  workers.reader.join();
  if (workers.pump.joinable()) workers.pump.join();
  // Safe to complete only now that the pump, which feeds the writer, has been joined.
  CompleteReplayWriter(input, stopwatch);

  logger.debug("PTY recording completed. Events={} ElapsedMs={}", recording->GetEventCount(),
               stopwatch.ElapsedMilliseconds());
  recording->exit_code = exit_code;
  recording->duration_seconds = stopwatch.ElapsedSeconds();

  // Checked after the replay file and the session are finalised. An IoError that IsExpectedPtyEof
  // recognises is dropped, and every other reader error goes to the caller.
  if (reader_error) {
    try {
      std::rethrow_exception(reader_error);
    } catch (const IoError& e) {
      // A terminal closed under the reader only ends the output.
      if (!IsExpectedPtyEof(e.what())) throw;
    }
  }
  // The session is discarded in this case, though events already passed to a sink have been
  // delivered.
  if (replay_grace_exceeded) throw TimeoutError(ReplayTimeoutMessage(*input.replay_total_duration));
  return recording;
}

// Runs the command over plain pipes, so the line-ending changes a terminal would make are done
// here. This thread waits for the process itself, while a cancellation callback and a timer end
// the command from outside.
std::unique_ptr<RecordingSession> PtyRecorder::RecordWithProcessFallback(
    const RecordOptions& options, std::stop_token stop) {
  std::shared_ptr<spdlog::logger> logger_ptr = options.logger ? options.logger : DiscardingLogger();
  spdlog::logger& logger = *logger_ptr;
  const std::string cwd = options.working_directory.value_or(fs::current_path().string());

  auto recording = std::make_unique<RecordingSession>(options.width, options.height);
  if (options.event_sink != nullptr) recording->SendEventsTo(options.event_sink);
  Stopwatch stopwatch;
  std::unique_ptr<ConsoleInputMode> raw_input =
      options.forward_console && IsBlank(options.replay_path)
          ? ConsoleInputMode::TryEnableRaw(logger, false)
          : nullptr;
  std::unique_ptr<ConsoleOutputEncodingScope> utf8_output =
      TryUseUtf8ConsoleOutputEncoding(options.forward_console, logger);
  std::unique_ptr<ConsoleOutputMode> vt_output =
      options.forward_console ? ConsoleOutputMode::TryEnable(logger) : nullptr;
  MouseResetOnExit mouse_reset{options.forward_console, logger};

  std::stop_source forward_stop;
  std::stop_callback forward_on_cancel(stop, [&forward_stop] { forward_stop.request_stop(); });
  ForwardWriter forward =
      options.forward_console ? TryOpenStandardOutput(logger, forward_stop.get_token()) : nullptr;
  OutputReader reader(*recording, stopwatch, logger_ptr, std::move(forward), options.coalesce_ms,
                      options.fps);

  // argv /bin/sh -c <command>: the runner joins stderr into the output pipe,
  // so no quoting of the command is involved.
  platform::ProcessOptions process_options;
  process_options.file = "/bin/sh";
  process_options.args = {"-c", BuildShellCommand(options.command, options.keep_ci)};
  process_options.working_directory = cwd;
  process_options.pipe_stdin = true;
  process_options.capture_stdout = true;
  process_options.merge_stderr = true;
  // The callback refers to `reader`, which is declared before the process and so outlives it.
  process_options.on_stdout = [&reader](std::string_view bytes) {
    reader.OnBytes(TranslateFallbackOutput(bytes));
  };
  logger.debug("Using process fallback. FileName={} Arguments={} Cwd={}", process_options.file,
               JoinArguments(process_options.args), cwd);

  std::unique_ptr<platform::Process> process = platform::Process::Start(process_options);
  logger.debug("Fallback process started. Pid={}", process->Pid());

  // Cancellation and the replay time-out end the command's whole process
  // group, so a descendant holding the output pipe cannot keep the
  // recording open.
  std::mutex kill_mutex;
  // Once this is set, no further kill is sent: the process number is free again after the wait and
  // could belong to someone else.
  bool reaped = false;
  // Declared before the helpers' cleanup so that they outlive the pump and
  // the timer.
  InputPlan input;
  // Atomic because the timer thread sets it while this thread is waiting.
  std::atomic<bool> replay_timeout_fired{false};
  auto kill_group = [&] {
    // The lock is held over both the check and the kill, so the flag cannot change between them.
    std::lock_guard<std::mutex> lock(kill_mutex);
    if (!reaped) process->KillGroup(SIGKILL);
  };
  // On a failure after the start: stop the helpers, end the command, then
  // join (the pump may be blocked writing to the command's input).
  struct Cleanup {
    platform::Process& process;
    // A reference, so the destructor sees the value at the end and not the one at construction.
    const bool& reaped;
    std::stop_source pump_stop;
    std::thread pump;
    std::jthread timer;
    ~Cleanup() {
      pump_stop.request_stop();
      if (timer.joinable()) {
        timer.request_stop();
        timer.join();
      }
      if (!reaped) process.KillGroup(SIGKILL);
      process.Wait();
      if (pump.joinable()) pump.join();
    }
  } cleanup{*process, reaped, {}, {}, {}};
  // Optional so that it can be taken down early, before the end of the scope.
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  // If the stop was already requested, this kills the group at once on the current thread.
  on_cancel.emplace(stop, kill_group);

  // Comes after the cleanup object exists, so an unreadable replay file still ends the command
  // that was started.
  input = PrepareInput(options, logger, stop);
  if (input.source) {
    cleanup.pump = std::thread([&] {
      PumpInput(*input.source,
                [&](std::string_view bytes) {
                  return process->WriteStdin(TranslateFallbackInput(bytes));
                },
                cleanup.pump_stop.get_token(), logger, &stopwatch, input.writer.get(), nullptr);
    });
  }
  if (input.replay_total_duration) {
    auto limit = SaturatingSeconds(*input.replay_total_duration + kReplayGraceSeconds);
    cleanup.timer = std::jthread([&, limit](std::stop_token timer_stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock<std::mutex> lock(mutex);
      if (never.wait_for(lock, timer_stop, limit, [] { return false; })) return;
      // The predicate is constantly false, so the wait returns false both for a time-out and for a
      // stop. This check tells them apart and keeps a finished recording from being marked as
      // timed out.
      if (timer_stop.stop_requested()) return;
      // Set before the kill, so the flag is already up when the kill makes the main wait return.
      replay_timeout_fired = true;
      kill_group();
    });
  }

  int exit_code = process->Wait();  // exit and drained output
  {
    std::lock_guard<std::mutex> lock(kill_mutex);
    reaped = true;
  }
  // Destroying the callback waits for one that is still running on another thread, so no
  // cancellation kill is under way after this line.
  on_cancel.reset();
  // All output has been delivered by now, so the leftover text is the last thing recorded.
  reader.Finish();
  bool cancelled = stop.stop_requested();
  if (cleanup.timer.joinable()) {
    cleanup.timer.request_stop();
    // Joined before the flag is read further down, so a time-out that is just firing is not
    // missed.
    cleanup.timer.join();
  }
  cleanup.pump_stop.request_stop();
  if (cleanup.pump.joinable()) cleanup.pump.join();
  CompleteReplayWriter(input, stopwatch);

  logger.debug("Fallback recording completed. ExitCode={} Events={} ElapsedMs={} Canceled={}",
               exit_code, recording->GetEventCount(), stopwatch.ElapsedMilliseconds(),
               cancelled ? "True" : "False");
  recording->exit_code = exit_code;
  recording->duration_seconds = stopwatch.ElapsedSeconds();
  if (replay_timeout_fired) throw TimeoutError(ReplayTimeoutMessage(*input.replay_total_duration));
  return recording;
}

// A terminal would send LF as CR LF, but a pipe does not, and a bare LF would leave the cursor in
// its column. "a\nb" becomes "a\r\nb".
std::string PtyRecorder::TranslateFallbackOutput(std::string_view bytes) {
  std::string translated;
  translated.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') translated.push_back('\r');
    translated.push_back(c);
  }
  return translated;
}

// Enter arrives from a keyboard as CR, which a terminal would turn into LF for the command. The
// length stays the same.
std::string PtyRecorder::TranslateFallbackInput(std::string_view bytes) {
  std::string translated(bytes);
  for (char& c : translated) {
    if (c == '\r') c = '\n';
  }
  return translated;
}

platform::PtySpawnOptions PtyRecorder::BuildOptions(spdlog::logger&, const std::string& command,
                                                    int width, int height, bool keep_ci,
                                                    const std::string& working_directory) {
  platform::PtySpawnOptions spawn;
  spawn.name = "scrivette";
  spawn.columns = width;
  spawn.rows = height;
  spawn.working_directory = working_directory;
  spawn.application = "/bin/sh";
  spawn.arguments = {"-c", BuildShellCommand(command, keep_ci)};
  // The inherited environment still contains the CI variables; clearing them is left to the shell
  // command one line up.
  spawn.environment = BuildEnvironment(width, height);
  return spawn;
}

std::string PtyRecorder::BuildShellCommand(const std::string& command, bool keep_ci) {
  return BuildShellCommand(ShellFamily::kPosix, command, keep_ci);
}

std::string PtyRecorder::BuildShellCommand(ShellFamily shell, const std::string& command,
                                           bool keep_ci) {
  // Otherwise the variables are cleared inside the shell itself: "make" becomes "unset CI
  // TF_BUILD; make" on POSIX.
  if (keep_ci) return command;
  if (shell == ShellFamily::kWindows) return "set \"CI=\" && set \"TF_BUILD=\" && " + command;
  return "unset CI TF_BUILD; " + command;
}

std::vector<std::string> PtyRecorder::BuildWindowsPtyArguments(const std::string& shell_command) {
  // The command is the last argument and follows /c, so QuoteArgs only wraps it in quotes and does
  // not escape quotes inside it.
  return PtyCommandLine::QuoteArgs("cmd.exe", {"/d", "/s", "/c", shell_command});
}

std::string PtyRecorder::BuildWindowsFallbackArguments(const std::string& shell_command) {
  // The redirection stands outside the quotes, so it covers the output of the whole command text.
  return "/d /s /c \"" + shell_command + "\" 2>&1";
}

uint32_t PtyRecorder::RawConsoleInputMode(uint32_t old_mode, bool keep_mouse) {
  constexpr uint32_t kSet = 0x0040 | 0x0080 | 0x0200;
  constexpr uint32_t kCleared = 0x0001 | 0x0002 | 0x0004;
  // Bits in neither mask keep their old value: 0x01F7 becomes 0x03F0, or 0x03E0 when the mouse bit
  // is dropped as well.
  uint32_t mode = (old_mode | kSet) & ~kCleared;
  if (!keep_mouse) mode &= ~uint32_t{0x0010};
  return mode;
}

// Only adds bits, so modes already enabled stay on: 0x0003 becomes 0x000F.
uint32_t PtyRecorder::VtConsoleOutputMode(uint32_t old_mode) { return old_mode | 0x000D; }

std::map<std::string, std::string> PtyRecorder::BuildEnvironment(int width, int height) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    size_t equals = pair.find('=');
    // Entries without a name or without an equals sign cannot be stored as a pair and are left
    // out.
    if (equals == std::string_view::npos || equals == 0) continue;
    // Split at the first equals sign, so "A=b=c" keeps "b=c" as its value. If a name occurs twice,
    // the later entry wins.
    environment[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
  }
  // Set after the copy so that the recording's size replaces any inherited values.
  environment["COLUMNS"] = std::to_string(width);
  environment["LINES"] = std::to_string(height);
  return environment;
}

std::optional<std::string> PtyRecorder::ResolveRuntimePath(const std::optional<std::string>& path,
                                                           const std::string& base) {
  // Blank and absolute paths come back unchanged. A relative one is joined and tidied:
  // "out/../in.json" under "/work" gives "/work/in.json".
  if (IsBlank(path)) return path;
  fs::path p(*path);
  if (p.is_absolute()) return path;
  return (fs::path(base) / p).lexically_normal().string();
}

}  // namespace scrivette::record
