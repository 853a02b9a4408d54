/*
 * Holds the newest screen and the set of connected clients for the threads of a live-server run.
 * Screens and clients have a mutex each, so registering a client never holds up the recorder.
 * Readers get shared pointers or copies of the list, and use them after the lock is released.
 */
#include "live/live_state.h"

namespace scrivette::live {

std::shared_ptr<const LiveFrame> LiveFrame::Empty() {
  // One shared frame, built on the first call; its three layers point to the same empty string, so
  // no layer pointer is null.
  static const std::shared_ptr<const LiveFrame> empty = [] {
    auto frame = std::make_shared<LiveFrame>();
    auto blank = std::make_shared<const std::string>();
    frame->background_svg = blank;
    frame->window_svg = blank;
    frame->text_svg = blank;
    return std::shared_ptr<const LiveFrame>(std::move(frame));
  }();
  return empty;
}

void LiveServerState::OnScreen(std::unique_ptr<ScreenBuffer> screen) {
  std::shared_ptr<ScreenBuffer> shared(std::move(screen));
  std::lock_guard<std::mutex> lock(screen_mutex_);
  latest_screen_ = std::move(shared);
  // Counts screens handed in: 0 means none yet, and a changed number tells a reader there is a new
  // one.
  ++version_;
}

std::pair<std::shared_ptr<ScreenBuffer>, int64_t> LiveServerState::LatestScreen() {
  std::lock_guard<std::mutex> lock(screen_mutex_);
  return {latest_screen_, version_};
}

void LiveServerState::AddClient(int id, std::shared_ptr<LiveSseClient> client) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  clients_[id] = std::move(client);
}

void LiveServerState::RemoveClient(int id) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  clients_.erase(id);
}

std::vector<std::shared_ptr<LiveSseClient>> LiveServerState::Clients() {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  std::vector<std::shared_ptr<LiveSseClient>> clients;
  clients.reserve(clients_.size());
  for (const auto& [id, client] : clients_) clients.push_back(client);
  return clients;
}

size_t LiveServerState::ClientCount() {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  return clients_.size();
}

std::vector<std::shared_ptr<LiveSseClient>> LiveServerState::TakeClients() {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  std::vector<std::shared_ptr<LiveSseClient>> clients;
  for (auto& [id, client] : clients_) clients.push_back(std::move(client));
  // Emptied under the same lock, so each client is handed out once and a later RemoveClient finds
  // nothing to erase.
  clients_.clear();
  return clients;
}

}  // namespace scrivette::live
