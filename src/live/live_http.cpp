/*
 * Answers HTTP requests with asio coroutines. AcceptLoop spawns a detached Serve for each socket,
 * which reads the request head, picks a route by path and writes one response. The event route
 * instead registers a client with the shared LiveServerState and sleeps on a timer until that
 * client fails or Stop is called. The stream set and the stopped flag have no lock, so Stop and
 * the coroutines must all run on the one thread that runs the io_context.
 */
#include "live/live_http.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "live/live_sse.h"
#include "svg/svg_renderer.h"

namespace scrivette::live {
namespace {

using asio::ip::tcp;

constexpr std::string_view kEventStreamHeaders = "Cache-Control: no-cache\r\nConnection: keep-alive\r\n";

void CloseSocket(tcp::socket& socket) {
  // Shutdown may fail when the peer is already gone. The error-code overloads keep that from
  // throwing, which matters because this runs inside a destructor.
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// An event-stream connection: it waits until it is ended by its client
// failing or by the server stopping.
struct LiveHttpServer::Connection {
  // The wake timer never expires by itself; waiting on it means waiting for End to cancel it.
  explicit Connection(asio::io_context& io) : wake(io), heartbeat(io) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  void End() {
    // The flag is set before the cancels because cancelling only reaches waits already pending; a
    // coroutine that has not started waiting sees the flag instead.
    ended = true;
    wake.cancel();
    heartbeat.cancel();
  }
  bool ended = false;
  asio::steady_timer wake;
  asio::steady_timer heartbeat;
};

std::string BuildHttpResponse(std::string_view status, std::string_view content_type,
                              std::string_view body, std::string_view extra_headers,
                              bool send_length) {
  std::string response;
  response.reserve(body.size() + 160);
  response += "HTTP/1.1 ";
  response += status;
  response += "\r\nContent-Type: ";
  response += content_type;
  response += "\r\n";
  response += extra_headers;
  // Without a length the body lasts until the connection closes, which is what an event stream
  // needs.
  if (send_length) {
    response += "Content-Length: ";
    response += std::to_string(body.size());
    response += "\r\n";
  }
  response += "\r\n";
  response += body;
  return response;
}

std::string RequestPath(const std::optional<std::string>& request_line) {
  if (!request_line) return "/";
  std::string_view line = *request_line;
  int index = 0;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    // For "GET  /health" with two spaces, the word ending at 3 is counted, the empty one at 4 is
    // skipped, and "/health" is returned as word 1. A query string stays part of the path, so
    // "/events?x=1" does not match "/events".
    if (end > at) {
      if (index == 1) return std::string(line.substr(at, end - at));
      ++index;
    }
    at = end + 1;
  }
  return "/";
}

std::optional<size_t> FindRequestHeadEnd(std::string_view data) {
  // The request line first, then header lines until an empty one.
  size_t first = data.find('\n');
  // The first line is never tested for being empty, so a leading blank line counts as the request
  // line and does not end the head.
  if (first == std::string_view::npos) return std::nullopt;
  size_t at = first + 1;
  while (true) {
    size_t end = data.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(at, end - at);
    // In "GET / HTTP/1.1" followed by two CRLFs, the first LF is at 15 and the second at 17, so
    // the result is 18.
    if (line.empty() || line == "\r") return end + 1;
    at = end + 1;
  }
}

// The state and the layer options are kept by reference and must outlive the server and its
// coroutines; the two pages are moved in and owned.
LiveHttpServer::LiveHttpServer(asio::io_context& io, LiveServerState& state,
                               const LayerOptions& layers, std::string live_page,
                               std::string settings_page)
    : io_(io),
      state_(state),
      layers_(layers),
      live_page_(std::move(live_page)),
      settings_page_(std::move(settings_page)) {}

void LiveHttpServer::Stop() {
  stopped_ = true;
  // End only sets a flag and cancels timers. The streams remove themselves from the set later,
  // when their coroutines resume, so this iteration is not disturbed.
  for (const auto& connection : streams_) connection->End();
}

asio::awaitable<void> LiveHttpServer::AcceptLoop(tcp::acceptor& acceptor) {
  while (!stopped_) {
    asio::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor completes the pending accept with an error, which is the normal way
      // out. Other errors are thrown to whoever spawned the loop.
      if (stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
          ec == asio::error::interrupted || !acceptor.is_open()) {
        co_return;
      }
      throw asio::system_error(ec);
    }
    const int id = ++next_id_;
    // The socket is shared because the watchdog and the event-stream client hold it besides this
    // coroutine.
    asio::co_spawn(io_, Serve(std::make_shared<tcp::socket>(std::move(socket)), id), asio::detached);
  }
}

asio::awaitable<std::optional<std::string>> LiveHttpServer::ReadRequestLine(
    const std::shared_ptr<tcp::socket>& socket) {
  // One watchdog spans all reads, so the limit covers the whole head and a slow trickle of bytes
  // does not extend it.
  Watchdog watchdog(io_, socket, kRequestReadTimeout);
  std::string data;
  char buffer[2048];
  while (!FindRequestHeadEnd(data)) {
    asio::error_code ec;
    size_t n = co_await socket->async_read_some(asio::buffer(buffer),
                                                asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec, so an expired limit is reported as timed_out whatever the read itself
    // returned.
    if (watchdog.fired()) throw asio::system_error(asio::error::timed_out);
    // A peer that closes its sending side early is still answered, based on what has arrived.
    if (ec == asio::error::eof) break;
    if (ec) throw asio::system_error(ec);
    data.append(buffer, n);
    // Counts all bytes read, including any that follow the head, and is tested even when the head
    // has just become complete.
    if (data.size() > kMaxRequestHeadBytes) throw asio::system_error(asio::error::message_size);
  }
  size_t end = data.find('\n');
  // A connection that sent nothing has no request line, and RequestPath then yields "/".
  if (end == std::string::npos && data.empty()) co_return std::nullopt;
  std::string line = data.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

asio::awaitable<void> LiveHttpServer::Write(const std::shared_ptr<tcp::socket>& socket,
                                            std::string_view status, std::string_view content_type,
                                            std::string_view body, std::string_view extra_headers,
                                            bool send_length) {
  // The string lives in the coroutine frame, so the buffer stays valid until the awaited write has
  // finished.
  std::string response = BuildHttpResponse(status, content_type, body, extra_headers, send_length);
  co_await asio::async_write(*socket, asio::buffer(response), asio::use_awaitable);
}

asio::awaitable<void> LiveHttpServer::Serve(std::shared_ptr<tcp::socket> socket, int id) {
  struct CloseOnExit {
    tcp::socket& socket;
    // Runs on a normal return, on an exception, and when an unfinished coroutine is destroyed
    // along with its context.
    ~CloseOnExit() { CloseSocket(socket); }
  } close_on_exit{*socket};
  try {
    const std::string path = RequestPath(co_await ReadRequestLine(socket));
    if (path == "/events") {
      co_await ServeEvents(socket, id);
    } else if (path == "/snapshot.svg") {
      std::shared_ptr<const LiveFrame> frame = state_.LatestFrame();
      if (frame->screen) {
        std::string svg;
        {
          // Snapshot requests for the same frame take turns rendering it. The lock ends with the
          // inner block, so it is not held while the write below is suspended.
          std::lock_guard<std::mutex> lock(frame->render_mutex);
          svg = SvgRenderer::Render(*frame->screen, layers_.snapshot, false);
        }
        co_await Write(socket, "200 OK", "image/svg+xml; charset=utf-8", svg, "", true);
      } else {
        co_await Write(socket, "503 Service Unavailable", "text/plain; charset=utf-8",
                       "No terminal frame is available yet.", "", true);
      }
    } else if (path == "/health") {
      co_await Write(socket, "200 OK", "application/json", "{\"status\":\"ok\"}", "", true);
    } else if (path == "/") {
      co_await Write(socket, "200 OK", "text/html; charset=utf-8", live_page_, "", true);
    } else if (path == "/settings") {
      co_await Write(socket, "200 OK", "text/html; charset=utf-8", settings_page_, "", true);
    } else {
      co_await Write(socket, "404 Not Found", "text/plain", "Not found", "", true);
    }
  } catch (const std::exception&) {
    // The peer went away, a write failed, the request was too large or too
    // slow: this connection ends, nothing else is affected.
  }
}

asio::awaitable<void> LiveHttpServer::ServeEvents(std::shared_ptr<tcp::socket> socket, int id) {
  // The response head goes out before the client is registered, so no event can precede it.
  co_await Write(socket, "200 OK", "text/event-stream; charset=utf-8", "", kEventStreamHeaders, false);
  auto connection = std::make_shared<Connection>(io_);
  // Stop may have run while the head was being written; a stream registered after that would not
  // be ended by it.
  if (stopped_) co_return;
  streams_.insert(connection);
  // The weak pointer lets the callback reach the connection without keeping it alive.
  auto client = std::make_shared<LiveSseClient>(io_, socket, [this, id, weak = std::weak_ptr(connection)] {
    state_.RemoveClient(id);
    if (auto alive = weak.lock()) alive->End();
  });
  // Registered before the latest frame is read, so a frame published in between still reaches this
  // client.
  state_.AddClient(id, client);
  struct EndOnExit {
    LiveHttpServer& server;
    std::shared_ptr<Connection> connection;
    int id;
    ~EndOnExit() {
      // After a client failure the callback has already removed this id, so this can be the second
      // removal.
      server.state_.RemoveClient(id);
      connection->End();
      server.streams_.erase(connection);
    }
  } end_on_exit{*this, connection, id};

  std::shared_ptr<const LiveFrame> frame = state_.LatestFrame();
  co_await client->SendInitialAsync(frame->background_svg, frame->window_svg, frame->text_svg);
  asio::co_spawn(io_, Heartbeats(connection, client), asio::detached);
  // If the client failed during the initial send, ended is already set and the wait is never
  // entered.
  while (!connection->ended) {
    asio::error_code ignored;
    co_await connection->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> LiveHttpServer::Heartbeats(std::shared_ptr<Connection> connection,
                                                 std::shared_ptr<LiveSseClient> client) {
  while (!connection->ended) {
    connection->heartbeat.expires_after(kHeartbeatInterval);
    asio::error_code ec;
    co_await connection->heartbeat.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // End cancels this timer, which sets ec and finishes the loop without a last heartbeat.
    if (ec || connection->ended) co_return;
    client->TrySendHeartbeat();
  }
}

}  // namespace scrivette::live
