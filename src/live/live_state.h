// What the three sides of a live-server run share: the recorder hands in
// screen copies, the frame loop turns the newest one into three SVG layers
// (the latest frame), and the HTTP side serves that frame and keeps the
// event-stream clients that the frame loop broadcasts to.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "terminal/screen_buffer.h"

namespace scrivette::live {

class LiveSseClient;

using SvgText = std::shared_ptr<const std::string>;

// One rendered picture: the screen copy and its three layers. Immutable once
// published; the snapshot route renders its screen again under
// `render_mutex` (renders of one screen are not run side by side).
struct LiveFrame {
  std::shared_ptr<ScreenBuffer> screen;  // none for the empty frame
  SvgText background_svg;
  SvgText window_svg;
  SvgText text_svg;
  mutable std::mutex render_mutex;

  // The frame before anything was rendered: no screen, empty layers.
  static std::shared_ptr<const LiveFrame> Empty();
};

class LiveServerState {
 public:
  // The recorder's screen callback: the copy becomes the latest screen and
  // the version moves on.
  void OnScreen(std::unique_ptr<ScreenBuffer> screen);
  // The latest screen (or none) and its version, read together.
  std::pair<std::shared_ptr<ScreenBuffer>, int64_t> LatestScreen();

  std::shared_ptr<const LiveFrame> LatestFrame() const { return latest_frame_.load(); }
  void PublishFrame(std::shared_ptr<const LiveFrame> frame) { latest_frame_.store(std::move(frame)); }

  void AddClient(int id, std::shared_ptr<LiveSseClient> client);
  void RemoveClient(int id);
  // A copy of the clients at the call: they may come and go meanwhile.
  std::vector<std::shared_ptr<LiveSseClient>> Clients();
  size_t ClientCount();
  // Empties the map and answers what was in it (shut-down).
  std::vector<std::shared_ptr<LiveSseClient>> TakeClients();

 private:
  std::mutex screen_mutex_;
  std::shared_ptr<ScreenBuffer> latest_screen_;
  int64_t version_ = 0;
  std::atomic<std::shared_ptr<const LiveFrame>> latest_frame_{LiveFrame::Empty()};
  std::mutex clients_mutex_;
  std::map<int, std::shared_ptr<LiveSseClient>> clients_;
};

}  // namespace scrivette::live
