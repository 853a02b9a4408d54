// The live server's HTTP side: a minimal HTTP/1.1 of its own over TCP. One
// request per connection, five fixed routes, then the connection is closed
// except for /events, which stays open as an event stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "live/live_frames.h"
#include "live/live_state.h"

namespace scrivette::live {

// The head, then the body: "HTTP/1.1 <status>", "Content-Type: <type>", the
// extra header lines as given (each ending in CRLF), "Content-Length: <UTF-8
// bytes>" when asked for, an empty line.
std::string BuildHttpResponse(std::string_view status, std::string_view content_type,
                              std::string_view body, std::string_view extra_headers,
                              bool send_length);

// The second word of the request line (empty words skipped); "/" when there
// is no request line or it has fewer than two words.
std::string RequestPath(const std::optional<std::string>& request_line);

// Where the request head ends in what has been read: the offset just past
// the empty line that ends it, or none while it is still incomplete. Lines
// end with LF; a CR before it is dropped.
std::optional<size_t> FindRequestHeadEnd(std::string_view data);

class LiveHttpServer {
 public:
  // A request head larger than this, or one that takes longer than
  // kRequestReadTimeout to arrive, ends its connection without an answer:
  // a browser sends a few hundred bytes at once, and an endless or stalled
  // request must not hold a connection open.
  static constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
  static constexpr std::chrono::seconds kRequestReadTimeout{10};
  static constexpr std::chrono::seconds kHeartbeatInterval{2};

  LiveHttpServer(asio::io_context& io, LiveServerState& state, const LayerOptions& layers,
                 std::string live_page, std::string settings_page);

  // Accepts until the acceptor is closed or the server stops; each
  // connection is served on its own without being waited for.
  asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acceptor);
  // Ends every event stream (on the server's context).
  void Stop();

 private:
  struct Connection;
  asio::awaitable<void> Serve(std::shared_ptr<asio::ip::tcp::socket> socket, int id);
  asio::awaitable<std::optional<std::string>> ReadRequestLine(
      const std::shared_ptr<asio::ip::tcp::socket>& socket);
  asio::awaitable<void> ServeEvents(std::shared_ptr<asio::ip::tcp::socket> socket, int id);
  asio::awaitable<void> Heartbeats(std::shared_ptr<Connection> connection,
                                   std::shared_ptr<LiveSseClient> client);
  asio::awaitable<void> Write(const std::shared_ptr<asio::ip::tcp::socket>& socket,
                              std::string_view status, std::string_view content_type,
                              std::string_view body, std::string_view extra_headers,
                              bool send_length);

  asio::io_context& io_;
  LiveServerState& state_;
  const LayerOptions& layers_;
  std::string live_page_;
  std::string settings_page_;
  std::atomic<int> next_id_{0};
  bool stopped_ = false;
  std::set<std::shared_ptr<Connection>> streams_;
};

}  // namespace scrivette::live
