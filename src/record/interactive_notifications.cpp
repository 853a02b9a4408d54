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

asio::awaitable<void> InteractiveSession::NotifyAsync(std::string text, bool warning,
                                                      uint64_t version) {
  if (!HostOverlayAllowed() || notification_version_ != version) co_return;
  if (cancelled()) throw OperationCanceled();
  WriteHost(overlay::Notification(text, warning, WindowWidth(), placement_));
}

uint64_t InteractiveSession::ShowNotification(std::string text, bool warning,
                                              FollowUp follow_up) {
  uint64_t version = ++notification_version_;
  notification_visible_ = true;
  // Always through the queue: this is called from the save thread too, and
  // the overlay is drawn only on the session's thread.
  asio::post(*io_, [this, text = std::move(text), warning, version, follow_up]() mutable {
    Spawn(ShowTimedNotificationAsync(std::move(text), warning, version, follow_up),
          "Interactive notification failed.");
  });
  return version;
}

void InteractiveSession::PostNotification(std::string text, bool warning, FollowUp follow_up) {
  ShowNotification(std::move(text), warning, follow_up);
}

void InteractiveSession::ShowPersistentNotification(std::string text) {
  uint64_t version = ++notification_version_;
  notification_visible_ = true;
  asio::post(*io_, [this, text = std::move(text), version]() mutable {
    Spawn(NotifyAsync(std::move(text), false, version), "Interactive notification failed.");
  });
}

asio::awaitable<void> InteractiveSession::ShowTimedNotificationAsync(std::string text,
                                                                    bool warning,
                                                                    uint64_t version,
                                                                    FollowUp follow_up) {
  co_await NotifyAsync(std::move(text), warning, version);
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
