// The overlay of an interactive session: notifications, key hints and the
// recording indicator, drawn in the top right corner of the host terminal.
//
// A notification's steps act only while `notification_version_` is still
// the one it was shown with, so a newer notification, a pause toggle or the
// end of a recording makes an older one's pending steps do nothing.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "common/errors.h"
#include "record/interactive_session.h"

namespace scrivette::record {
namespace {

using namespace std::chrono_literals;

constexpr auto kNotificationTime = 1500ms;
constexpr auto kHintStartDelay = 500ms;

}  // namespace

int InteractiveSession::WindowWidth() const {
  std::optional<std::pair<int, int>> size = host_->WindowSize();
  return size ? size->first : 0;
}

void InteractiveSession::Notify(const std::string& text, bool warning, uint64_t version) {
  if (!HostOverlayAllowed() || notification_version_ != version) return;
  if (cancelled()) throw OperationCanceled();
  WriteHost(overlay::Notification(text, warning, WindowWidth(), placement_));
}

// Notifications come from the save thread too. Everything that orders them
// (the version, the drawing) happens in one step on the session's thread,
// so a notification that follows another at once still gets drawn before
// the next one supersedes it.
void InteractiveSession::ShowNotification(std::string text, bool warning, FollowUp follow_up) {
  asio::post(*io_, [this, text = std::move(text), warning, follow_up]() mutable {
    const uint64_t version = ++notification_version_;
    notification_visible_ = true;
    try {
      Notify(text, warning, version);
    } catch (const OperationCanceled&) {
      return;
    } catch (const std::exception& e) {
      logger_->debug("Interactive notification failed. {}", e.what());
      return;
    }
    Spawn(FinishTimedNotificationAsync(version, follow_up), "Interactive notification failed.");
  });
}

void InteractiveSession::ShowPersistentNotification(std::string text) {
  asio::post(*io_, [this, text = std::move(text)] {
    const uint64_t version = ++notification_version_;
    notification_visible_ = true;
    try {
      Notify(text, false, version);
    } catch (const OperationCanceled&) {
    } catch (const std::exception& e) {
      logger_->debug("Interactive notification failed. {}", e.what());
    }
  });
}

asio::awaitable<void> InteractiveSession::FinishTimedNotificationAsync(uint64_t version,
                                                                      FollowUp follow_up) {
  co_await Sleep(kNotificationTime);
  ClearNotification(version);
  notification_visible_ = false;
  if (notification_version_ == version) RenderPersistentIndicator();
  switch (follow_up) {
    case FollowUp::kNone:
      break;
    case FollowUp::kRecordingStarted:
      // Once "Started" has gone (and nothing newer showed), the overlay says
      // what is going on: the recording indicator while it runs, the key
      // hints when it has already ended.
      if (notification_version_ == version && !recording_indicator_visible_) {
        if (recording_frames_) {
          recording_indicator_visible_ = true;
        } else {
          hints_enabled_ = true;
        }
        RenderPersistentIndicator();
      }
      break;
    case FollowUp::kSaved:
      if (recording_frames_) {
        recording_indicator_visible_ = true;
        RenderPersistentIndicator();
      }
      break;
  }
}

void InteractiveSession::ClearNotification(uint64_t version) {
  if (!HostOverlayAllowed() || notification_version_ != version) return;
  if (cancelled()) throw OperationCanceled();
  std::string bytes = overlay::Clear(placement_);
  if (!bytes.empty()) WriteHost(bytes);
}

void InteractiveSession::RenderPersistentIndicator() {
  if (!HostOverlayAllowed() || notification_visible_) return;
  std::string text;
  std::string_view style;
  if (recording_indicator_visible_) {
    text = overlay::RecordingIndicatorText(is_paused_);
    style = overlay::kWarningStyle;
  } else if (hints_enabled_) {
    text = overlay::KeyHintsText(options_.recording_supported, options_.screenshot_supported);
    style = overlay::kNormalStyle;
  }
  if (text.empty()) return;
  WriteHost(overlay::Indicator(text, style, WindowWidth(), placement_));
}

void InteractiveSession::ClearPersistentIndicator() {
  if (!HostOverlayAllowed() || notification_visible_) return;
  std::string bytes = overlay::Clear(placement_);
  if (!bytes.empty()) WriteHost(bytes);
}

asio::awaitable<void> InteractiveSession::HintStartUp() {
  uint64_t version = notification_version_;
  co_await Sleep(kHintStartDelay);
  co_await WaitForOutputToSettle();
  if (notification_version_ != version) co_return;
  hints_enabled_ = true;
  RenderPersistentIndicator();
}

}  // namespace scrivette::record
