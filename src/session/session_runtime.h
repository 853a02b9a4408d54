// The live session inside the worker: the child on its pseudo-terminal, the
// emulator its output is fed into, and the session's snapshot record. After
// every change of the screen or the state the record is brought up to date,
// its version raised and waiting reads woken, and snapshot.json is
// rewritten at most every 100 ms by a debounced writer, so that clients that
// find no worker can still read the last screen.
//
// Every coroutine of a runtime runs on the worker's one io_context thread;
// `gate_` still guards the emulator and the record, so the blocking pool
// (snapshot files, SVG renders) only ever sees copies taken under it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/pty.h"
#include "session/async_event.h"
#include "session/session_records.h"
#include "terminal/terminal_emulator.h"

namespace scrivette::session {

struct ScreenText {
  std::string text;
  bool truncated = false;
};

class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
 public:
  // How long a waiting read holds its answer at most, whatever it asked.
  static constexpr std::chrono::milliseconds kReadHoldLimit{100};
  // Changes within this window after the first are folded into one write.
  static constexpr std::chrono::milliseconds kSnapshotDebounce{100};
  static constexpr std::chrono::milliseconds kExitPollInterval{100};
  // Bounded waits of stop and disposal for the child and the reader.
  static constexpr std::chrono::milliseconds kExitWait{3000};
  // After the hang-up, the child gets this long before it is killed.
  static constexpr std::chrono::milliseconds kHangUpGrace{500};
  static constexpr size_t kReadChunkBytes = 4096;

  // Starts the child of a "start" request. Throws InvalidDataError without a
  // command, ArgumentError for a size outside 1..500 (parameters "Width",
  // "Height") and the pty's failures.
  static std::shared_ptr<SessionRuntime> Start(asio::io_context& io, asio::thread_pool& blocking,
                                               const std::filesystem::path& directory,
                                               const std::filesystem::path& snapshot_path,
                                               const ManagedSessionRequest& request);
  ~SessionRuntime();

  // The answer to one request after the start and whether the worker
  // stops serving once it is written. Failures of the operations become
  // failure answers; a cancellation passes through.
  asio::awaitable<std::pair<ManagedSessionResponse, bool>> HandleAsync(const ManagedSessionRequest& request);

  ManagedSessionResponse CreateResponse(bool include_text, bool include_screen);
  ManagedSessionSnapshot Snapshot();

  // Set once the child has exited and the state it left is written.
  AsyncEvent& ExitMonitorDone() { return exit_done_; }

  // Kills a running child, drains the background work with bounded waits
  // and writes the final snapshot.
  asio::awaitable<void> DisposeAsync();

  // Pure helpers, public for tests.
  static int ValidateDimension(int value, const std::string& name);
  static ScreenText ReadScreenText(const ScreenBuffer& screen);
  static void UpdateScreenMetadata(ManagedSessionSnapshot& snapshot, const ScreenBuffer& screen);
  static ManagedSessionResponse Failure(const std::string& code, const std::string& message);

 private:
  SessionRuntime(asio::io_context& io, asio::thread_pool& blocking, std::filesystem::path snapshot_path,
                 std::unique_ptr<platform::PtyProcess> pty, std::unique_ptr<TerminalEmulator> emulator,
                 ManagedSessionSnapshot snapshot);
  void Begin();

  asio::awaitable<ManagedSessionResponse> ReadAsync(const ManagedSessionRequest& request);
  asio::awaitable<void> SendAsync(const ManagedSessionRequest& request);
  void Resize(int width, int height);
  asio::awaitable<void> CaptureAsync(const ManagedSessionRequest& request);
  asio::awaitable<void> StopAsync();

  asio::awaitable<void> ReadOutputAsync();
  asio::awaitable<void> MonitorExitAsync();
  asio::awaitable<void> SnapshotWriterAsync();

  // Caller holds gate_.
  void EnsureRunningLocked();
  void ChangedLocked();
  void LeaveRunningLocked(std::string_view state);
  void RecordExitCodeLocked();

  bool TryKillConnection();
  // Hangs up the child and kills it when it is still there after the grace.
  asio::awaitable<void> EndChildAsync();

  ManagedSessionSnapshot TakeCopyWithScreen();
  asio::awaitable<void> PersistLatestSnapshotAsync();
  void PersistSnapshot(const ManagedSessionSnapshot& snapshot);

  // Runs blocking work on the pool; the caller resumes on the io thread.
  // GCC 12 destroys temporaries of a co_await expression twice, so callers
  // name the work first and pass it by reference.
  asio::awaitable<void> OnPool(const std::function<void()>& work);

  asio::io_context& io_;
  asio::thread_pool& blocking_;
  std::filesystem::path snapshot_path_;
  std::unique_ptr<platform::PtyProcess> pty_;
  // Duplicates of the pty master: one for the output reader, one for
  // input, so that giving up a stuck write leaves the reader alone.
  std::optional<asio::posix::stream_descriptor> terminal_;
  std::optional<asio::posix::stream_descriptor> terminal_input_;

  std::mutex gate_;
  std::unique_ptr<TerminalEmulator> emulator_;
  ManagedSessionSnapshot snapshot_;
  std::shared_ptr<AsyncEvent> change_signal_;
  std::unique_ptr<ScreenBuffer> latest_screen_;
  bool write_pending_ = false;
  bool stop_requested_ = false;

  AsyncEvent writer_signal_;
  AsyncEvent writer_stop_;
  AsyncEvent writer_done_;
  AsyncEvent output_done_;
  AsyncEvent exit_done_;
  bool disposing_ = false;
  bool abandon_exit_monitor_ = false;

  // Taken only on the blocking pool, never together with gate_.
  std::mutex persist_gate_;
  int64_t persisted_version_ = -1;
};

}  // namespace scrivette::session
