// The session worker: `scrivette session host --pipe <name> --directory
// <dir>`, started detached by `session start`. It serves the session's
// Unix socket, one connection and one request line at a time: "ready" and
// "start" before the session runs, the session's operations after. It stops
// serving after a "stop", once the child has exited and the final
// snapshot.json is written, at the session's expiry, or when cancelled.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "cli/app_options.h"
#include "session/async_event.h"
#include "session/session_records.h"

namespace scrivette::session {

class SessionRuntime;

class ManagedTerminalSessionHost {
 public:
  // A request line must arrive (and the answer leave) within this time, so
  // a client that connects and says nothing cannot hold the worker.
  static constexpr std::chrono::seconds kRequestTimeout{5};

  ManagedTerminalSessionHost(asio::io_context& io, asio::thread_pool& blocking, std::string pipe_name,
                             std::filesystem::path directory);
  ~ManagedTerminalSessionHost();

  // Serves until the session ends; throws OperationCanceled after Cancel,
  // and the failures that end a worker (a bad line or a failed start before
  // the session runs).
  asio::awaitable<void> RunAsync();
  // Safe from any thread.
  void Cancel();

  static ManagedSessionResponse Failure(const std::string& code, const std::string& message);

 private:
  struct Connection;
  asio::awaitable<bool> ServeAsync(Connection& connection);

  asio::io_context& io_;
  asio::thread_pool& blocking_;
  std::string pipe_name_;
  std::filesystem::path directory_;
  std::filesystem::path snapshot_path_;
  std::shared_ptr<SessionRuntime> runtime_;
  AsyncEvent wake_;
  bool cancelled_ = false;
  Connection* current_ = nullptr;
};

// The worker command: requires the directory and the pipe name, appends
// standard error to the directory's host.log, discards standard output and
// serves until the session ends. Returns 0.
int RunSessionHost(const AppOptions& options, std::stop_token stop);

}  // namespace scrivette::session
