// One interactive session: the state its tasks share. Internal to the
// recorder; the parts live in interactive_session.cpp (set-up, output,
// resize, end), interactive_input.cpp (keyboard and hot keys),
// interactive_notifications.cpp (overlay drawing) and interactive_saves.cpp
// (screenshots, recordings, the save queue).
//
// Every task except the save worker runs on `io_`, driven by the thread that
// called Run; the emulator, the recording state and the overlay placement
// are only touched there, so they need no lock. The save worker only holds
// copies, and reaches the overlay by posting to `io_`. Flags that other
// threads read or set are atomics.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "record/host_terminal_filter.h"
#include "record/interactive_input_router.h"
#include "record/interactive_overlay.h"
#include "record/interactive_recorder.h"
#include "terminal/recording.h"

namespace scrivette::record {

// Writes to the host terminal through a description of its own, so that
// waiting for a terminal that stops reading can give up.
class HostOutput {
 public:
  explicit HostOutput(int fd);
  ~HostOutput();
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;
  // Writes every byte. With `stop`, a write that cannot proceed gives up
  // (OperationCanceled) once stop is requested. Throws IoError on failure.
  void Write(std::string_view bytes, std::stop_token stop = {});

 private:
  int fd_;
  bool owned_;
};

// A one-slot gate for coroutines on one thread: a holder may be suspended
// while holding it (a batch waits for output to settle), so a plain mutex
// will not do.
class AsyncGate {
 public:
  explicit AsyncGate(asio::io_context& io);
  // Throws OperationCanceled when `cancelled` is set while waiting.
  asio::awaitable<void> Acquire(const std::atomic<bool>& cancelled);
  bool TryAcquire();
  void Release();
  // Wakes the waiters (they see the cancellation).
  void WakeAll();

 private:
  asio::steady_timer wake_;
  bool held_ = false;
};

// Holds the gate until the end of a scope.
class GateHold {
 public:
  explicit GateHold(AsyncGate& gate) : gate_(gate) {}
  ~GateHold() { gate_.Release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  AsyncGate& gate_;
};

class InteractiveSession {
 public:
  explicit InteractiveSession(InteractiveRecorderOptions options);
  ~InteractiveSession();
  InteractiveSession(const InteractiveSession&) = delete;
  InteractiveSession& operator=(const InteractiveSession&) = delete;

  void Run(std::stop_token cancel);

 private:
  friend class InteractiveConversionProgressReporter;
  enum class FollowUp { kNone, kRecordingStarted, kSaved };

  // ---- session (interactive_session.cpp) ----
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }
  double ElapsedSeconds() const;
  std::chrono::steady_clock::time_point Now() const;
  // Waits on a timer; OperationCanceled once the session is cancelled.
  asio::awaitable<void> Sleep(std::chrono::milliseconds duration);
  // Waits on a timer the cancellation does not cut short (shut-down).
  asio::awaitable<void> SleepThroughCancel(std::chrono::milliseconds duration);
  // Starts a task on the session's context; a failure other than a
  // cancellation is logged with `failure_message`.
  void Spawn(asio::awaitable<void> task, const char* failure_message,
             std::shared_ptr<std::atomic<bool>> finished = nullptr);
  asio::awaitable<void> OutputPump();
  void OnOutputText(const std::string& text, HostTerminalSequenceFilter& filter);
  asio::awaitable<void> ResizeWatcher();
  asio::awaitable<void> AwaitEnd();
  asio::awaitable<void> ShutDown();
  bool HostOverlayAllowed() const;
  void WriteHost(std::string_view bytes);
  void WriteHostAfterEnd(std::string_view bytes);

  // ---- keyboard (interactive_input.cpp) ----
  asio::awaitable<void> InputLoop();
  asio::awaitable<int> ReadHostInput(std::span<char> buffer);
  asio::awaitable<void> WriteToChild(std::string& outgoing);
  asio::awaitable<void> StandaloneEscapeTimer(uint64_t generation);

  // ---- overlay (interactive_notifications.cpp) ----
  int WindowWidth() const;
  void Notify(const std::string& text, bool warning, uint64_t version);
  // A notification that goes away after 1.5 seconds; from any thread.
  void ShowNotification(std::string text, bool warning, FollowUp follow_up = FollowUp::kNone);
  // One that stays until another replaces it; from any thread.
  void ShowPersistentNotification(std::string text);
  asio::awaitable<void> FinishTimedNotificationAsync(uint64_t version, FollowUp follow_up);
  void ClearNotification(uint64_t version);
  void RenderPersistentIndicator();
  void ClearPersistentIndicator();
  asio::awaitable<void> HintStartUp();

  // ---- captures (interactive_saves.cpp) ----
  asio::awaitable<void> WaitForOutputToSettle();
  asio::awaitable<InteractiveCapture> CaptureScreenshot();
  asio::awaitable<std::optional<InteractiveCapture>> ToggleRecording();
  void TogglePause();
  double GetRecordingElapsedSeconds() const;
  void AppendRecordingFrame();
  std::shared_ptr<ScreenBuffer> CopyScreen();
  InteractiveCapture CompleteRunningRecording();
  void QueueSaveCapture(InteractiveCapture capture);
  void SaveWorker();
  void SaveCapture(const InteractiveCapture& capture);

  InteractiveRecorderOptions options_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<HostTerminal> host_;
  std::shared_ptr<InteractiveClock> clock_;

  std::stop_source session_stop_;
  std::atomic<bool> cancelled_{false};
  std::chrono::steady_clock::time_point session_start_;
  std::atomic<std::chrono::steady_clock::rep> last_output_ticks_{0};

  std::unique_ptr<TerminalEmulator> emulator_;
  std::unique_ptr<RecordingSession> cast_;
  std::unique_ptr<platform::PtyProcess> pty_;
  std::unique_ptr<HostOutput> host_output_;
  bool output_redirected_ = true;

  // Recording in progress (session thread only).
  std::optional<std::vector<TerminalFrame>> recording_frames_;
  double recording_start_seconds_ = 0;
  double paused_seconds_ = 0;
  double pause_start_seconds_ = 0;
  std::atomic<bool> is_paused_{false};

  // Overlay.
  std::atomic<uint64_t> notification_version_{0};
  std::atomic<bool> notification_visible_{false};
  std::atomic<bool> recording_indicator_visible_{false};
  std::atomic<bool> hints_enabled_{false};
  overlay::Placement placement_;

  // Keyboard.
  std::unique_ptr<InteractiveInputRouter> router_;
  std::atomic<uint64_t> escape_generation_{0};

  // Save queue.
  std::mutex save_mutex_;
  std::condition_variable save_changed_;
  std::deque<InteractiveCapture> save_queue_;
  bool save_busy_ = false;
  bool save_closing_ = false;
  std::thread save_thread_;

  // Task ends.
  std::shared_ptr<std::atomic<bool>> pump_finished_;
  std::shared_ptr<std::atomic<bool>> input_finished_;
  std::shared_ptr<std::atomic<bool>> resize_finished_;
  std::exception_ptr polling_failure_;

  // The context, then the objects that live on it (destroyed before it).
  // Every task ends once the session is cancelled, and Run returns only
  // when the context has no work left, so no suspended task outlives it.
  std::unique_ptr<asio::io_context> io_;
  std::set<asio::steady_timer*> timers_;
  std::unique_ptr<AsyncGate> input_gate_;
  std::optional<asio::posix::stream_descriptor> pty_stream_;
  std::optional<asio::posix::stream_descriptor> input_stream_;
};

}  // namespace scrivette::record
