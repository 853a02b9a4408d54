// Screenshots, recordings and the save queue of an interactive session.
//
// Recording time leaves pauses out: it is the session time since the start,
// less every finished pause, less the running one. Captures wait for the
// child's output to settle first, so a key pressed right after a command
// shows the command's output rather than half of it.
#include <chrono>

#include "common/errors.h"
#include "common/text.h"
#include "record/interactive_session.h"

namespace scrivette::record {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettleFirstDelay = 150ms;
constexpr auto kSettleQuietTime = 100ms;
constexpr auto kSettleLongestWait = 750ms;
constexpr auto kSettlePollInterval = 20ms;

}  // namespace

// The progress of a save's conversions, shown as notifications. Reporting
// never waits for the display.
class InteractiveConversionProgressReporter : public IProgressReporter {
 public:
  explicit InteractiveConversionProgressReporter(InteractiveSession& session)
      : session_(session) {}
  void Report(std::string_view message, std::stop_token) override {
    session_.ShowNotification(std::string(message), false);
  }

 private:
  InteractiveSession& session_;
};

std::shared_ptr<ScreenBuffer> InteractiveSession::CopyScreen() {
  return std::shared_ptr<ScreenBuffer>(emulator_->Buffer().Clone());
}

asio::awaitable<void> InteractiveSession::WaitForOutputToSettle() {
  co_await Sleep(kSettleFirstDelay);
  const auto start = Now();
  while (true) {
    if (cancelled()) throw OperationCanceled();
    const auto now = Now();
    const auto last_output =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_output_ticks_));
    if (std::chrono::floor<std::chrono::milliseconds>(now - last_output) >= kSettleQuietTime ||
        std::chrono::floor<std::chrono::milliseconds>(now - start) >= kSettleLongestWait) {
      co_return;
    }
    co_await Sleep(kSettlePollInterval);
  }
}

asio::awaitable<InteractiveCapture> InteractiveSession::CaptureScreenshot() {
  co_await WaitForOutputToSettle();
  co_return InteractiveCapture::Screenshot(CopyScreen());
}

double InteractiveSession::GetRecordingElapsedSeconds() const {
  const double now = ElapsedSeconds();
  double elapsed = now - recording_start_seconds_ - paused_seconds_;
  if (is_paused_) elapsed -= now - pause_start_seconds_;
  return std::max(elapsed, 0.0);
}

void InteractiveSession::AppendRecordingFrame() {
  std::vector<TerminalFrame>& frames = *recording_frames_;
  const double time = GetRecordingElapsedSeconds();
  // A newest frame that came too soon after the one before it is updated
  // (screen and time) instead of followed by another, so output faster than
  // the frame cap keeps the latest screen without growing the recording
  // with every chunk; every other gap is at least the cap.
  const size_t count = frames.size();
  if (count >= 2 && frames[count - 1].time - frames[count - 2].time <
                        InteractiveRecorder::kMinRecordingFrameInterval) {
    frames.back() = TerminalFrame(CopyScreen(), time, -1);
    return;
  }
  frames.emplace_back(CopyScreen(), time, -1);
}

InteractiveCapture InteractiveSession::CompleteRunningRecording() {
  std::vector<TerminalFrame> frames = std::move(*recording_frames_);
  // Output made during a pause stays out of the recording.
  std::shared_ptr<ScreenBuffer> final_screen =
      is_paused_ ? std::shared_ptr<ScreenBuffer>(frames.back().screen->Clone()) : CopyScreen();
  frames.emplace_back(std::move(final_screen), GetRecordingElapsedSeconds(), -1);
  recording_frames_.reset();
  paused_seconds_ = 0;
  pause_start_seconds_ = 0;
  return InteractiveCapture::Recording(std::move(frames));
}

asio::awaitable<std::optional<InteractiveCapture>> InteractiveSession::ToggleRecording() {
  if (!options_.recording_supported) {
    ShowNotification("Recording requires SVG or a video output format", true);
    co_return std::nullopt;
  }
  if (!recording_frames_) {
    recording_start_seconds_ = ElapsedSeconds();
    paused_seconds_ = 0;
    pause_start_seconds_ = 0;
    recording_frames_.emplace();
    recording_frames_->emplace_back(CopyScreen(), 0.0, -1);
    hints_enabled_ = false;
    ShowNotification("Started", false, FollowUp::kRecordingStarted);
    co_return std::nullopt;
  }
  co_await WaitForOutputToSettle();
  // The session may have ended (and completed the recording) meanwhile.
  if (!recording_frames_) co_return std::nullopt;
  InteractiveCapture capture = CompleteRunningRecording();
  recording_indicator_visible_ = false;
  is_paused_ = false;
  // Between recordings the overlay shows the key hints again.
  hints_enabled_ = true;
  ClearPersistentIndicator();
  co_return capture;
}

void InteractiveSession::TogglePause() {
  if (!recording_frames_) return;
  if (is_paused_) {
    paused_seconds_ += ElapsedSeconds() - pause_start_seconds_;
    pause_start_seconds_ = 0;
    is_paused_ = false;
  } else {
    pause_start_seconds_ = ElapsedSeconds();
    is_paused_ = true;
  }
  recording_indicator_visible_ = true;
  ++notification_version_;
  RenderPersistentIndicator();
}

void InteractiveSession::QueueSaveCapture(InteractiveCapture capture) {
  {
    std::lock_guard<std::mutex> lock(save_mutex_);
    save_queue_.push_back(std::move(capture));
  }
  save_changed_.notify_all();
}

void InteractiveSession::SaveWorker() {
  std::unique_lock<std::mutex> lock(save_mutex_);
  while (true) {
    save_changed_.wait(lock, [this] { return !save_queue_.empty() || save_closing_; });
    if (save_queue_.empty()) return;
    InteractiveCapture capture = std::move(save_queue_.front());
    save_queue_.pop_front();
    save_busy_ = true;
    lock.unlock();
    try {
      SaveCapture(capture);
    } catch (const std::exception& e) {
      logger_->error("Interactive capture failed.\n{}", e.what());
    }
    lock.lock();
    save_busy_ = false;
  }
}

void InteractiveSession::SaveCapture(const InteractiveCapture& capture) {
  ShowPersistentNotification("Saving...");
  InteractiveConversionProgressReporter progress(*this);
  try {
    std::optional<std::string> answer;
    if (options_.save_capture) answer = options_.save_capture(capture, progress, session_stop_.get_token());
    if (answer && !text::IsBlank(*answer)) ShowNotification(*answer, false, FollowUp::kSaved);
  } catch (...) {
    ShowNotification("Save failed", true);
    throw;
  }
}

}  // namespace scrivette::record
