/*
 * Runs one program on a pseudo-terminal, keeps an emulated screen of its output and answers
 * requests about it. Start spawns the child and begins three coroutines: one feeds output to the
 * emulator, one polls for the child's exit and one writes the snapshot file. Output, resizes and
 * state changes meet in ChangedLocked, which raises the version, wakes waiting reads and signals
 * the writer. Once those coroutines run, gate_ guards the emulator and the snapshot, while
 * persist_gate_ orders the file writes. DisposeAsync comes last and winds the parts down in a
 * fixed order.
 */
#include "session/session_runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/text.h"
#include "session/input_encoding.h"
#include "session/process_info.h"
#include "session/session_files.h"
#include "svg/svg_renderer.h"
#include "theme/theme.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDimension = 500;
// A send the child does not take in within this time (its terminal input
// queue is full and nothing reads it) is given up, so that one stuck send
// cannot keep every later request, a stop included, from being served.
constexpr std::chrono::seconds kSendTimeout{5};
// Snapshot text is handed to the file in pieces of about this size.
constexpr size_t kSnapshotWriteChunk = 64 * 1024;

// Message and newline are joined first so that they go out in one write call.
void LogLine(const std::string& line) {
  std::string out = line + "\n";
  // Standard error is host.log in the worker; a lost log line is no reason
  // to fail anything.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, out.data(), out.size());
}

// Completion handler body for the background coroutines: a null pointer means the coroutine ended
// normally. Rethrowing is how the stored exception's message is reached.
void LogFailure(std::string_view what, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LogLine(std::string(what) + e.what());
  } catch (...) {
    LogLine(std::string(what) + "unknown failure");
  }
}

// Removes trailing Unicode white space from UTF-8 text, going backwards by whole code points. For
// "ab" followed by U+00A0 (bytes C2 A0), end is 4; start steps from 3 to 2, the no-break space is
// recognised, end becomes 2, and 'b' then stops the loop.
std::string TrimEndWhiteSpace(std::string row) {
  size_t end = row.size();
  while (end > 0) {
    // Step back over one code point and test it.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(row[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    char32_t cp = 0;
    text::NextCodePoint(row, pos, cp);
    bool space = cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                 cp == 0x205F || cp == 0x3000;
    if (!space) break;
    end = start;
  }
  row.resize(end);
  return row;
}

// Builds the child's variables from this process's own. COLUMNS and LINES are set after the copy
// so that the session's size replaces inherited values. CI and TF_BUILD are dropped unless keep_ci
// is set, which Start takes from the request's no_delete_envs.
std::map<std::string, std::string> ChildEnvironment(int width, int height, bool keep_ci) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    size_t eq = item.find('=');
    // An entry without '=' or with an empty name cannot be stored as a name and value, so it is
    // passed over.
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c". If a name occurs
    // twice, the later entry wins.
    environment.insert_or_assign(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  environment["COLUMNS"] = std::to_string(width);
  environment["LINES"] = std::to_string(height);
  if (!keep_ci) {
    environment.erase("CI");
    environment.erase("TF_BUILD");
  }
  return environment;
}

}  // namespace

// --- pure helpers ----------------------------------------------------------------

int SessionRuntime::ValidateDimension(int value, const std::string& name) {
  // Both ends are allowed: 1 and 500 pass, 0 and 501 throw. HandleAsync reports the ArgumentError
  // as "invalid_request".
  if (value < 1 || value > kMaxDimension) throw ArgumentError("Terminal dimensions must be 1-500.", name);
  return value;
}

// Joins the cells into rows and drops blank rows at the bottom only. Rows "a", "", "b", "" give
// "a\n\nb"; a blank screen leaves last at -1 and so gives empty text.
ScreenText SessionRuntime::ReadScreenText(const ScreenBuffer& screen) {
  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(screen.Height()));
  int last = -1;
  std::string row;
  for (int r = 0; r < screen.Height(); ++r) {
    row.clear();
    for (int c = 0; c < screen.Width(); ++c) row += screen.GetCell(r, c).Text();
    rows.push_back(TrimEndWhiteSpace(row));
    if (!rows.back().empty()) last = r;
  }
  ScreenText result;
  for (int r = 0; r <= last; ++r) {
    if (r > 0) result.text += '\n';
    result.text += rows[static_cast<size_t>(r)];
  }
  // The limit counts UTF-16 units but the text is UTF-8, so it has to be turned into a byte count
  // before cutting. A character beyond U+FFFF, for example, takes four bytes but counts as two
  // units.
  size_t keep = text::Utf8PrefixBytesForUtf16(result.text, kMaxSnapshotTextUnits);
  if (keep < result.text.size()) {
    result.text.resize(keep);
    result.truncated = true;
  }
  return result;
}

void SessionRuntime::UpdateScreenMetadata(ManagedSessionSnapshot& snapshot, const ScreenBuffer& screen) {
  snapshot.cursor_row = screen.CursorRow();
  snapshot.cursor_column = screen.CursorColumn();
  snapshot.cursor_visible = screen.CursorVisible();
  snapshot.is_alternate_screen = screen.IsAlternateScreen();
  snapshot.scrollback_rows = screen.ScrollbackCount();
}

// The session member keeps its defaults, so a failure carries an empty id and the state
// "starting", not the live session's values.
ManagedSessionResponse SessionRuntime::Failure(const std::string& code, const std::string& message) {
  ManagedSessionResponse response;
  response.success = false;
  response.error_code = code;
  response.error = message;
  return response;
}

// Runs blocking work on the thread pool while the calling coroutine is suspended, which keeps file
// writes and rendering off the I/O threads. An exception thrown by the work comes out of the
// caller's co_await. The lambda holds its own copy of the function.
asio::awaitable<void> SessionRuntime::OnPool(const std::function<void()>& work) {
  return asio::co_spawn(
      blocking_,
      [work]() -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

// --- start ---------------------------------------------------------------------------

std::shared_ptr<SessionRuntime> SessionRuntime::Start(asio::io_context& io, asio::thread_pool& blocking,
                                                      const fs::path& directory, const fs::path& snapshot_path,
                                                      const ManagedSessionRequest& request) {
  // An empty command has to be refused here, because front() and begin() + 1 below are undefined
  // on an empty list.
  if (!request.command || request.command->empty()) {
    throw InvalidDataError("A command is required to start a session.");
  }
  // Sizes are checked before the spawn, so a bad request leaves no child process behind.
  const int width = ValidateDimension(request.width, "Width");
  const int height = ValidateDimension(request.height, "Height");
  fs::path working_directory =
      request.working_directory ? fs::absolute(*request.working_directory) : fs::current_path();

  platform::PtySpawnOptions options;
  options.name = "scrivette";
  options.columns = width;
  options.rows = height;
  options.working_directory = working_directory.string();
  // The first element is the program and the rest are its arguments: {"ls", "-l"} runs "ls" with
  // {"-l"}.
  options.application = request.command->front();
  options.arguments.assign(request.command->begin() + 1, request.command->end());
  options.environment = ChildEnvironment(width, height, request.no_delete_envs);
  auto pty = platform::PtyProcess::Spawn(options);

  auto emulator = std::make_unique<TerminalEmulator>(width, height, Theme::Resolve("dark"));
  ManagedSessionSnapshot snapshot;
  snapshot.id = directory.filename().string();
  // A path with a trailing slash has an empty last component: "/s/abc/" gives "", and its parent
  // "/s/abc" then gives the id "abc".
  if (snapshot.id.empty()) snapshot.id = directory.parent_path().filename().string();
  snapshot.state = std::string(kStateRunning);
  snapshot.process_id = pty->Pid();
  snapshot.process_started_at = GetProcessStartedAt(pty->Pid());
  snapshot.width = width;
  snapshot.height = height;
  snapshot.updated_at = SessionTime::Now();

  std::shared_ptr<SessionRuntime> runtime(
      new SessionRuntime(io, blocking, snapshot_path, std::move(pty), std::move(emulator), std::move(snapshot)));
  // Begin calls shared_from_this, which throws unless a shared_ptr already owns the object, so
  // this work cannot move into the constructor.
  runtime->Begin();
  return runtime;
}

SessionRuntime::SessionRuntime(asio::io_context& io, asio::thread_pool& blocking, fs::path snapshot_path,
                               std::unique_ptr<platform::PtyProcess> pty, std::unique_ptr<TerminalEmulator> emulator,
                               ManagedSessionSnapshot snapshot)
    : io_(io),
      blocking_(blocking),
      snapshot_path_(std::move(snapshot_path)),
      pty_(std::move(pty)),
      emulator_(std::move(emulator)),
      snapshot_(std::move(snapshot)),
      change_signal_(std::make_shared<AsyncEvent>(io.get_executor())),
      writer_signal_(io.get_executor()),
      writer_stop_(io.get_executor()),
      writer_done_(io.get_executor()),
      output_done_(io.get_executor()),
      exit_done_(io.get_executor()) {
  // Reading and writing get separate duplicates of the master descriptor, so that cancelling a
  // stuck send on terminal_input_ leaves the pending read on terminal_ alone. Each duplicate is
  // closed on its own, is numbered 3 or higher and is not inherited across exec.
  int fd = ::fcntl(pty_->MasterFd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) ThrowFileError("Cannot use", "the pseudo-terminal", errno);
  terminal_.emplace(io_, fd);
  fd = ::fcntl(pty_->MasterFd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) ThrowFileError("Cannot use", "the pseudo-terminal", errno);
  terminal_input_.emplace(io_, fd);
  // Begin persists snapshot_ as it stands, so the first file needs its screen set here.
  // ChangedLocked does not refresh this member; responses and later file writes put a newly built
  // screen into their own copies.
  snapshot_.screen = std::make_shared<const SnapshotScreen>(emulator_->Buffer().CreateSnapshot());
  UpdateScreenMetadata(snapshot_, emulator_->Buffer());
}

SessionRuntime::~SessionRuntime() = default;

void SessionRuntime::Begin() {
  // snapshot.json says "running" before the start is answered.
  PersistSnapshot(snapshot_);
  // The coroutine lambdas hold this pointer, so the runtime outlives its background loops even
  // when the caller lets go of it.
  auto self = shared_from_this();
  auto log = [](const char* what) { return [what](std::exception_ptr e) { LogFailure(what, e); }; };
  asio::co_spawn(io_, [self]() { return self->SnapshotWriterAsync(); }, log("Snapshot writer failed: "));
  asio::co_spawn(io_, [self]() { return self->ReadOutputAsync(); }, log("Output reader failed: "));
  asio::co_spawn(io_, [self]() { return self->MonitorExitAsync(); }, log("Exit monitor failed: "));
}

// --- state ---------------------------------------------------------------------------

void SessionRuntime::EnsureRunningLocked() {
  // The caller holds gate_. Any state but "running" is refused with "session_exited", a stopped or
  // unavailable session included.
  if (snapshot_.state == kStateRunning) return;
  throw ManagedSessionException("session_exited", "Session '" + snapshot_.id + "' is " + snapshot_.state +
                                                      "; it cannot accept input or be resized.");
}

// The caller holds gate_ and has already changed the emulator or the state. Everything a reader
// can observe is updated under that one lock, so version, text and cursor belong together.
void SessionRuntime::ChangedLocked() {
  ScreenBuffer& screen = emulator_->Buffer();
  ++snapshot_.version;
  ScreenText text = ReadScreenText(screen);
  snapshot_.text = std::move(text.text);
  snapshot_.text_truncated = text.truncated;
  UpdateScreenMetadata(snapshot_, screen);
  snapshot_.updated_at = SessionTime::Now();
  // Waiting reads hold the old signal; a read that starts after this waits
  // for the next change.
  auto previous = std::exchange(change_signal_, std::make_shared<AsyncEvent>(io_.get_executor()));
  previous->Set();
  // The writer gets a copy, which it can turn into cells later without holding gate_. A newer
  // change replaces a copy not yet taken, so only the latest screen is written.
  latest_screen_ = screen.Clone();
  // The writer is signalled once per batch; further changes find the flag set until
  // SnapshotWriterAsync takes the screen and clears it.
  if (!write_pending_) {
    write_pending_ = true;
    writer_signal_.Set();
  }
}

// The caller holds gate_. A repeated call overwrites the state and restarts the retention time: a
// session that had already "exited" becomes "stopped" when StopAsync runs.
void SessionRuntime::LeaveRunningLocked(std::string_view state) {
  snapshot_.state = std::string(state);
  snapshot_.expires_at = SessionTime::Now().AddSeconds(kSessionRetentionSeconds);
}

// The caller holds gate_, so the child is asked with a zero wait. A code once recorded is kept,
// and if the child has not ended the field stays absent.
void SessionRuntime::RecordExitCodeLocked() {
  if (snapshot_.exit_code) return;
  if (pty_->WaitForExit(0)) snapshot_.exit_code = pty_->ExitCode();
}

ManagedSessionSnapshot SessionRuntime::Snapshot() {
  std::lock_guard<std::mutex> lock(gate_);
  return snapshot_;
}

// The screen is built from the live buffer under the same lock as the copy of snapshot_, so its
// cells match the version, text and cursor sent with them.
ManagedSessionResponse SessionRuntime::CreateResponse(bool include_text, bool include_screen) {
  std::lock_guard<std::mutex> lock(gate_);
  ManagedSessionResponse response;
  response.session = snapshot_;
  if (!include_text) response.session.text.clear();
  response.session.screen =
      include_screen ? std::make_shared<const SnapshotScreen>(emulator_->Buffer().CreateSnapshot()) : nullptr;
  return response;
}

// --- requests ------------------------------------------------------------------------

asio::awaitable<std::pair<ManagedSessionResponse, bool>> SessionRuntime::HandleAsync(
    const ManagedSessionRequest& request) {
  // The second member of the result is true only after a completed stop; a stop that throws gives
  // false like any other failure. Exceptions not listed below pass on to the caller.
  const std::string& operation = request.operation;
  try {
    if (operation == kOpRead) {
      ManagedSessionResponse response = co_await ReadAsync(request);
      co_return std::pair{std::move(response), false};
    }
    if (operation == kOpSend) {
      co_await SendAsync(request);
      co_return std::pair{CreateResponse(false, false), false};
    }
    if (operation == kOpResize) {
      Resize(request.width, request.height);
      co_return std::pair{CreateResponse(false, false), false};
    }
    if (operation == kOpCapture) {
      co_await CaptureAsync(request);
      co_return std::pair{CreateResponse(false, false), false};
    }
    if (operation == kOpStop) {
      co_await StopAsync();
      co_return std::pair{CreateResponse(true, false), true};
    }
    co_return std::pair{Failure("invalid_operation", "Unsupported session operation '" + operation + "'."), false};
  } catch (const ManagedSessionException& e) {
    // This handler has to stay ahead of the one for InvalidOperationError, its base class, which
    // would replace the exception's own code with "session_exited".
    co_return std::pair{Failure(e.Code(), e.what()), false};
  } catch (const InvalidDataError& e) {
    co_return std::pair{Failure("invalid_request", e.what()), false};
  } catch (const ArgumentError& e) {
    co_return std::pair{Failure("invalid_request", e.what()), false};
  } catch (const AccessDeniedError& e) {
    co_return std::pair{Failure("permission_denied", e.what()), false};
  } catch (const IoError& e) {
    co_return std::pair{Failure("io_error", e.what()), false};
  } catch (const InvalidOperationError& e) {
    co_return std::pair{Failure("session_exited", e.what()), false};
  }
}

asio::awaitable<ManagedSessionResponse> SessionRuntime::ReadAsync(const ManagedSessionRequest& request) {
  std::shared_ptr<AsyncEvent> signal;
  {
    // The version test and the taking of the signal share one lock. Otherwise a change between the
    // two would set the old signal, and the read would wait for a later change.
    std::lock_guard<std::mutex> lock(gate_);
    // With version 7, a since_version of 5 is answered at once and 7 waits. The default -1 names
    // no version, so with a positive wait_ms it waits for the next change. A session that is not
    // running is answered without waiting.
    bool at_once = request.wait_ms <= 0 || snapshot_.state != kStateRunning ||
                   (request.since_version >= 0 && request.since_version != snapshot_.version);
    if (!at_once) signal = change_signal_;
  }
  if (signal) {
    auto hold = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(request.wait_ms), kReadHoldLimit);
    // Running out of time is no error: the result is ignored and the answer below carries whatever
    // the session holds by then.
    co_await signal->WaitFor(hold);
  }
  co_return CreateResponse(true, request.include_structured_screen);
}

asio::awaitable<void> SessionRuntime::SendAsync(const ManagedSessionRequest& request) {
  std::string bytes;
  {
    // The encoding depends on the terminal's current input modes, so state and modes are read
    // together. The lock ends before the write, which can take seconds and would otherwise block
    // output and other requests.
    std::lock_guard<std::mutex> lock(gate_);
    EnsureRunningLocked();
    bytes = SessionInputEncoder::EncodeInputs(request, emulator_->InputModes());
  }
  // Input that encodes to nothing counts as a successful send.
  if (bytes.empty()) co_return;
  if (!terminal_input_ || !terminal_input_->is_open()) throw InvalidOperationError("The session terminal is closed.");
  auto self = shared_from_this();
  // Expiry cancels the pending write, which lets the co_await below return with the number of
  // bytes already written.
  Deadline limit(io_.get_executor(), kSendTimeout, [self]() {
    if (self->terminal_input_ && self->terminal_input_->is_open()) self->terminal_input_->cancel();
  });
  auto [ec, written] =
      co_await asio::async_write(*terminal_input_, asio::buffer(bytes), kNoThrow);
  // This test comes before those on ec, because the cancelled write also ends with an error and
  // would be reported as an ordinary write failure. Bytes already written are not taken back.
  if (limit.Expired()) {
    throw IoError("The session's program did not take the input within " + std::to_string(kSendTimeout.count()) +
                  " seconds; " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                  " bytes were written.");
  }
  if (ec == asio::error::bad_descriptor) throw InvalidOperationError("The session terminal is closed.");
  if (ec) throw IoError("Writing to the session terminal failed: " + ec.message());
}

void SessionRuntime::Resize(int width, int height) {
  ValidateDimension(width, "width");
  ValidateDimension(height, "height");
  std::lock_guard<std::mutex> lock(gate_);
  EnsureRunningLocked();
  // The pseudo-terminal goes first: if it throws, the emulator and the snapshot still hold the old
  // size. gate_ also keeps ReadOutputAsync from parsing output between these steps.
  pty_->Resize(width, height);
  emulator_->Buffer().Resize(width, height);
  snapshot_.width = width;
  snapshot_.height = height;
  ChangedLocked();
}

asio::awaitable<void> SessionRuntime::CaptureAsync(const ManagedSessionRequest& request) {
  if (!request.output_path || text::IsBlank(*request.output_path)) {
    throw InvalidDataError("An output path is required for session capture.");
  }
  std::shared_ptr<ScreenBuffer> screen;
  {
    std::lock_guard<std::mutex> lock(gate_);
    // Rendering works on a copy, so the program's output can go on changing the live screen while
    // the pool draws this one.
    screen = emulator_->Buffer().Clone();
  }
  std::string output_path = *request.output_path;
  std::optional<SvgRenderOptions> render_options = request.render_options;
  const std::function<void()> render = [screen, output_path, render_options]() {
    // A relative path is taken against the worker's directory, the one
    // `session start` ran in.
    fs::path path = fs::absolute(output_path);
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) ThrowFileError("Cannot create the directory of", path, ec.value());
    }
    SvgRenderOptions options;
    // Options in the request are taken whole; the dark theme is filled in only when the request
    // has none.
    if (render_options) {
      options = *render_options;
    } else {
      options.terminal_theme = Theme::Resolve("dark");
    }
    std::string svg = SvgRenderer::Render(*screen, options, false);
    ReplacingFileWriter file(path, 0666);
    file.Write(svg);
    file.Commit();
  };
  co_await OnPool(render);
}

// Returns false, sending nothing, if the child has already ended. True means the signals were
// sent, not that the child is gone. SIGCONT follows SIGHUP because a stopped process acts on the
// hang-up only once it is continued.
bool SessionRuntime::TryKillConnection() {
  if (pty_->WaitForExit(0)) return false;
  pty_->KillGroup(SIGHUP);
  pty_->KillGroup(SIGCONT);
  return true;
}

// Gives the child kHangUpGrace to leave after the hang-up sent by TryKillConnection, then kills
// its group. The exit itself is noticed by MonitorExitAsync, which sets exit_done_.
asio::awaitable<void> SessionRuntime::EndChildAsync() {
  // GCC 12 miscompiles co_await inside a condition; each wait is a
  // statement of its own.
  bool ended = co_await exit_done_.WaitFor(kHangUpGrace);
  if (ended) co_return;
  // The child ignored the hang-up.
  if (!pty_->WaitForExit(0)) pty_->KillGroup(SIGKILL);
  // The two waits together last at most kExitWait. The result is not looked at, so callers carry
  // on even if the child has not ended by then.
  co_await exit_done_.WaitFor(kExitWait - kHangUpGrace);
}

asio::awaitable<void> SessionRuntime::StopAsync() {
  bool kill_sent = false;
  {
    std::lock_guard<std::mutex> lock(gate_);
    // Set before any signal is sent: MonitorExitAsync may see the exit first and uses this flag to
    // record "stopped" rather than "exited".
    stop_requested_ = true;
    if (snapshot_.state == kStateRunning) {
      kill_sent = TryKillConnection();
      if (!kill_sent) RecordExitCodeLocked();
    }
  }
  if (kill_sent) {
    co_await EndChildAsync();
  } else {
    // The child had already ended or the session was no longer running; this gives the exit
    // monitor time to finish its own recording.
    co_await exit_done_.WaitFor(kExitWait);
  }
  {
    std::lock_guard<std::mutex> lock(gate_);
    // Runs even if the exit monitor has recorded the end, so the state is "stopped" before the
    // answer is built, whatever came first.
    LeaveRunningLocked(kStateStopped);
    RecordExitCodeLocked();
    ChangedLocked();
  }
  // Written directly rather than through the delayed writer, so that the file is up to date before
  // the stop is answered.
  co_await PersistLatestSnapshotAsync();
}

// --- background work -----------------------------------------------------------------

asio::awaitable<void> SessionRuntime::ReadOutputAsync() {
  auto self = shared_from_this();
  std::array<char, kReadChunkBytes> buffer;
  while (terminal_ && terminal_->is_open()) {
    auto [ec, n] = co_await terminal_->async_read_some(asio::buffer(buffer), kNoThrow);
    // Received bytes are handled before the error is examined.
    if (n > 0) {
      std::lock_guard<std::mutex> lock(gate_);
      emulator_->Parser().Process(std::string_view(buffer.data(), n));
      ChangedLocked();
    }
    if (!ec) continue;
    // EIO: every handle on the terminal's other side is closed, the normal
    // end of output.
    if (ec == asio::error::eof || ec.value() == EIO || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      // The state is left alone here; recording the end of the child is MonitorExitAsync's part.
      break;
    }
    // The lock must be released before the co_await that persists the change, so the decision is
    // carried out in this flag.
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(gate_);
      if (snapshot_.state == kStateRunning) {
        LeaveRunningLocked(kStateUnavailable);
        ChangedLocked();
        changed = true;
      }
    }
    LogLine("Reading the session terminal failed: " + ec.message());
    if (changed) {
      try {
        co_await PersistLatestSnapshotAsync();
      } catch (...) {
        // Set before rethrowing, because DisposeAsync ends with an unlimited wait for this event.
        output_done_.Set();
        throw;
      }
    }
    break;
  }
  output_done_.Set();
}

asio::awaitable<void> SessionRuntime::MonitorExitAsync() {
  auto self = shared_from_this();
  // The destructor sets exit_done_ however the coroutine ends, an exception included. On the
  // normal path that is after the new state has been persisted, so whoever waits for the event
  // waits for that write too.
  struct Done {
    AsyncEvent& event;
    ~Done() { event.Set(); }
  } done{exit_done_};
  asio::steady_timer timer(io_);
  while (!pty_->WaitForExit(0)) {
    timer.expires_after(kExitPollInterval);
    co_await timer.async_wait(kNoThrow);
    // Disposal gave up on a child that would not end.
    if (abandon_exit_monitor_) co_return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(gate_);
    // If reading failed earlier, the state is already "unavailable" and is kept, along with its
    // expiry time.
    if (snapshot_.state == kStateRunning) {
      LeaveRunningLocked(stop_requested_ ? kStateStopped : kStateExited);
      RecordExitCodeLocked();
      ChangedLocked();
      changed = true;
    }
  }
  if (changed) co_await PersistLatestSnapshotAsync();
}

asio::awaitable<void> SessionRuntime::SnapshotWriterAsync() {
  auto self = shared_from_this();
  struct Done {
    AsyncEvent& event;
    ~Done() { event.Set(); }
  } done{writer_done_};
  while (true) {
    co_await writer_signal_.Wait();
    // DisposeAsync sets writer_stop_ before writer_signal_, so a writer woken by disposal finds
    // the stop flag set here.
    if (writer_stop_.IsSet()) break;
    // Reset before the pause: while write_pending_ is still true, changes do not set the signal
    // again but only replace latest_screen_, so one write covers them all.
    writer_signal_.Reset();
    bool stopping = co_await writer_stop_.WaitFor(kSnapshotDebounce);
    if (stopping) break;
    auto copy = std::make_shared<ManagedSessionSnapshot>();
    std::shared_ptr<ScreenBuffer> screen;
    {
      std::lock_guard<std::mutex> lock(gate_);
      // Taking the screen, clearing the flag and copying snapshot_ share one lock, so a change
      // after this point signals a new round and none is lost.
      screen = std::move(latest_screen_);
      write_pending_ = false;
      *copy = snapshot_;
    }
    try {
      const std::function<void()> persist = [this, copy, screen]() {
        if (screen) copy->screen = std::make_shared<const SnapshotScreen>(screen->CreateSnapshot());
        PersistSnapshot(*copy);
      };
      co_await OnPool(persist);
    } catch (const IoError& e) {
      // A failed write is only logged and the loop goes on; the next change brings another
      // attempt.
      LogLine(std::string("Could not persist managed session snapshot: ") + e.what());
    } catch (const JsonError& e) {
      LogLine(std::string("Could not persist managed session snapshot: ") + e.what());
    }
  }
}

// --- snapshot files ------------------------------------------------------------------

void SessionRuntime::PersistSnapshot(const ManagedSessionSnapshot& snapshot) {
  std::lock_guard<std::mutex> lock(persist_gate_);
  // Writers can arrive out of order. If a stop has written version 12 and the delayed writer then
  // brings 11, the older snapshot is dropped; a second 12 is dropped as well.
  if (persisted_version_ >= snapshot.version) return;
  ReplacingFileWriter file(snapshot_path_, kPrivateFileMode);
  // Streamed: a large screen is several hundred kilobytes of cells.
  std::string chunk;
  JsonWriter writer(chunk);
  // After a cell, a chunk that has reached the limit is handed to the file and emptied, so the
  // whole JSON text is not held in memory at once.
  ManagedSessionJsonContext::WriteSnapshot(writer, snapshot, [&]() {
    if (chunk.size() >= kSnapshotWriteChunk) {
      file.Write(chunk);
      chunk.clear();
    }
  });
  // Writes what is left after the last full chunk; a small snapshot goes out entirely here.
  file.Write(chunk);
  file.Commit();
  // Recorded only after the commit, so that a write that threw can be tried again with the same
  // version.
  persisted_version_ = snapshot.version;
}

asio::awaitable<void> SessionRuntime::PersistLatestSnapshotAsync() {
  auto copy = std::make_shared<ManagedSessionSnapshot>();
  std::shared_ptr<ScreenBuffer> screen;
  {
    std::lock_guard<std::mutex> lock(gate_);
    screen = emulator_->Buffer().Clone();
    *copy = snapshot_;
  }
  // The cells are built and written on the pool, outside gate_, so output and requests are not
  // held up by a large screen.
  const std::function<void()> persist = [this, copy, screen]() {
    copy->screen = std::make_shared<const SnapshotScreen>(screen->CreateSnapshot());
    PersistSnapshot(*copy);
  };
  co_await OnPool(persist);
}

// --- disposal ------------------------------------------------------------------------

asio::awaitable<void> SessionRuntime::DisposeAsync() {
  // The order matters: child, output reader and snapshot writer end first, then the final snapshot
  // is written, and only then are the descriptors and the pseudo-terminal closed.
  auto self = shared_from_this();
  disposing_ = true;
  bool running;
  {
    std::lock_guard<std::mutex> lock(gate_);
    running = snapshot_.state == kStateRunning;
  }
  if (running && TryKillConnection()) {
    co_await EndChildAsync();
  } else {
    co_await exit_done_.WaitFor(kExitWait);
  }
  // The child outlasted the waits; the monitor sees this flag after its next poll interval and
  // leaves its loop.
  if (!exit_done_.IsSet()) abandon_exit_monitor_ = true;
  bool output_ended = co_await output_done_.WaitFor(kExitWait);
  if (!output_ended) {
    // Something else still holds the terminal open; stop reading it.
    std::error_code ignored;
    terminal_->close(ignored);
    // Closing the descriptor aborts the pending read, which ends the reader's loop and sets this
    // event.
    co_await output_done_.Wait();
  }
  // The stop flag goes first, so that a writer woken by the signal below finds it; a writer in its
  // pause is woken by the flag itself.
  writer_stop_.Set();
  writer_signal_.Set();
  co_await writer_done_.Wait();
  // The writer may have left with a change still pending; this call writes it, and does nothing if
  // that version is already in the file.
  co_await PersistLatestSnapshotAsync();
  std::error_code ignored;
  if (terminal_) terminal_->close(ignored);
  if (terminal_input_) terminal_input_->close(ignored);
  pty_->Dispose();
}

}  // namespace scrivette::session
