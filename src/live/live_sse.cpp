/*
 * Sends one browser's event stream without making the frame loop wait. A stored layer replaces the
 * unsent one of its kind under the mutex, and the first item to find no pass running starts one on
 * the connection's context. A pass takes everything pending, writes it in a fixed order under a
 * watchdog, then either starts the next pass or clears the running flag. A failed or late pass
 * calls the failure callback and closes the client, after which stored items are dropped.
 */
#include "live/live_sse.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace scrivette::live {

std::string FormatSseEvent(std::string_view name, std::string_view payload) {
  std::string event;
  event.reserve(name.size() + payload.size() + 32);
  event += "event: ";
  event += name;
  event += "\ndata: ";
  // A line break inside the payload would end the data field early, so each one opens a new field:
  // "a\r\nb" comes out as "data: a\ndata: b" plus the blank line that ends the event.
  for (char c : payload) {
    if (c == '\r') continue;
    if (c == '\n') {
      event += "\ndata: ";
    } else {
      event += c;
    }
  }
  event += "\n\n";
  return event;
}

Watchdog::Watchdog(asio::io_context& io, std::shared_ptr<asio::ip::tcp::socket> socket,
                   std::chrono::steady_clock::duration limit)
    : fired_(std::make_shared<bool>(false)), timer_(std::make_shared<asio::steady_timer>(io, limit)) {
  // The handler keeps the socket alive: it may run after its owner is gone.
  timer_->async_wait([socket = std::move(socket), fired = fired_](const asio::error_code& ec) {
    // Cancelling the timer ends the wait with an error, so a pass that finished in time leaves its
    // socket open.
    if (ec) return;
    *fired = true;
    asio::error_code ignored;
    socket->close(ignored);
  });
}

Watchdog::~Watchdog() { timer_->cancel(); }

LiveSseClient::LiveSseClient(asio::io_context& io, std::shared_ptr<asio::ip::tcp::socket> socket,
                             std::function<void()> on_failure)
    : io_(io), socket_(std::move(socket)), on_failure_(std::move(on_failure)) {}

void LiveSseClient::Store(const std::function<void(Pending&)>& change) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    change(pending_);
    // Only the caller that turns the flag on starts a pass; items stored while one runs are picked
    // up by CompleteSend.
    if (!running_) {
      running_ = true;
      start = true;
    }
  }
  if (start) StartPass();
}

void LiveSseClient::TrySendInitial(SvgText background, SvgText window, SvgText text) {
  Store([&](Pending& pending) {
    pending.background = std::move(background);
    pending.window = std::move(window);
    pending.text = std::move(text);
  });
}

void LiveSseClient::TrySendWindow(SvgText window) {
  Store([&](Pending& pending) { pending.window = std::move(window); });
}

void LiveSseClient::TrySendText(SvgText text) {
  Store([&](Pending& pending) { pending.text = std::move(text); });
}

void LiveSseClient::TrySendHeartbeat() {
  Store([](Pending& pending) { pending.heartbeat = true; });
}

void LiveSseClient::StartPass() {
  // Started on the connection's context, whichever thread stored the item.
  asio::post(io_, [self = shared_from_this()] {
    asio::co_spawn(self->io_, self->SendPass(), asio::detached);
  });
}

asio::awaitable<void> LiveSseClient::WriteEvent(std::string_view name, std::string_view payload) {
  // The text lives in the coroutine frame, so the buffer stays valid until the write has finished.
  std::string event = FormatSseEvent(name, payload);
  co_await asio::async_write(*socket_, asio::buffer(event), asio::use_awaitable);
}

asio::awaitable<void> LiveSseClient::SendPendingUpdates() {
  Pending taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock and written without it, so storing a layer never waits for the
    // network.
    taken = std::move(pending_);
    pending_ = Pending{};
  }
  if (taken.background) co_await WriteEvent("background", *taken.background);
  if (taken.window) co_await WriteEvent("window", *taken.window);
  if (taken.text) co_await WriteEvent("text", *taken.text);
  if (taken.heartbeat) co_await WriteEvent("heartbeat", "ping");
}

asio::awaitable<void> LiveSseClient::SendInitialAsync(SvgText background, SvgText window,
                                                      SvgText text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  // Runs on a thrown write as well, since otherwise the running flag would stay set and no later
  // pass could start.
  struct CompleteOnExit {
    LiveSseClient& client;
    ~CompleteOnExit() { client.CompleteSend(); }
  } complete{*this};
  // The first picture has the same deadline as every later pass: a client
  // that never reads must not hold its connection open.
  Watchdog watchdog(io_, socket_, kSendDeadline);
  if (background && !background->empty()) co_await WriteEvent("background", *background);
  if (window && !window->empty()) co_await WriteEvent("window", *window);
  if (text && !text->empty()) co_await WriteEvent("text", *text);
  co_await SendPendingUpdates();
}

asio::awaitable<void> LiveSseClient::SendPass() {
  auto self = shared_from_this();
  bool failed = false;
  {
    Watchdog watchdog(io_, socket_, kSendDeadline);
    try {
      co_await SendPendingUpdates();
    } catch (const std::exception&) {
      failed = true;
    }
    // The timer can run out just as the last write succeeds; the socket is closed by then, so this
    // counts as a failure too.
    failed = failed || watchdog.fired();
  }
  if (failed) {
    on_failure_();
    // Must come before CompleteSend, which then sees the client closed and starts no further pass.
    Close();
  }
  CompleteSend();
}

void LiveSseClient::CompleteSend() {
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check and the clearing share one lock: an item stored before it is seen here, and one
    // stored after it finds the flag clear and starts a pass itself.
    if (!closed_ && !pending_.empty()) {
      again = true;
    } else {
      running_ = false;
    }
  }
  if (again) StartPass();
}

void LiveSseClient::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    pending_ = Pending{};
  }
  // Closed on the connection's context, where the socket is used.
  asio::post(io_, [socket = socket_] {
    asio::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  });
}

}  // namespace scrivette::live
