// Test helpers for the update: a loopback HTTP server that answers GET
// requests from a table of routes (with or without a Content-Length), and a
// gzip-compressed tar builder that keeps file modes.
#pragma once

#include <archive.h>
#include <archive_entry.h>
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
#include <vector>

namespace scrivette::test {

// data is the content of a file or the target of a symbolic link; a directory does not use it.
struct ArchiveFile {
  std::string name;
  std::string data;
  int mode = 0644;
  enum Kind { kFile, kDirectory, kSymlink } kind = kFile;
};

// format: "tar.gz" or "zip".
inline std::string MakeArchive(const std::vector<ArchiveFile>& files, const std::string& format = "tar.gz") {
  std::string out;
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Restricted pax writes plain tar headers and adds extended ones only for entries that need
    // them.
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // user is the address of out, given to archive_write_open, so out must live until the
        // archive is closed.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ArchiveFile& f : files) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, f.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(f.mode));
    if (f.kind == ArchiveFile::kDirectory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (f.kind == ArchiveFile::kSymlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, f.data.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(f.data.size()));
    }
    archive_write_header(a, entry);
    // Writing is skipped for an empty file; its header with size 0 is enough.
    if (f.kind == ArchiveFile::kFile && !f.data.empty()) archive_write_data(a, f.data.data(), f.data.size());
    archive_entry_free(entry);
  }
  // The end of the archive reaches out only here.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Route {
  // Not explicit, so a route can be written as {200, text}.
  Route(int status_code, std::string text, bool with_length = true)
      : status(status_code), body(std::move(text)), send_length(with_length) {}
  static Route Redirect(std::string target) {
    Route r(302, "");
    // Answer looks at location first: once it is set, status, body and send_length no longer
    // matter.
    r.location = std::move(target);
    return r;
  }
  int status = 200;
  std::string body;
  bool send_length = true;  // without it the body ends when the connection closes
  std::string location;     // a redirect target, sent with status 302
};

// Answers on 127.0.0.1 until destroyed or `lifetime` has passed, so a failed
// test never leaves it running. Unknown paths get 404.
class FeedServer {
 public:
  explicit FeedServer(std::chrono::seconds lifetime = std::chrono::seconds(60))
      : deadline_(std::chrono::steady_clock::now() + lifetime) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one. getsockname
    // reads it back for BaseUrl, so servers in parallel tests do not collide.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket and port are ready for Loop to use.
    thread_ = std::thread([this] { Loop(); });
  }
  ~FeedServer() {
    // The order matters: the thread must have ended before the socket is closed, or Loop could
    // poll a closed or reused descriptor. An idle Loop sees the flag within 50 ms.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier route for the same path. operator[] would not compile here, as Route has
    // no default constructor.
    routes_.insert_or_assign(path, std::move(route));
  }
  // Request lines and headers, one text per request.
  std::vector<std::string> Requests() {
    // Returns a copy made under the lock, because the server thread may be adding to the list.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop look at stop_ and the deadline even when no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Clients are served one after another on this thread, so a slow one delays the next.
      Answer(client);
      close(client);
    }
  }
  void Answer(int client) {
    std::string request;
    char buf[4096];
    // The blank line ends the headers, and a GET has no body to read. A chunk may end anywhere, so
    // the whole text is searched again each time.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      // A client silent for 5 seconds is dropped without an answer, and its request is not
      // recorded.
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the two characters from 4:
    // "/a".
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string response;
    {
      // The response is built under the lock and sent after it is released, so a slow client does
      // not hold up Set or Requests.
      std::lock_guard lock(mutex_);
      requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (!it->second.location.empty()) {
        response = "HTTP/1.1 302 Found\r\nLocation: " + it->second.location +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        const Route& r = it->second;
        response = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\nConnection: close\r\n";
        if (r.send_length) response += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        response += "\r\n" + r.body;
      }
    }
    size_t sent = 0;
    while (sent < response.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return; otherwise SIGPIPE could end the test program.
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
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  // Declared last so that the members Loop uses exist before the thread can start.
  std::thread thread_;
};

}  // namespace scrivette::test
