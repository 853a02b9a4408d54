/*
 * Runs the client side of managed sessions: it starts the detached worker, sends it request lines
 * over its socket and looks after the session directories. A session is a directory holding a
 * manifest, which records the worker's process, and a snapshot, which records the last stored
 * state. Start writes both, spawns the worker, waits for "ready" and then sends "start". Later
 * requests go to the worker while it lives and are answered from the snapshot once the session has
 * ended. Commands share no memory, so the files and the recorded process identities are what links
 * one to the next.
 */
#include "session/session_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "cli/termination_signals.h"
#include "common/text.h"
#include "platform/paths.h"
#include "session/process_info.h"
#include "session/session_files.h"
#include "session/session_names.h"
#include "svg/svg_renderer.h"
#include "terminal/terminal_emulator.h"

extern char** environ;

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;

bool IsOperation(const ManagedSessionRequest& request, std::string_view operation) {
  return request.operation == operation;
}

// The states in which Request works from the stored snapshot. "Unavailable" belongs here because
// the worker is gone, even though the session's own process is still alive.
bool IsEnded(std::string_view state) {
  return state == kStateExited || state == kStateStopped || state == kStateUnavailable;
}

ManagedSessionResponse SuccessWith(ManagedSessionSnapshot snapshot) {
  ManagedSessionResponse response;
  response.session = std::move(snapshot);
  return response;
}

// Gives just the subject of a sentence; each caller appends the rest, such as " is unavailable."
// or " did not stop in time".
std::string HostUnavailable(const std::string& id) { return "The host for session '" + id + "'"; }

// A directory that is already gone is no error, since remove_all then reports zero removals and
// leaves ec clear.
void RemoveDirectory(const fs::path& directory) {
  std::error_code ec;
  // remove_all deletes links, never what they point to.
  fs::remove_all(directory, ec);
  if (ec) ThrowFileError("Cannot delete", directory, ec.value());
}

// Follows the shell's convention for signals: a worker killed by signal 9 is reported as 128 + 9 =
// 137.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Counts in UTF-16 units but cuts at a byte offset. For "abcdef" and a count of 4, the skip is 6 -
// 4 = 2 and the result is "cdef".
std::string LastCharacters(const std::string& text, size_t count) {
  if (text::Utf16Length(text) <= count) return text;
  size_t skip = text::ByteOffsetOfUtf16(text, text::Utf16Length(text) - count);
  return text.substr(skip);
}

}  // namespace

// --- directories -----------------------------------------------------------------

fs::path ManagedTerminalSessionManager::GetSessionRoot() { return session::GetSessionRoot(); }

bool ManagedTerminalSessionManager::IsValidId(std::string_view id) { return IsValidSessionId(id); }

void ManagedTerminalSessionManager::EnsurePrivateDirectory(const fs::path& path) {
  platform::EnsurePrivateDirectory(path);
}

void ManagedTerminalSessionManager::WriteJson(const fs::path& path, const std::string& json) {
  WriteFileInPlace(path, json);
}

ManagedSessionSnapshot ManagedTerminalSessionManager::LoadSnapshot(const fs::path& directory) {
  fs::path path = directory / kSnapshotFileName;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw InvalidDataError("The managed session snapshot is missing.");
  auto snapshot = ManagedSessionJsonContext::ReadSnapshot(ReadWholeFile(path));
  if (!snapshot) throw InvalidDataError("The managed session snapshot is invalid.");
  return std::move(*snapshot);
}

bool ManagedTerminalSessionManager::IsHostRunning(const ManagedSessionManifest& manifest) {
  try {
    return IsRecordedProcessAlive(manifest.worker_process_id, manifest.worker_started_at);
  } catch (const IoError&) {
    // A process whose state cannot be read is not a worker we can use.
    return false;
  }
}

bool ManagedTerminalSessionManager::IsSessionProcessAlive(const ManagedSessionSnapshot& snapshot) {
  if (snapshot.process_id <= 0) return false;
  return IsRecordedProcessAlive(snapshot.process_id, snapshot.process_started_at);
}

// Corrects a stored state that its worker can no longer update. With the worker gone, the session
// becomes "unavailable" if its own process still runs and "exited" if not. "Unavailable" is
// checked again on each load, so it moves on to "exited" once that process ends; "exited" and
// "stopped" are final here.
ManagedSessionSnapshot ManagedTerminalSessionManager::RefreshUnavailable(const fs::path& directory,
                                                                        const ManagedSessionManifest& manifest,
                                                                        ManagedSessionSnapshot snapshot) {
  if (snapshot.state != kStateRunning && snapshot.state != kStateStarting && snapshot.state != kStateUnavailable) {
    return snapshot;
  }
  // This asks directly instead of through IsHostRunning, which turns an IoError into false. Here
  // the error reaches the caller, so a process that cannot be examined does not cause a new state
  // to be written.
  if (IsRecordedProcessAlive(manifest.worker_process_id, manifest.worker_started_at)) return snapshot;
  std::string_view state = IsSessionProcessAlive(snapshot) ? kStateUnavailable : kStateExited;
  // An unchanged state returns before the times are touched. Otherwise each load of an unavailable
  // session would push its expiry further away and it would never run out.
  if (snapshot.state == state) return snapshot;
  snapshot.state = std::string(state);
  snapshot.updated_at = SessionTime::Now();
  snapshot.expires_at = snapshot.updated_at.AddSeconds(kSessionRetentionSeconds);
  WriteJson(directory / kSnapshotFileName, ManagedSessionJsonContext::Write(snapshot));
  return snapshot;
}

std::pair<ManagedSessionManifest, fs::path> ManagedTerminalSessionManager::LoadManifest(const std::string& id) {
  LoadedSession session = LoadSession(id);
  return {std::move(session.manifest), std::move(session.directory)};
}

// Reads the manifest without looking at the snapshot or the expiry, which lets Request reach a
// live worker cheaply. The ID is validated before it is joined to the root, because it becomes
// part of a path.
std::pair<ManagedSessionManifest, fs::path> ManagedTerminalSessionManager::ReadManifest(const std::string& id) {
  if (!IsValidId(id)) throw ManagedSessionException("session_not_found", "Unknown managed session ID '" + id + "'.");
  fs::path directory = GetSessionRoot() / id;
  std::optional<std::string> text = ReadFileIfPresent(directory / kManifestFileName);
  if (!text) {
    throw ManagedSessionException("session_not_found", "Unknown or expired managed session ID '" + id + "'.");
  }
  auto manifest = ManagedSessionJsonContext::ReadManifest(*text);
  if (!manifest) throw InvalidDataError("The managed session '" + id + "' has invalid metadata.");
  return {std::move(*manifest), std::move(directory)};
}

// Loading can change the disk: the refresh may rewrite the snapshot, and an expired session is
// deleted before the exception is thrown. The refresh must come first, since a session whose
// worker has just been found dead gets its expiry there, counted from now.
ManagedTerminalSessionManager::LoadedSession ManagedTerminalSessionManager::LoadSession(const std::string& id) {
  auto [manifest, directory] = ReadManifest(id);
  ManagedSessionSnapshot snapshot = RefreshUnavailable(directory, manifest, LoadSnapshot(directory));
  if (snapshot.expires_at && SessionTime::Now() >= *snapshot.expires_at) {
    RemoveDirectory(directory);
    throw ManagedSessionException("session_expired", "Managed session '" + id + "' has expired.");
  }
  return {std::move(manifest), std::move(directory), std::move(snapshot)};
}

// Returns the sessions with the least recently updated first; equal times keep the order in which
// the directory was read. Expired sessions are deleted along the way. A manifest that parses to
// nothing ends the whole listing with InvalidDataError.
std::vector<ManagedSessionSnapshot> ManagedTerminalSessionManager::List() {
  std::vector<ManagedSessionSnapshot> sessions;
  fs::path root = GetSessionRoot();
  std::error_code ec;
  // symlink_status does not follow links, so a root that is missing or is itself a link yields an
  // empty list.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return sessions;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory() || entry.is_symlink()) continue;
    std::string name = entry.path().filename().string();
    if (!IsValidId(name)) continue;
    // Start writes the manifest before the snapshot, so a listing made at the same moment can meet
    // a directory with just one of them. Such a directory is passed over rather than reported.
    if (!fs::exists(entry.path() / kSnapshotFileName, ec) || !fs::exists(entry.path() / kManifestFileName, ec)) {
      continue;
    }
    auto manifest = ManagedSessionJsonContext::ReadManifest(ReadWholeFile(entry.path() / kManifestFileName));
    if (!manifest) throw InvalidDataError("The managed session '" + name + "' has invalid metadata.");
    ManagedSessionSnapshot snapshot = RefreshUnavailable(entry.path(), *manifest, LoadSnapshot(entry.path()));
    if (snapshot.expires_at && *snapshot.expires_at <= SessionTime::Now()) {
      RemoveDirectory(entry.path());
      continue;
    }
    sessions.push_back(std::move(snapshot));
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a.updated_at < b.updated_at; });
  return sessions;
}

// Waits for the worker to end but never makes it end, so callers must already have had the stop
// accepted or be dealing with a session that has ended. Deleting earlier would take the directory
// from under a worker that may still be writing its final snapshot. When the wait runs out, the
// files stay and TimeoutError is thrown.
void ManagedTerminalSessionManager::DeleteSessionDirectory(const ManagedSessionManifest& manifest,
                                                           const fs::path& directory, std::stop_token stop) {
  auto alive = [&manifest]() { return IsRecordedProcessAlive(manifest.worker_process_id, manifest.worker_started_at); };
  if (alive()) {
    auto deadline = Clock::now() + kRemovalWait;
    while (alive()) {
      if (Clock::now() >= deadline) {
        throw TimeoutError(HostUnavailable(manifest.id) + " did not stop in time; its files were retained.");
      }
      SleepUntil(std::min(deadline, Clock::now() + kConnectRetryPause), stop);
    }
  }
  // The worker may have taken a while to end, and the directory can have been removed by another
  // command meanwhile, for instance by a listing that found it expired.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(directory, ec))) RemoveDirectory(directory);
}

// --- start -------------------------------------------------------------------------

std::vector<std::string> ManagedTerminalSessionManager::GetHostArguments(const std::string& pipe_name,
                                                                         const fs::path& directory) {
  // The program name is not included; StartHostProcess puts the executable's path in front as
  // argv[0].
  return {"session", "host", "--pipe", pipe_name, "--directory", directory.string()};
}

// Spawns the worker and returns without waiting for it to be usable; WaitForPipe does that. The
// worker remains a child of this process, so whoever handles a failure must also reap it, as Start
// does.
pid_t ManagedTerminalSessionManager::StartHostProcess(const std::string& pipe_name, const fs::path& directory) {
  fs::path executable = platform::ExecutablePath();
  if (executable.empty()) throw InvalidOperationError("Cannot determine the scrivette executable path.");
  std::vector<std::string> arguments = GetHostArguments(pipe_name, directory);
  arguments.insert(arguments.begin(), executable.string());
  std::vector<char*> argv;
  // The pointers refer to the strings inside arguments, so that vector must be complete before
  // this loop and must stay unchanged until posix_spawn returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string log = (directory / kHostLogFileName).string();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // File actions run in the order they are added: descriptors 0 to 2 are set up first, and then
  // everything from 3 upwards is closed.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                                   kPrivateFileMode);
  // The worker outlives this command: it gets a session of its own (no
  // terminal to be hung up with), default signal handling and an empty
  // signal mask, and none of this process's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default-signal set take effect only when their flags are given; without them
  // posix_spawn would ignore both sets filled above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int result = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    throw InvalidOperationError("Failed to start the managed session host: " + std::string(std::strerror(result)));
  }
  return pid;
}

// Polls with "ready" until the worker answers, exits or the start timeout passes. Timeouts and I/O
// errors just mean another round, since the socket may not exist yet. A refusal from the worker
// arrives as ManagedSessionException and ends the wait at once.
void ManagedTerminalSessionManager::WaitForPipe(const std::string& pipe_name, pid_t worker, std::stop_token stop) {
  const auto deadline = Clock::now() + kStartTimeout;
  ManagedSessionRequest ready;
  ready.operation = std::string(kOpReady);
  while (true) {
    if (Clock::now() >= deadline) throw TimeoutError("Timed out while starting the managed session host.");
    if (stop.stop_requested()) throw OperationCanceled();
    int status = 0;
    // Noticing the exit here reports the code immediately instead of after the full timeout. It
    // also reaps the child, so a later waitpid for it fails with ECHILD, which the clean-up in
    // Start accepts as ended.
    if (::waitpid(worker, &status, WNOHANG) == worker) {
      throw InvalidOperationError("The managed session host exited with code " +
                                  std::to_string(DecodeWaitStatus(status)) + ".");
    }
    try {
      // The null manifest makes ConnectToPipe give up after one failed attempt. The retrying is
      // left to this loop, which checks between attempts whether the worker has died.
      EnsureSuccess(SendToPipe(pipe_name, ready, nullptr, Clock::now() + kReadyAnswerTimeout, stop));
      return;
    } catch (const TimeoutError&) {
    } catch (const IoError&) {
    }
    SleepUntil(Clock::now() + kReadyRetryPause, stop);
  }
}

// Creates the session's files, spawns the worker and passes it the command over the socket. The
// command, the working directory and keep_ci travel in the "start" request and are not written to
// the manifest here. Success means that the worker accepted "start", not just that it is running.
ManagedSessionResponse ManagedTerminalSessionManager::Start(const std::vector<std::string>& command, int width,
                                                            int height,
                                                            const std::optional<std::string>& working_directory,
                                                            bool keep_ci, std::stop_token stop) {
  if (command.empty()) throw ArgumentError("A command is required.", "command");
  fs::path root = GetSessionRoot();
  EnsurePrivateDirectory(root);
  ManagedSessionManifest manifest;
  manifest.id = NewSessionId();
  fs::path directory = root / manifest.id;
  EnsurePrivateDirectory(directory);
  manifest.pipe_name = NewPipeName();
  manifest.started_at = SessionTime::Now();
  // The manifest is written twice: here, before there is a worker, and again after the spawn with
  // the worker's process ID and start time.
  WriteJson(directory / kManifestFileName, ManagedSessionJsonContext::Write(manifest));
  ManagedSessionSnapshot snapshot;
  snapshot.id = manifest.id;
  snapshot.width = width;
  snapshot.height = height;
  snapshot.updated_at = SessionTime::Now();
  WriteJson(directory / kSnapshotFileName, ManagedSessionJsonContext::Write(snapshot));

  pid_t worker = StartHostProcess(manifest.pipe_name, directory);
  manifest.worker_process_id = worker;
  // The start time is stored beside the process ID because the system reuses IDs; the pair lets
  // later commands tell this worker from an unrelated process that was given its number.
  manifest.worker_started_at = GetProcessStartedAt(worker);
  WriteJson(directory / kManifestFileName, ManagedSessionJsonContext::Write(manifest));

  try {
    WaitForPipe(manifest.pipe_name, worker, stop);
    ManagedSessionRequest start;
    start.operation = std::string(kOpStart);
    start.command = command;
    start.width = width;
    start.height = height;
    start.working_directory = working_directory;
    start.no_delete_envs = keep_ci;
    ManagedSessionResponse response =
        SendToPipe(manifest.pipe_name, start, nullptr, Clock::now() + kStartAnswerTimeout, stop);
    EnsureSuccess(response);
    return response;
  } catch (const std::exception& failure) {
    // A failed start leaves nothing behind: no worker, no directory. What
    // the worker logged explains the failure. The clean-up waits without
    // the token, so a signal during it is left to the forced exit.
    TerminationSignals::WatchFromNow();
    // A worker whose start failed ends by itself once it has logged why;
    // it gets a moment for that before it is killed.
    int status = 0;
    bool ended = false;
    for (auto until = Clock::now() + kFailedWorkerGrace; !ended && Clock::now() < until;) {
      pid_t reaped = ::waitpid(worker, &status, WNOHANG);
      // ECHILD: the wait for "ready" has reaped it already.
      ended = reaped == worker || (reaped < 0 && errno == ECHILD);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(worker, SIGKILL);
      // The wait is repeated when a signal interrupts it. Once it returns, the worker is gone and
      // can no longer write to the log or the directory, which are read and removed next.
      while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::string log;
    try {
      // The log lies inside the session directory, so its tail has to be read before the directory
      // is removed. A log that cannot be read is ignored, so that it does not hide the real
      // failure.
      if (fs::exists(directory / kHostLogFileName)) {
        log = LastCharacters(ReadWholeFile(directory / kHostLogFileName), kHostLogQuote);
      }
    } catch (const IoError&) {
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    // A cancellation is rethrown as it is, so callers still recognise its type. Other failures
    // keep their type only when the log is empty; with log text they become an
    // InvalidOperationError that joins the original message and the quoted tail.
    if (dynamic_cast<const OperationCanceled*>(&failure) != nullptr) throw;
    std::string_view quoted = text::Trim(log);
    if (quoted.empty()) throw;
    throw InvalidOperationError(std::string(failure.what()) + " Session host: " + std::string(quoted));
  }
}

// --- requests ----------------------------------------------------------------------

SessionSocket ManagedTerminalSessionManager::ConnectToPipe(const std::string& pipe_name,
                                                           const ManagedSessionManifest* manifest,
                                                           Clock::time_point deadline, std::stop_token stop) {
  const fs::path path = SocketPathForPipe(pipe_name);
  while (true) {
    try {
      // Each attempt has its own short limit, cut down to whatever is left of the overall
      // deadline.
      return SessionSocket::Connect(path, std::min(deadline, Clock::now() + kConnectTimeout), stop);
    } catch (const TimeoutError&) {
      if (manifest == nullptr) throw;
    } catch (const IoError& e) {
      if (manifest == nullptr) throw;
      // An I/O error can mean a busy worker or a dead one. The recorded process decides: a live
      // worker is tried again until the deadline, a dead one ends the wait at once.
      if (!IsHostRunning(*manifest)) throw IoError(HostUnavailable(manifest->id) + " is unavailable.");
    }
    if (Clock::now() >= deadline) throw TimeoutError("Connecting to the managed session host timed out.");
    SleepUntil(std::min(deadline, Clock::now() + kConnectRetryPause), stop);
  }
}

ManagedSessionResponse ManagedTerminalSessionManager::SendToPipe(const std::string& pipe_name,
                                                                 const ManagedSessionRequest& request,
                                                                 const ManagedSessionManifest* manifest,
                                                                 Clock::time_point deadline, std::stop_token stop) {
  SessionSocket socket = ConnectToPipe(pipe_name, manifest, deadline, stop);
  return Exchange(socket, request, deadline, stop);
}

// One connection carries one request line and one response line. A connection closed before a
// response is an IoError, which SendToPipeWithRetry may retry; a line that parses to nothing is
// InvalidDataError, which it does not catch.
ManagedSessionResponse ManagedTerminalSessionManager::Exchange(SessionSocket& socket,
                                                               const ManagedSessionRequest& request,
                                                               Clock::time_point deadline, std::stop_token stop) {
  socket.WriteLine(ManagedSessionJsonContext::Write(request), deadline, stop);
  std::optional<std::string> line = socket.ReadLine(deadline, stop);
  if (!line) throw IoError("The managed session host closed the connection without a response.");
  auto response = ManagedSessionJsonContext::ReadResponse(*line);
  if (!response) throw InvalidDataError("The managed session host returned an empty response.");
  return std::move(*response);
}

// Repeats a request after an I/O error only for read and capture, and only while the worker lives.
// Input, a resize or a stop may have been carried out before the connection broke, so sending it
// again could apply it twice.
ManagedSessionResponse ManagedTerminalSessionManager::SendToPipeWithRetry(const ManagedSessionManifest& manifest,
                                                                          const ManagedSessionRequest& request,
                                                                          Clock::time_point deadline,
                                                                          std::stop_token stop,
                                                                          std::optional<SessionSocket> connected) {
  while (true) {
    try {
      // An already open connection serves the first attempt only. It is moved to a local and the
      // optional is reset, because a moved-from optional still counts as filled; a retry then
      // opens a new connection.
      if (connected) {
        SessionSocket socket = std::move(*connected);
        connected.reset();
        return Exchange(socket, request, deadline, stop);
      }
      return SendToPipe(manifest.pipe_name, request, &manifest, deadline, stop);
    } catch (const IoError&) {
      bool retry = (IsOperation(request, kOpRead) || IsOperation(request, kOpCapture)) && IsHostRunning(manifest);
      if (!retry) throw;
    }
    if (Clock::now() >= deadline) throw TimeoutError("The managed session host did not answer in time.");
    SleepUntil(std::min(deadline, Clock::now() + kRequestRetryPause), stop);
  }
}

void ManagedTerminalSessionManager::EnsureSuccess(const ManagedSessionResponse& response) {
  if (response.success) return;
  throw ManagedSessionException(response.error_code.value_or("session_error"),
                                response.error.value_or("Managed session operation failed."));
}

// Stops a session whose worker no longer has to be asked. "Unavailable" is refused, since the
// session's process still runs and there is no worker to end it. Otherwise the directory is
// deleted, and the snapshot, held by value, is returned as the last record of the session.
ManagedSessionResponse ManagedTerminalSessionManager::StopStored(const std::string& id,
                                                                 const ManagedSessionManifest& manifest,
                                                                 const fs::path& directory,
                                                                 ManagedSessionSnapshot snapshot, std::stop_token stop) {
  if (snapshot.state == kStateUnavailable) {
    throw ManagedSessionException("host_unavailable",
                                  HostUnavailable(id) + " is unavailable; it could not be stopped.");
  }
  if (snapshot.state == kStateExited) {
    snapshot.state = std::string(kStateStopped);
    snapshot.updated_at = SessionTime::Now();
    // An expiry that is already set is kept, so stopping does not prolong the retention. The state
    // is written before the deletion because that can time out and leave the files, which then
    // already say "stopped".
    if (!snapshot.expires_at) snapshot.expires_at = snapshot.updated_at.AddSeconds(kSessionRetentionSeconds);
    WriteJson(directory / kSnapshotFileName, ManagedSessionJsonContext::Write(snapshot));
  }
  DeleteSessionDirectory(manifest, directory, stop);
  return SuccessWith(std::move(snapshot));
}

// Decides who answers. A read first tries the worker directly; other operations load the stored
// session first. For an ended session, read and capture use the snapshot, send and resize are
// refused, and stop removes the files. Operations not handled here go to the worker whatever the
// state.
ManagedSessionResponse ManagedTerminalSessionManager::Request(const std::string& id,
                                                              const ManagedSessionRequest& request,
                                                              std::stop_token stop) {
  if (IsOperation(request, kOpRead)) {
    // A live worker answers a read with the same screen it keeps writing to
    // snapshot.json, so the file is not read first: with every cell of the
    // screen in it, reading and parsing it costs more than the request.
    // Only when the worker turns out to be gone is the file consulted.
    // A worker that takes the connection is alive, so its process is
    // looked up only when there is none to take it. A busy worker is not
    // waited for here: the requests below wait and retry as they always do.
    auto [manifest, directory] = ReadManifest(id);
    std::optional<SessionSocket> connected;
    try {
      connected.emplace(SessionSocket::Connect(SocketPathForPipe(manifest.pipe_name), Clock::now(), stop));
    } catch (const IoError&) {
    } catch (const TimeoutError&) {
    } catch (const InvalidOperationError&) {
      // A pipe name that is no file name: the ways below report it.
    }
    if (connected) return AskWorker(id, manifest, directory, request, stop, std::move(connected));
    if (IsHostRunning(manifest)) return AskWorker(id, manifest, directory, request, stop);
  }

  // The snapshot as the load refreshed it: the state decides whether the
  // worker is asked at all.
  auto [manifest, directory, stored] = LoadSession(id);
  if (IsEnded(stored.state)) {
    if (IsOperation(request, kOpRead)) return SuccessWith(std::move(stored));
    if (IsOperation(request, kOpSend) || IsOperation(request, kOpResize)) {
      throw ManagedSessionException("session_exited", "Session '" + id + "' is " + stored.state +
                                                          "; it cannot accept input or be resized.");
    }
    if (IsOperation(request, kOpCapture)) {
      RenderSnapshot(stored, request);
      return SuccessWith(std::move(stored));
    }
    if (IsOperation(request, kOpStop)) return StopStored(id, manifest, directory, std::move(stored), stop);
  }
  return AskWorker(id, manifest, directory, request, stop);
}

// Sends the request and turns a lost worker into either an answer from the snapshot or a
// "host_unavailable" error. Cancellations and the worker's own refusals pass through unchanged, as
// do errors that are neither I/O failures nor timeouts.
ManagedSessionResponse ManagedTerminalSessionManager::AskWorker(const std::string& id,
                                                                const ManagedSessionManifest& manifest,
                                                                const fs::path& directory,
                                                                const ManagedSessionRequest& request,
                                                                std::stop_token stop,
                                                                std::optional<SessionSocket> connected) {
  // This one deadline covers connecting, retries and the answer together. The wait for the worker
  // to end after a stop has its own limit in DeleteSessionDirectory.
  const auto deadline = Clock::now() + kRequestTimeout;
  auto fallback_snapshot = [&]() { return LoadSnapshot(directory); };
  try {
    ManagedSessionResponse response = SendToPipeWithRetry(manifest, request, deadline, stop, std::move(connected));
    EnsureSuccess(response);
    if (IsOperation(request, kOpStop)) DeleteSessionDirectory(manifest, directory, stop);
    return response;
  } catch (const OperationCanceled&) {
    throw;
  } catch (const ManagedSessionException&) {
    throw;
  } catch (const Error& e) {
    const bool io = dynamic_cast<const IoError*>(&e) != nullptr || dynamic_cast<const TimeoutError*>(&e) != nullptr;
    if (!io) throw;
    // Only a timeout with the whole deadline used up is reported as no response.
    if (dynamic_cast<const TimeoutError*>(&e) != nullptr && Clock::now() >= deadline && !stop.stop_requested()) {
      throw ManagedSessionException("host_unavailable", HostUnavailable(id) + " did not respond within " +
                                                            std::to_string(kRequestTimeout.count()) + " seconds.");
    }
    if (IsOperation(request, kOpRead) || IsOperation(request, kOpStop)) {
      // The file is read now, not before the request, because the worker may have written its
      // final snapshot and ended while the request was under way. If it still says "running", the
      // worker left no final state and the stored screen cannot be given as the answer.
      ManagedSessionSnapshot current = fallback_snapshot();
      if (current.state == kStateRunning) {
        throw ManagedSessionException(
            "host_unavailable",
            HostUnavailable(id) + " is unavailable. The session state could not be changed: " + e.what());
      }
      if (IsOperation(request, kOpRead)) return SuccessWith(std::move(current));
      return StopStored(id, manifest, directory, std::move(current), stop);
    }
    if (IsOperation(request, kOpCapture)) {
      ManagedSessionSnapshot current = fallback_snapshot();
      if (current.state == kStateRunning) {
        throw ManagedSessionException(
            "host_unavailable", HostUnavailable(id) + " is unavailable. The screen cannot be captured: " + e.what());
      }
      RenderSnapshot(current, request);
      return SuccessWith(std::move(current));
    }
    // Reached by operations such as send and resize, which need a live worker and have nothing in
    // the snapshot to fall back on.
    throw ManagedSessionException("host_unavailable", HostUnavailable(id) + " is unavailable: " + e.what());
  }
}

// --- offline capture ---------------------------------------------------------------

std::unique_ptr<ScreenBuffer> ManagedTerminalSessionManager::RestoreLegacyTextSnapshot(
    const ManagedSessionSnapshot& snapshot, const Theme& theme) {
  // The size comes from a file, so it is checked before an emulator is built with it.
  if (snapshot.width < 1 || snapshot.width > ScreenBufferSnapshot::kMaxDimension || snapshot.height < 1 ||
      snapshot.height > ScreenBufferSnapshot::kMaxDimension) {
    throw InvalidDataError("The managed session snapshot is invalid.");
  }
  TerminalEmulator emulator(snapshot.width, snapshot.height, theme);
  // Rows are stored joined by bare line feeds; a terminal needs the
  // carriage return too, or every row after the first would start where
  // the one above it ended.
  std::string output;
  // Leaves room for one added carriage return per row. "ab\ncd" with a height of 2 reserves 5 + 2
  // = 7 bytes and fills 6 of them.
  output.reserve(snapshot.text.size() + snapshot.height);
  for (char c : snapshot.text) {
    if (c == '\n') output += '\r';
    output += c;
  }
  emulator.Parser().Process(output);
  // The buffer belongs to the local emulator and ends with it, so the caller gets a copy of its
  // own.
  return emulator.Buffer().Clone();
}

// Draws a capture without the worker, straight from the stored snapshot. Stored cells are used
// when present; otherwise the screen is rebuilt by playing the plain text through an emulator, so
// it has no more styling than that text carries.
void ManagedTerminalSessionManager::RenderSnapshot(const ManagedSessionSnapshot& snapshot,
                                                   const ManagedSessionRequest& request) {
  if (!request.output_path || text::IsBlank(*request.output_path)) {
    throw InvalidOperationError("An output path is required for session capture.");
  }
  Theme theme = request.render_options && request.render_options->terminal_theme
                    ? *request.render_options->terminal_theme
                    : Theme::Resolve("dark");
  std::unique_ptr<ScreenBuffer> screen;
  if (snapshot.screen) {
    screen = ScreenBuffer::FromSnapshot(snapshot.screen->Get(), theme);
  } else {
    screen = RestoreLegacyTextSnapshot(snapshot, theme);
  }
  // Making the path absolute first gives a bare name such as "a.svg" the current directory as its
  // parent. The missing parents are then created before the file is opened.
  fs::path path = fs::absolute(*request.output_path);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) ThrowFileError("Cannot create the directory of", path, ec.value());
  }
  SvgRenderOptions options = request.render_options.value_or(SvgRenderOptions());
  // The picture is complete in memory before the writer is opened, so a failure while rendering
  // does not touch the output path.
  std::string svg = SvgRenderer::Render(*screen, options, false);
  ReplacingFileWriter file(path, 0666);
  file.Write(svg);
  file.Commit();
}

}  // namespace scrivette::session
