/*
 * Runs the worker process of one session: it listens on a local socket and serves one client at a
 * time, with one request and one answer per connection. RunSessionHost redirects the output, then
 * drives RunAsync on an io_context until it ends. RunAsync alternates between accepting and
 * ServeAsync, whose result tells it whether to stop. The first start request creates runtime_;
 * later requests go to it. Cancel, the accept handler and the coroutines share cancelled_, wake_
 * and current_ without a lock, because they all run on the one thread inside io.run().
 */
#include "session/session_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstring>

#include "cli/termination_signals.h"
#include "session/session_files.h"
#include "session/session_names.h"
#include "session/session_runtime.h"

namespace scrivette::session {
namespace {

// The end of a request line: LF, CR or CR LF.
struct LineEnd {
  // Returns the position just past the match, or the end of the data with false, from where the
  // search goes on once more bytes arrive. For CR LF it matches at the CR; a leftover LF does no
  // harm, as a connection carries a single request.
  template <typename Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    for (Iterator i = begin; i != end; ++i) {
      if (*i == '\n' || *i == '\r') return {i + 1, true};
    }
    return {end, false};
  }
};

}  // namespace
}  // namespace scrivette::session

namespace asio {
// Lets a LineEnd stand as the end condition of async_read_until.
template <>
struct is_match_condition<scrivette::session::LineEnd> : public std::true_type {};
}  // namespace asio

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

void LogLine(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, out.data(), out.size());
}

// Binds the listening socket. The runtime directory is the user's own and
// 0700; a stale socket of the same name is replaced, anything else there
// is left alone.
void Listen(Local::acceptor& acceptor, const fs::path& path) {
  struct stat st {};
  // Uses lstat so that a link at the path is judged as a link, not by what it points to, and is
  // refused like any other non-socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw IoError("Another file is in the way of the session socket: " + path.string());
    ::unlink(path.c_str());
  }
  acceptor.open(Local());
  acceptor.bind(Local::endpoint(path.string()));
  ::chmod(path.c_str(), 0600);
  acceptor.listen();
}

// Asks the kernel for the peer's user id instead of relying on anything the client sends. A failed
// query counts as another user.
bool PeerIsCurrentUser(Local::socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

}  // namespace

struct ManagedTerminalSessionHost::Connection {
  explicit Connection(Local::socket s) : socket(std::move(s)) {}
  Local::socket socket;
  std::string buffer;
};

ManagedTerminalSessionHost::ManagedTerminalSessionHost(asio::io_context& io, asio::thread_pool& blocking,
                                                       std::string pipe_name, fs::path directory)
    : io_(io),
      blocking_(blocking),
      pipe_name_(std::move(pipe_name)),
      directory_(fs::absolute(directory)),
      snapshot_path_(directory_ / kSnapshotFileName),
      wake_(io.get_executor()) {}

ManagedTerminalSessionHost::~ManagedTerminalSessionHost() = default;

ManagedSessionResponse ManagedTerminalSessionHost::Failure(const std::string& code, const std::string& message) {
  return SessionRuntime::Failure(code, message);
}

// Only posts, so it may be called from another thread; the flags and the socket are touched on the
// io_context thread. Setting wake_ frees a waiting accept loop, and cancelling the current socket
// ends a pending read or write.
void ManagedTerminalSessionHost::Cancel() {
  asio::post(io_, [this]() {
    cancelled_ = true;
    wake_.Set();
    if (current_ != nullptr) {
      std::error_code ignored;
      current_->socket.cancel(ignored);
    }
  });
}

asio::awaitable<void> ManagedTerminalSessionHost::RunAsync() {
  const fs::path socket_path = SocketPathForPipe(pipe_name_);
  Local::acceptor acceptor(io_);
  Listen(acceptor, socket_path);
  // Clients of a worker that has stopped serving find no socket at all
  // instead of a listener that never answers.
  auto stop_listening = [&]() {
    // Leaves the path alone when the acceptor is already closed, so a second call cannot unlink a
    // socket bound there later.
    if (!acceptor.is_open()) return;
    std::error_code ignored;
    acceptor.close(ignored);
    ::unlink(socket_path.c_str());
  };

  std::exception_ptr failure;
  try {
    bool stop = false;
    while (!stop) {
      if (cancelled_) throw OperationCanceled();
      std::optional<Local::socket> accepted;
      bool accept_done = false;
      // Reset before the accept starts, so that a wake left over from an earlier round does not
      // count for this one.
      wake_.Reset();
      // The handler writes to locals of this round by reference. The loop below therefore must not
      // be left before accept_done is true, even when the accept is to be given up.
      acceptor.async_accept([this, &accepted, &accept_done](const std::error_code& ec, Local::socket socket) {
        accept_done = true;
        if (!ec) accepted.emplace(std::move(socket));
        wake_.Set();
      });
      bool leave = false;
      bool accept_cancelled = false;
      while (!accept_done) {
        // With no runtime or no expiry the long wait simply runs out and the conditions are looked
        // at again. With 90 seconds left until expiry the wait becomes 90 seconds; at zero or less
        // the worker leaves.
        auto wait = std::chrono::steady_clock::duration(std::chrono::hours(24));
        if (!leave && runtime_ != nullptr) {
          if (runtime_->ExitMonitorDone().IsSet()) {
            leave = true;
          } else if (auto expires = runtime_->Snapshot().expires_at) {
            auto left = expires->ToSystemClock() - std::chrono::system_clock::now();
            if (left <= std::chrono::system_clock::duration::zero()) {
              leave = true;
            } else {
              wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
            }
          }
        }
        // Cancels once only; the loop then goes on until the handler has run.
        if ((leave || cancelled_) && !accept_cancelled) {
          std::error_code ignored;
          acceptor.cancel(ignored);
          accept_cancelled = true;
        }
        if (accept_cancelled) {
          // The accept completes with "aborted" and wakes us.
          co_await wake_.Wait();
        } else {
          co_await AsyncEvent::WaitForEither(wake_, runtime_ != nullptr ? &runtime_->ExitMonitorDone() : nullptr,
                                             wait);
        }
        // Nothing is lost by this reset: accept_done, cancelled_ and the runtime's state are all
        // read again before the next wait.
        wake_.Reset();
      }
      if (cancelled_) throw OperationCanceled();
      // A client accepted at the very moment of leaving is dropped unanswered, its socket closing
      // with the local variable.
      if (leave) break;
      if (!accepted) continue;
      Connection connection(std::move(*accepted));
      current_ = &connection;
      // Clears current_ on every way out, exceptions included, so Cancel never reaches a
      // connection that has been destroyed.
      struct Forget {
        Connection*& current;
        ~Forget() { current = nullptr; }
      } forget{current_};
      stop = co_await ServeAsync(connection);
    }
  } catch (...) {
    // Kept for later because a coroutine cannot co_await inside a catch block, and the runtime has
    // to be disposed of after a failure as well.
    failure = std::current_exception();
  }
  // The socket goes first, so no new client can connect while the runtime is shutting down.
  stop_listening();
  if (runtime_ != nullptr) co_await runtime_->DisposeAsync();
  if (failure) std::rethrow_exception(failure);
}

// Handles one request and returns true when the worker should stop afterwards. A refused, late or
// silent client yields false, which sends the caller back to accepting.
asio::awaitable<bool> ManagedTerminalSessionHost::ServeAsync(Connection& connection) {
  if (!PeerIsCurrentUser(connection.socket)) {
    LogLine("Refused a session connection from another user.");
    co_return false;
  }

  std::error_code read_error;
  {
    // Cancelling the socket makes the pending read complete with an error. Cancel() does the same,
    // so cancelled_ is tested first and Expired() then tells a timeout from an ordinary read
    // error.
    Deadline limit(io_.get_executor(), kRequestTimeout, [&socket = connection.socket]() {
      std::error_code ignored;
      socket.cancel(ignored);
    });
    auto [ec, n] = co_await asio::async_read_until(connection.socket, asio::dynamic_buffer(connection.buffer),
                                                   LineEnd(), kNoThrow);
    read_error = ec;
    if (cancelled_) throw OperationCanceled();
    if (limit.Expired()) {
      LogLine("A session request did not arrive within " + std::to_string(kRequestTimeout.count()) +
              " seconds; the connection was closed.");
      co_return false;
    }
  }
  // End of file is let through: a client may close its sending side without a line end, and the
  // bytes received so far are then taken as the request.
  if (read_error && read_error != asio::error::eof) co_return false;
  std::string_view line = connection.buffer;
  size_t end = line.find_first_of("\r\n");
  if (end != std::string_view::npos) {
    line = line.substr(0, end);
  } else if (line.empty()) {
    // The client went away without a request.
    co_return false;
  }

  ManagedSessionResponse response;
  bool stop_after = false;
  std::optional<ManagedSessionRequest> request;
  bool bad_line = false;
  try {
    request = ManagedSessionJsonContext::ReadRequest(line);
    if (!request) throw InvalidDataError("The managed session request was empty.");
  } catch (const JsonError& e) {
    // Before the start a bad line ends the worker; the client that started
    // it reports the log. Afterwards one client's bad line must not end a
    // running session.
    if (runtime_ == nullptr) throw;
    response = Failure("invalid_request", e.what());
    bad_line = true;
  } catch (const InvalidDataError& e) {
    if (runtime_ == nullptr) throw;
    response = Failure("invalid_request", e.what());
    bad_line = true;
  }

  if (!bad_line) {
    // Before the start only "ready" and "start" are accepted. An exception from Start is not
    // caught here; it passes through RunAsync and ends the worker.
    if (runtime_ == nullptr) {
      if (request->operation == kOpReady) {
        response = ManagedSessionResponse();
      } else if (request->operation == kOpStart) {
        runtime_ = SessionRuntime::Start(io_, blocking_, directory_, snapshot_path_, *request);
        response = runtime_->CreateResponse(true, false);
      } else {
        response = Failure("session_not_started", "The managed session has not started.");
      }
    } else {
      std::tie(response, stop_after) = co_await runtime_->HandleAsync(*request);
    }
  }

  std::string text = ManagedSessionJsonContext::Write(response);
  text += '\n';
  {
    Deadline limit(io_.get_executor(), kRequestTimeout, [&socket = connection.socket]() {
      std::error_code ignored;
      socket.cancel(ignored);
    });
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(text), kNoThrow);
    // Other write errors are ignored, so a stop request takes effect even if its client has gone
    // before the answer.
    if (ec && cancelled_) throw OperationCanceled();
  }
  std::error_code ignored;
  connection.socket.shutdown(Local::socket::shutdown_both, ignored);
  connection.socket.close(ignored);
  co_return stop_after;
}

// Sets up the process and blocks until the session is over. The directory is needed for the log
// and is checked before the redirection; a missing pipe name is noticed only after it.
int RunSessionHost(const AppOptions& options, std::stop_token stop) {
  if (!options.session_directory) throw InvalidOperationError("The session host directory is missing.");
  const fs::path directory = *options.session_directory;
  const fs::path log_path = directory / kHostLogFileName;
  int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (log < 0) ThrowFileError("Cannot open", log_path, errno);
  // From here on standard error is host.log and standard output goes
  // nowhere: the worker outlives the command that started it.
  ::dup2(log, STDERR_FILENO);
  ::close(log);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  if (!options.session_pipe_name) throw InvalidOperationError("The session host pipe name is missing.");
  // A client that hangs up before its answer is an ordinary write error.
  ::signal(SIGPIPE, SIG_IGN);

  // A termination request ends the session, and the final snapshot.json
  // must still be written however long the bounded shut-down takes; a
  // second request still ends the worker at once.
  TerminationSignals::Hold finish_the_snapshot;
  // Run by this thread alone, which is what lets the host work without locks.
  asio::io_context io(1);
  asio::thread_pool blocking(2);
  ManagedTerminalSessionHost host(io, blocking, *options.session_pipe_name, directory);
  std::exception_ptr failure;
  asio::co_spawn(io, host.RunAsync(), [&failure](std::exception_ptr e) { failure = e; });
  // The callback may fire on another thread, or right here if the stop was already requested;
  // Cancel copes with both. Declared after host, it is destroyed first, so it cannot call into a
  // dead object.
  std::stop_callback on_stop(stop, [&host]() { host.Cancel(); });
  io.run();
  // Waits for work still in the pool before the failure is rethrown and the host goes away.
  blocking.join();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace scrivette::session
