// Set-up, output pump, resize watcher and the end of an interactive session.
#include "record/interactive_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/text.h"
#include "platform/terminal_mode.h"
#include "record/asciicast.h"
#include "record/host_terminal_filter.h"
#include "record/pty_recorder.h"

// Runs a command or shell on a pseudo-terminal, copies its output to the host terminal and ends
// the session in a fixed order. Run builds the shared state, spawns coroutines on one io_context
// and blocks in io_->run() until they have finished. Child output flows from pty_stream_ through
// OutputPump to OnOutputText, which updates the emulator first and then feeds the cast, the
// running recording and the host. AwaitEnd notices the end of the child, the pump or the session,
// and ShutDown then completes a running recording, cancels the tasks, disposes of the PTY, drains
// the save queue and writes the cast.
extern char** environ;

namespace scrivette::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in when the options carry no logger, so the session can log without null checks. The
// static is built once and shared by later sessions.
std::shared_ptr<spdlog::logger> DiscardingLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("scrivette-interactive-discard");
    l->set_level(spdlog::level::off);
    return l;
  }();
  return logger;
}

// A missing value counts as blank, like one the text helper calls blank. Run creates cast_ only
// when this is false for the path, which is why ShutDown may dereference save_cast_path once cast_
// is set.
bool IsBlank(const std::optional<std::string>& value) {
  return !value || text::IsBlank(*value);
}

// A descriptor for `fd` whose file status flags are ours alone: terminals and
// pipes are opened again through /proc (asio makes its descriptors
// non-blocking, which must not leak into the shell's description of the
// terminal); anything else is duplicated. -1 on failure.
int OpenOwnDescription(int fd, int access) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
    // Duplicating a descriptor shares its status flags with the original, while opening the /proc
    // path creates a separate description. O_NOCTTY keeps that open from making the terminal our
    // controlling terminal.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) return own;
  }
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

class SteadyClock : public InteractiveClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
};

// Raw input on the host terminal for the session, or none: not a terminal,
// a background job (its terminal belongs to the foreground job), or the
// change failed.
std::unique_ptr<platform::TerminalModeScope> EnableRawInput(const HostTerminal& host,
                                                            spdlog::logger& logger) {
  if (!host.IsInputTerminal()) return nullptr;
  // This test has to come before the mode change: a background job that changes its terminal's
  // settings is normally stopped by SIGTTOU.
  if (!platform::IsForegroundProcessGroup(host.InputFd())) {
    logger.debug("Not the terminal's foreground job; leaving the terminal settings alone.");
    return nullptr;
  }
  platform::TerminalModeFailure failure;
  auto scope = platform::TerminalModeScope::TryEnableRaw(host.InputFd(), &failure);
  if (!scope) {
    logger.debug("{} failed while enabling raw terminal input. errno={}",
                 failure.call ? failure.call : "tcsetattr", failure.error_number);
    return nullptr;
  }
  logger.debug("Enabled raw console input for interactive capture.");
  return scope;
}

}  // namespace

// ---- public pieces -------------------------------------------------------

InteractiveCapture InteractiveCapture::Screenshot(std::shared_ptr<ScreenBuffer> screen) {
  return InteractiveCapture(std::move(screen), {});
}

InteractiveCapture InteractiveCapture::Recording(std::vector<TerminalFrame> frames) {
  if (frames.empty()) throw ArgumentError("At least one frame is required.", "frames");
  // The pointer is copied out before `frames` is moved from. The first frame's screen thus also
  // serves as the capture's still image.
  std::shared_ptr<ScreenBuffer> screen = frames.front().screen;
  return InteractiveCapture(std::move(screen), std::move(frames));
}

std::shared_ptr<HostTerminal> FdHostTerminal::Process() {
  return std::make_shared<FdHostTerminal>(STDIN_FILENO, STDOUT_FILENO);
}

bool FdHostTerminal::IsInputTerminal() const { return isatty(input_fd_) == 1; }

bool FdHostTerminal::IsOutputRedirected() const { return isatty(output_fd_) != 1; }

std::optional<std::pair<int, int>> FdHostTerminal::WindowSize() const {
  // Output is asked first and input second, so a session whose output goes to a pipe can still
  // learn the size from the terminal on its input. A size with a zero column or row count is
  // passed over, because a terminal may report 0 when none has been set.
  for (int fd : {output_fd_, input_fd_}) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      return std::make_pair(static_cast<int>(size.ws_col), static_cast<int>(size.ws_row));
    }
  }
  return std::nullopt;
}

std::shared_ptr<InteractiveClock> InteractiveClock::Steady() {
  static const std::shared_ptr<InteractiveClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

void InteractiveRecorder::Run(InteractiveRecorderOptions options, std::stop_token cancel) {
  // Checked before the session exists, so a bad key set fails with no process spawned and no
  // terminal setting changed.
  if (options.screenshot_key.empty() || options.record_key.empty() || options.pause_key.empty()) {
    throw ArgumentError("Screenshot, recording, and pause keys are required.");
  }
  InteractiveSession session(std::move(options));
  session.Run(cancel);
}

std::string InteractiveRecorder::DefaultShell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && !text::IsBlank(shell)) return shell;
  // The error_code overload makes a failed lookup count as "not there" instead of throwing.
  // /bin/sh is the last resort and is returned without a check.
  std::error_code ec;
  if (fs::exists("/bin/bash", ec)) return "/bin/bash";
  return "/bin/sh";
}

std::map<std::string, std::string> InteractiveRecorder::BuildEnvironment(
    int width, int height, bool keep_ci_environment) {
  std::map<std::string, std::string> environment = PtyRecorder::BuildEnvironment(width, height);
  // Programs look at these variables to decide whether they run on a build server, and may then
  // drop colour or prompts. They are erased from the child's map only; this process keeps its own
  // environment.
  if (!keep_ci_environment) {
    environment.erase("CI");
    environment.erase("TF_BUILD");
  }
  return environment;
}

platform::PtySpawnOptions InteractiveRecorder::BuildOptions(
    int width, int height, bool keep_ci_environment, const std::vector<std::string>& command) {
  platform::PtySpawnOptions spawn;
  spawn.name = "scrivette";
  spawn.columns = width;
  spawn.rows = height;
  spawn.working_directory = fs::current_path().string();
  // The first element is the program and the rest are its arguments: {"vim", "a.txt"} gives
  // application "vim" with arguments {"a.txt"}. An empty command starts the default shell with -i,
  // so it behaves as an interactive one.
  if (!command.empty()) {
    spawn.application = command.front();
    spawn.arguments.assign(command.begin() + 1, command.end());
  } else {
    spawn.application = DefaultShell();
    spawn.arguments = {"-i"};
  }
  spawn.environment = BuildEnvironment(width, height, keep_ci_environment);
  return spawn;
}

bool InteractiveRecorder::HasNestedChildProcesses(pid_t) {
  // Only the Windows console ends a session on Ctrl+D at the shell's prompt;
  // everywhere else the key always belongs to the child.
  return true;
}

// Comparison ignores case, so "ConHost.exe" gives false and "bash" gives true. A blank name gives
// false, as nothing is known about the process.
bool InteractiveRecorder::IsShellChildProcess(std::string_view executable_name) {
  if (text::IsBlank(executable_name)) return false;
  return !text::EqualsIgnoreCase(executable_name, "conhost.exe") &&
         !text::EqualsIgnoreCase(executable_name, "conhost");
}

// ---- host output and the gate --------------------------------------------

HostOutput::HostOutput(int fd) {
  fd_ = -1;
  struct stat info {};
  // Only terminals and pipes are opened again. A regular file must keep the caller's descriptor,
  // because a new description would start at offset 0 and write over what is already there.
  if (fstat(fd, &info) == 0 && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  owned_ = fd_ >= 0;
  // A borrowed descriptor stays the caller's: owned_ is false and the destructor leaves it open.
  if (!owned_) fd_ = fd;
}

HostOutput::~HostOutput() {
  if (owned_) ::close(fd_);
}

// Short writes are normal on a terminal: if 4 of 10 bytes are taken, the view shrinks to the
// remaining 6 and the loop goes on. The call blocks its thread, so no other task on the session's
// context runs until it returns.
void HostOutput::Write(std::string_view bytes, std::stop_token stop) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (stop.stop_requested()) throw OperationCanceled();
      // The timeout bounds how long a stop request can go unseen to about 100 ms. The result of
      // poll is not needed, since the next write shows whether there is room.
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, 100);
      continue;
    }
    throw IoError(std::string("Writing to the terminal failed: ") + std::strerror(errno));
  }
}

AsyncGate::AsyncGate(asio::io_context& io) : wake_(io) {
  // The timer serves as a condition variable: with this expiry it does not fire by itself, and
  // waiters resume when Release or WakeAll cancels it.
  wake_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> AsyncGate::Acquire(const std::atomic<bool>& cancelled) {
  // Release wakes every waiter, and the first to resume takes the slot, so the others must test
  // held_ again and go back to waiting. No lock is needed, because nothing suspends between the
  // last test and setting held_.
  while (held_) {
    if (cancelled.load()) throw OperationCanceled();
    asio::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (cancelled.load()) throw OperationCanceled();
  held_ = true;
}

bool AsyncGate::TryAcquire() {
  if (held_) return false;
  held_ = true;
  return true;
}

// There is no queue order: cancelling only schedules the waiters, so another caller may take the
// slot before they resume.
void AsyncGate::Release() {
  held_ = false;
  wake_.cancel();
}

// Leaves held_ as it is. The cancelled flag must be set before this call, or the waiters find the
// gate still held and wait again.
void AsyncGate::WakeAll() { wake_.cancel(); }

// ---- the session -----------------------------------------------------------

InteractiveSession::InteractiveSession(InteractiveRecorderOptions options)
    : options_(std::move(options)),
      logger_(options_.logger ? options_.logger : DiscardingLogger()),
      host_(options_.host ? options_.host : FdHostTerminal::Process()),
      clock_(options_.clock ? options_.clock : InteractiveClock::Steady()),
      pump_finished_(std::make_shared<std::atomic<bool>>(false)),
      input_finished_(std::make_shared<std::atomic<bool>>(true)),
      resize_finished_(std::make_shared<std::atomic<bool>>(true)) {}

InteractiveSession::~InteractiveSession() {
  // Only reached with the save worker still running when set-up failed
  // after starting it.
  if (save_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(save_mutex_);
      // Set under the mutex so that a worker between testing its condition and going to sleep
      // cannot miss the change. The join is required, since destroying a joinable std::thread
      // terminates the program.
      save_closing_ = true;
    }
    save_changed_.notify_all();
    save_thread_.join();
  }
}

std::chrono::steady_clock::time_point InteractiveSession::Now() const { return clock_->Now(); }

double InteractiveSession::ElapsedSeconds() const {
  return std::chrono::duration<double>(Now() - session_start_).count();
}

asio::awaitable<void> InteractiveSession::Sleep(std::chrono::milliseconds duration) {
  // Cancel only reaches timers already in timers_, so a sleep that begins afterwards has to be
  // refused here.
  if (cancelled()) throw OperationCanceled();
  asio::steady_timer timer(*io_, duration);
  timers_.insert(&timer);
  // timers_ holds a pointer into this coroutine's frame. The guard is declared after the timer and
  // so is destroyed before it, which removes the pointer while the timer still exists, also when
  // an exception leaves the function.
  struct Unregister {
    std::set<asio::steady_timer*>& timers;
    asio::steady_timer* timer;
    ~Unregister() { timers.erase(timer); }
  } unregister{timers_, &timer};
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The wait's error code is dropped, so the flag is what tells a cancelled wait from one that ran
  // its time.
  if (cancelled()) throw OperationCanceled();
}

// The timer is deliberately kept out of timers_, so Cancel cannot find it. ShutDown needs this, as
// it keeps waiting after it has cancelled the session.
asio::awaitable<void> InteractiveSession::SleepThroughCancel(std::chrono::milliseconds duration) {
  asio::steady_timer timer(*io_, duration);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void InteractiveSession::Spawn(asio::awaitable<void> task, const char* failure_message,
                               std::shared_ptr<std::atomic<bool>> finished) {
  // The input and resize flags start out true and turn false only here, so ShutDown does not wait
  // for a task that was never started. The completion handler sets the flag on success and failure
  // alike. A failed task does not stop the session directly, but AwaitEnd ends it once the pump's
  // flag is set.
  if (finished) finished->store(false);
  asio::co_spawn(*io_, std::move(task),
                 [this, failure_message, finished](std::exception_ptr failure) {
                   if (finished) finished->store(true);
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const OperationCanceled&) {
                   } catch (const std::exception& e) {
                     logger_->debug("{} {}", failure_message, e.what());
                   }
                 });
}

void InteractiveSession::Cancel() {
  // Both the stop callback and ShutDown lead here, and the exchange lets only the first call act.
  // The flag is set before anything is woken, so resumed tasks see it. Call this on the io_
  // thread, because timers_ and the streams have no lock.
  if (cancelled_.exchange(true)) return;
  session_stop_.request_stop();
  // Cancelling only queues the waiters' handlers; none runs inside this loop, so no Sleep can
  // erase its entry from timers_ during the iteration.
  for (asio::steady_timer* timer : timers_) timer->cancel();
  asio::error_code ignored;
  if (pty_stream_) pty_stream_->cancel(ignored);
  if (input_stream_) input_stream_->cancel(ignored);
  if (input_gate_) input_gate_->WakeAll();
}

bool InteractiveSession::HostOverlayAllowed() const { return !output_redirected_; }

void InteractiveSession::WriteHost(std::string_view bytes) {
  host_output_->Write(bytes, session_stop_.get_token());
}

// Passes no stop token, so a full terminal is waited for even after session_stop_ is set.
// WriteHost would give up there, and the closing sequences could be lost.
void InteractiveSession::WriteHostAfterEnd(std::string_view bytes) { host_output_->Write(bytes); }

void InteractiveSession::Run(std::stop_token cancel) {
  // Set-up.
  emulator_ = std::make_unique<TerminalEmulator>(options_.width, options_.height, options_.theme);
  placement_ = {};
  recording_frames_.reset();
  session_start_ = Now();
  last_output_ticks_ = session_start_.time_since_epoch().count();
  if (!IsBlank(options_.save_cast_path)) {
    cast_ = std::make_unique<RecordingSession>(options_.width, options_.height);
  }
  platform::PtySpawnOptions spawn = InteractiveRecorder::BuildOptions(
      options_.width, options_.height, options_.keep_ci_environment, options_.command);

  io_ = std::make_unique<asio::io_context>(1);
  input_gate_ = std::make_unique<AsyncGate>(*io_);
  // The callback runs on whichever thread requests the stop, or right here if that has already
  // happened, so io_ must exist first. The stop is requested directly because the session thread
  // may be blocked in HostOutput::Write, where a posted Cancel could not run. Cancel itself is
  // posted because it touches state that belongs to the session thread.
  std::stop_callback on_cancel(cancel, [this] {
    session_stop_.request_stop();
    asio::post(*io_, [this] { Cancel(); });
  });

  host_output_ = std::make_unique<HostOutput>(host_->OutputFd());
  output_redirected_ = host_->IsOutputRedirected();

  const bool host_console = options_.use_host_console;
  std::unique_ptr<platform::TerminalModeScope> raw_input;
  if (host_console) {
    raw_input = EnableRawInput(*host_, *logger_);
    // Console output encoding and output modes have nothing to change on a
    // POSIX terminal.
    if (!output_redirected_) {
      try {
        WriteHost(PtyRecorder::kMouseTrackingReset);
      } catch (const std::exception& e) {
        logger_->debug("Failed to send terminal mouse tracking reset sequence. {}", e.what());
      }
    }
  }

  logger_->debug("Spawning interactive PTY process. App={} Cols={} Rows={}", spawn.application,
                 spawn.columns, spawn.rows);
  pty_ = options_.spawn_pty ? options_.spawn_pty(spawn) : platform::PtyProcess::Spawn(spawn);
  // The stream closes the descriptor it is given, so it gets a duplicate and pty_ keeps its own.
  pty_stream_.emplace(*io_, fcntl(pty_->MasterFd(), F_DUPFD_CLOEXEC, 0));

  if (options_.on_screen_changed) options_.on_screen_changed(emulator_->Buffer().Clone());
  if (options_.get_host_size) {
    Spawn(ResizeWatcher(), "Interactive resize watcher failed.", resize_finished_);
  }

  if (host_console && !output_redirected_) {
    try {
      // Comes before io_->run(), when no pump has copied anything yet, so the clearing cannot
      // erase child output. On failure the terminal settings and the child are released before the
      // error goes on to the caller.
      WriteHostAfterEnd(InteractiveRecorder::kClearHostSequence);
    } catch (...) {
      raw_input.reset();
      pty_->Dispose();
      throw;
    }
  }

  Spawn(OutputPump(), "Interactive output pump failed.", pump_finished_);
  save_thread_ = std::thread([this] { SaveWorker(); });

  if (host_console) {
    router_ = std::make_unique<InteractiveInputRouter>(options_.screenshot_key,
                                                       options_.record_key, options_.pause_key,
                                                       options_.forward_mouse);
    int input = OpenOwnDescription(host_->InputFd(), O_RDONLY);
    if (input >= 0) {
      input_stream_.emplace(*io_);
      asio::error_code ec;
      // assign takes ownership only on success, so a refused descriptor is closed here and
      // input_stream_ is emptied again. InputLoop is started either way.
      input_stream_->assign(input, ec);
      if (ec) {
        ::close(input);
        input_stream_.reset();
      }
    }
    Spawn(InputLoop(), "Interactive input or capture failed.", input_finished_);
    Spawn(HintStartUp(), "Interactive notification failed.");
  }

  std::exception_ptr shutdown_failure;
  asio::co_spawn(
      *io_,
      [this]() -> asio::awaitable<void> {
        try {
          co_await AwaitEnd();
        } catch (...) {
          // The failure is stored, not passed on, so that ShutDown still runs. ShutDown is awaited
          // after the handler because co_await is not allowed inside a catch block.
          polling_failure_ = std::current_exception();
        }
        co_await ShutDown();
      },
      [&shutdown_failure](std::exception_ptr failure) { shutdown_failure = failure; });
  // Blocks until the context has no work left. The coroutines above begin to run only here.
  io_->run();

  // Put the host terminal back.
  if (host_console) {
    if (!output_redirected_) {
      try {
        WriteHostAfterEnd(PtyRecorder::kMouseTrackingReset);
      } catch (const std::exception& e) {
        logger_->debug("Failed to send terminal mouse tracking reset sequence. {}", e.what());
      }
      try {
        WriteHostAfterEnd(InteractiveRecorder::kClearHostSequence);
      } catch (const std::exception& e) {
        logger_->debug("Failed to clear the terminal. {}", e.what());
      }
    }
    // Raw mode is given up before the closing line is written, so that line appears under the
    // terminal's own settings. The writes around it each catch their own errors, so one failure
    // does not skip the remaining steps.
    raw_input.reset();
    try {
      WriteHostAfterEnd(std::string(InteractiveRecorder::kFinishedLine) + "\n");
    } catch (const std::exception& e) {
      logger_->debug("Failed to write the closing line. {}", e.what());
    }
  }
  // Rethrown only after the terminal has been put back. If both failures exist, the one from
  // waiting for the end wins.
  if (polling_failure_) std::rethrow_exception(polling_failure_);
  if (shutdown_failure) std::rethrow_exception(shutdown_failure);
}

// ---- output ----------------------------------------------------------------

asio::awaitable<void> InteractiveSession::OutputPump() {
  char buffer[4096];
  // Decoder and filter live across reads because a read can end anywhere. If "é" (C3 A9) is split
  // after C3, the decoder has to remember that byte until the next read, and a read may yield no
  // text at all.
  text::Utf8Decoder decoder;
  std::string text;
  text.reserve(8192);
  HostTerminalSequenceFilter filter(options_.forward_mouse);
  bool output_ended = false;
  while (!cancelled()) {
    asio::error_code ec;
    size_t n = co_await pty_stream_->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A cancelled read leaves output_ended false, so whatever the filter still holds is dropped
      // instead of being written to the host.
      if (cancelled() || ec == asio::error::operation_aborted) break;
      // The terminal closes with EIO once the child and everything it
      // started have let go of it: the normal end of the output.
      if (ec == asio::error::eof || ec.value() == EIO) {
        logger_->debug("PTY handle closed; treating as EOF.");
        output_ended = true;
        break;
      }
      throw IoError("Reading the child's output failed: " + ec.message());
    }
    if (n == 0) {
      output_ended = true;
      break;
    }
    text.clear();
    decoder.Decode(std::string_view(buffer, n), text);
    if (!text.empty()) OnOutputText(text, filter);
  }
  // Nothing more will complete what the filter holds back.
  if (output_ended && options_.use_host_console) {
    std::string held = filter.Flush();
    if (!held.empty()) WriteHost(held);
  }
}

void InteractiveSession::OnOutputText(const std::string& text,
                                      HostTerminalSequenceFilter& filter) {
  // The emulator goes first, because the recording frame and the screen clone below are meant to
  // show this text.
  emulator_->Parser().Process(text);
  last_output_ticks_ = Now().time_since_epoch().count();
  // The cast gets the decoded text before host filtering, and goes on receiving events while a
  // recording is paused; is_paused_ holds back only recording frames.
  if (cast_) cast_->AddEvent(ElapsedSeconds(), text);
  if (recording_frames_ && !is_paused_) AppendRecordingFrame();
  if (options_.on_screen_changed) options_.on_screen_changed(emulator_->Buffer().Clone());
  if (!options_.use_host_console) return;
  std::string filtered = filter.Filter(text);
  if (filtered.empty()) return;
  WriteHost(filtered);
  // Drawn again after the child's text, which may have overwritten it. When the filter lets
  // nothing through, the host screen is unchanged and this is skipped.
  RenderPersistentIndicator();
}

asio::awaitable<void> InteractiveSession::ResizeWatcher() {
  std::pair<int, int> applied{options_.width, options_.height};
  std::pair<int, int> pending{0, 0};
  std::chrono::steady_clock::time_point pending_since{};
  while (!cancelled()) {
    co_await Sleep(50ms);
    auto [columns, rows] = options_.get_host_size();
    // Clamping to at least 1 also keeps {0, 0} free as the mark for "nothing pending", since no
    // clamped size can equal it.
    std::pair<int, int> size{std::max(columns, 1), std::max(rows, 1)};
    if (size == applied) {
      pending = {0, 0};
    } else if (size == pending) {
      // A new size must hold for 150 ms before it is applied, so dragging a window does not resize
      // the child at each step. From 80x24, a first look at 100x30 makes it pending; seeing 101x30
      // next restarts the wait, and a return to 80x24 drops it.
      if (Now() - pending_since >= 150ms) {
        pty_->Resize(size.first, size.second);
        emulator_->Buffer().Resize(size.first, size.second);
        applied = size;
        pending = {0, 0};
        if (options_.on_screen_changed) options_.on_screen_changed(emulator_->Buffer().Clone());
      }
    } else {
      pending = size;
      pending_since = Now();
    }
  }
}

// ---- the end -----------------------------------------------------------------

asio::awaitable<void> InteractiveSession::AwaitEnd() {
  while (!cancelled() && !pump_finished_->load()) {
    if (pty_->WaitForExit(0)) co_return;
    // Sleep would throw on cancellation, and Run would then store that as polling_failure_ and
    // rethrow it. This wait lets the loop condition end things quietly, within about 50 ms.
    co_await SleepThroughCancel(50ms);
  }
}

asio::awaitable<void> InteractiveSession::ShutDown() {
  // 1. Let the rest of an exited child's output arrive.
  if (pty_->WaitForExit(0)) {
    // The exit can be seen before the pump has read what the terminal still holds. The limit is
    // needed because a process the child left behind can keep the terminal open, so the end of
    // output may not come. It uses the real clock, not clock_, so a supplied clock that stands
    // still cannot stall it.
    auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (!pump_finished_->load() && std::chrono::steady_clock::now() < deadline) {
      co_await SleepThroughCancel(10ms);
    }
  }
  // 2. A recording still running is completed as the record key would,
  // without waiting for the output to settle.
  if (recording_frames_) {
    InteractiveCapture capture = CompleteRunningRecording();
    recording_indicator_visible_ = false;
    is_paused_ = false;
    ++notification_version_;
    try {
      ClearPersistentIndicator();
    } catch (const std::exception& e) {
      logger_->debug("Interactive notification failed. {}", e.what());
    }
    QueueSaveCapture(std::move(capture));
  }
  // 3.-5.
  Cancel();
  while (!resize_finished_->load()) co_await SleepThroughCancel(5ms);
  pty_->Dispose();
  // 6. The tasks end on the cancellation; queued saves still run.
  while (!pump_finished_->load() || !input_finished_->load()) {
    co_await SleepThroughCancel(5ms);
  }
  while (true) {
    {
      std::lock_guard<std::mutex> lock(save_mutex_);
      // Testing and closing share one lock, so the state cannot change between them. Polling with
      // a timer, instead of joining at once, keeps io_ running the handlers the worker posts to
      // it.
      if (save_queue_.empty() && !save_busy_) {
        save_closing_ = true;
        break;
      }
    }
    co_await SleepThroughCancel(10ms);
  }
  save_changed_.notify_all();
  save_thread_.join();
  // 7.
  if (cast_) {
    const std::string& path = *options_.save_cast_path;
    try {
      logger_->debug("Saving interactive asciicast to {}", path);
      AsciicastWriter::WriteToFile(path, *cast_);
      logger_->debug("Saved interactive asciicast to {} Events={}", path, cast_->GetEventCount());
    } catch (const std::exception& e) {
      logger_->error("Failed to save interactive asciicast to {}.\n{}", path, e.what());
    }
  }
}

}  // namespace scrivette::record
