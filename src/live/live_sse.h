// One server-sent-events client of the live server. The frame loop hands it
// each new layer without waiting; the client keeps only the newest unsent
// background, window and text layer and a pending heartbeat, and one send
// pass at a time writes what is pending to the connection, in the order
// background, window, text, heartbeat. A client that falls behind skips
// pictures instead of queueing them; one whose pass fails or takes longer
// than the send deadline is dropped.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "live/live_state.h"

namespace scrivette::live {

// "event: <name>\ndata: <line>\n...\n\n": carriage returns removed, each
// line of the payload its own data line.
std::string FormatSseEvent(std::string_view name, std::string_view payload);

class LiveSseClient : public std::enable_shared_from_this<LiveSseClient> {
 public:
  // Every send (the first picture included) must finish within this.
  static constexpr std::chrono::seconds kSendDeadline{5};

  // `on_failure` removes the client and ends its connection; it may be
  // called more than once. The send loop starts out marked running: what
  // arrives before the first picture waits for it.
  LiveSseClient(asio::io_context& io, std::shared_ptr<asio::ip::tcp::socket> socket,
                std::function<void()> on_failure);

  // From any thread; never wait for the network.
  void TrySendInitial(SvgText background, SvgText window, SvgText text);
  void TrySendWindow(SvgText window);
  void TrySendText(SvgText text);
  void TrySendHeartbeat();

  // The first picture (its non-empty layers) and whatever arrived meanwhile,
  // on the connection's context. Failures (and the deadline) reach the
  // caller.
  asio::awaitable<void> SendInitialAsync(SvgText background, SvgText window, SvgText text);
  // Closes the connection; later sends do nothing.
  void Close();

 private:
  struct Pending {
    SvgText background;
    SvgText window;
    SvgText text;
    bool heartbeat = false;
    bool empty() const { return !background && !window && !text && !heartbeat; }
  };
  void Store(const std::function<void(Pending&)>& change);
  void StartPass();
  asio::awaitable<void> SendPass();
  asio::awaitable<void> SendPendingUpdates();
  asio::awaitable<void> WriteEvent(std::string_view name, std::string_view payload);
  void CompleteSend();

  asio::io_context& io_;
  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::function<void()> on_failure_;
  std::mutex mutex_;
  Pending pending_;
  bool running_ = true;
  bool closed_ = false;
};

// Closes `socket` when the time runs out before the watchdog is destroyed;
// a pending operation on it then fails.
class Watchdog {
 public:
  Watchdog(asio::io_context& io, std::shared_ptr<asio::ip::tcp::socket> socket,
           std::chrono::steady_clock::duration limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<bool> fired_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace scrivette::live
