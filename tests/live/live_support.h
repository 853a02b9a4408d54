// Small blocking HTTP and event-stream clients for the live server tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace scrivette::live::test {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port; closed when destroyed.
class Client {
 public:
  // The receive buffer is set before connecting, because TCP settles its window scaling during the
  // handshake. A size of 0 leaves the system's default. A failed connect is only recorded, so
  // tests that care ask connected().
  explicit Client(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // send may take only part of the bytes, so it is repeated until nothing is left. MSG_NOSIGNAL
  // turns writing to a closed connection into an error return; otherwise SIGPIPE would end the
  // test process.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes (or `timeout` passes).
  std::string ReadToEnd(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    while (std::chrono::steady_clock::now() < deadline) {
      // The short wait lets the deadline be checked about every 50 ms. The data read so far is
      // returned either way, and closed() tells a close from a timeout.
      if (!ReadSome(data, 50ms)) break;
    }
    return data;
  }
  // One read into `data`; false once the peer has closed (or failed).
  bool ReadSome(std::string& data, std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    // Nothing to read in time is not the end of the stream, so the caller may try again with
    // `data` unchanged.
    if (polled <= 0) return true;
    char buffer[65536];
    // A closed connection also counts as readable, and recv then returns 0. A reset gives an error
    // and is treated as a close too.
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    data.append(buffer, static_cast<size_t>(n));
    return true;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Returns the head and body together. It relies on the server closing the connection after its
// answer; otherwise it takes the full ten seconds.
inline std::string Get(int port, const std::string& path, const std::string& method = "GET") {
  Client client(port);
  client.Send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return client.ReadToEnd();
}

struct SseEvent {
  std::string name;
  std::string data;
};

// Reads an event stream as it arrives: the response head first, then events.
class EventReader {
 public:
  explicit EventReader(int port, int receive_buffer = 0) : client_(port, receive_buffer) {
    client_.Send("GET /events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
  }
  // Reads for up to `wait`, parsing whole events.
  void Pump(std::chrono::milliseconds wait = 50ms) {
    // Once closed, the stream is not read again, but the events parsed so far remain available.
    if (client_.closed()) return;
    client_.ReadSome(raw_, wait);
    Parse();
  }
  // Pumps until `done` holds or `timeout` passes.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before any reading, so events that were parsed earlier count. It is
    // tested once more on giving up, as the last read may have fulfilled it.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || client_.closed()) return done();
      Pump();
    }
    return true;
  }
  const std::string& head() const { return head_; }
  std::vector<SseEvent>& events() { return events_; }
  std::vector<std::chrono::steady_clock::time_point>& times() { return times_; }
  Client& client() { return client_; }

 private:
  // Takes whole pieces off the front of raw_ and leaves an unfinished one for the next read. The
  // head is cut off once, with its blank line, before any event is looked for.
  void Parse() {
    if (!head_done_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      head_done_ = true;
    }
    size_t end;
    // Only the new part is searched: a large event arrives in many reads.
    while ((end = raw_.find("\n\n", scanned_)) != std::string::npos) {
      // The bytes left after this event have not been searched yet, so the next search begins at
      // the front again.
      scanned_ = 0;
      std::string block = raw_.substr(0, end);
      raw_.erase(0, end + 2);
      SseEvent event;
      size_t at = 0;
      bool first_data = true;
      // Several data lines form one value: "data: a" and "data: b" become "a\nb". The flag keeps a
      // line feed from being put before the first, even when that one is empty.
      while (at <= block.size()) {
        size_t line_end = block.find('\n', at);
        if (line_end == std::string::npos) line_end = block.size();
        std::string line = block.substr(at, line_end - at);
        if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) {
          if (!first_data) event.data += '\n';
          event.data += line.substr(6);
          first_data = false;
        }
        at = line_end + 1;
      }
      events_.push_back(std::move(event));
      // Pushed together with the event, so both vectors keep the same length and an index means
      // the same event in each.
      times_.push_back(std::chrono::steady_clock::now());
    }
    // The last byte is searched again, because the two line feeds that end an event may arrive in
    // separate reads.
    scanned_ = raw_.empty() ? 0 : raw_.size() - 1;
  }

  Client client_;
  std::string raw_;
  size_t scanned_ = 0;
  std::string head_;
  bool head_done_ = false;
  std::vector<SseEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A port nobody listens on right now.
inline int FreePort() {
  // The address has port 0, so bind picks a free port and getsockname reads it back. The socket
  // never listens and is closed before returning, which leaves the port for the server to bind.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace scrivette::live::test
