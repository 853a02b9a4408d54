// A loopback HTTP server for tests: answers GET requests on 127.0.0.1 from a
// table of routes and keeps each request's head for the test to inspect.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scrivette::test {

// What the server sends for one path. A non-empty location wins over the other fields: the answer
// is then a 302 without a body.
struct HttpRoute {
  HttpRoute(int status_code, std::string text, bool with_length = true)
      : status(status_code), body(std::move(text)), send_length(with_length) {}
  static HttpRoute Redirect(std::string target) {
    HttpRoute r(302, "");
    r.location = std::move(target);
    return r;
  }
  int status = 200;
  std::string body;
  bool send_length = true;  // without it the body ends when the connection closes
  std::string location;     // a redirect target, sent with status 302
};

// Answers until destroyed or until `lifetime` has passed, whichever is first,
// so a failed test never leaves it running. Unknown paths get 404.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::chrono::seconds lifetime = std::chrono::seconds(60))
      : deadline_(std::chrono::steady_clock::now() + lifetime) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one and tests can run side by side;
    // getsockname then tells which it was.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket at once.
    thread_ = std::thread([this] { Loop(); });
  }
  ~LoopbackHttpServer() {
    // An idle loop notices the flag within 50 ms; a client being answered is finished first. The
    // socket is closed after the join, so the thread cannot use a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces an existing route and may be called while the server runs. The path is compared with
  // the whole request target, so a query string is part of it.
  void Set(const std::string& path, HttpRoute route) {
    std::lock_guard lock(mutex_);
    routes_.insert_or_assign(path, std::move(route));
  }
  // Request lines and headers, one text per request.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Clients are answered one after another on this thread; a slow one holds up the next.
  void Loop() {
    while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }
  void Answer(int client) {
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the head, or about 64 KiB. A client that closes or is
    // silent for five seconds gets no answer and is not recorded.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 give
    // "/a".
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string response;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup and the answer: unknown paths are kept too, and a client that
      // has its answer finds its request in the list.
      requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (!it->second.location.empty()) {
        response = "HTTP/1.1 302 Found\r\nLocation: " + it->second.location +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        const HttpRoute& r = it->second;
        response = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\nConnection: close\r\n";
        if (r.send_length) response += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        response += "\r\n" + r.body;
      }
    }
    // The lock is released by now, so a slow client does not block Set or Requests. send may take
    // only part of the data, hence the loop.
    size_t sent = 0;
    while (sent < response.size()) {
      // MSG_NOSIGNAL turns an early close by the client into an error return; SIGPIPE would end
      // the test program.
      ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, HttpRoute> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace scrivette::test
