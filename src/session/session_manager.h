// The client side of managed sessions: session directories (finding,
// liveness of the worker and the child, expiry, listing, removal), starting
// a worker, and carrying one request to a worker with a time limit and
// retries, answering from snapshot.json when the worker is gone. It keeps
// nothing between calls: everything is read from the session directories
// and the process table each time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "session/session_records.h"
#include "session/session_socket.h"
#include "terminal/screen_buffer.h"
#include "theme/theme.h"

namespace scrivette::session {

class ManagedTerminalSessionManager {
 public:
  // No new "ready" attempt starts after this time while a worker starts.
  static constexpr std::chrono::seconds kStartTimeout{10};
  static constexpr std::chrono::milliseconds kReadyRetryPause{50};
  static constexpr std::chrono::milliseconds kConnectTimeout{1000};
  static constexpr std::chrono::milliseconds kConnectRetryPause{25};
  // One request, with all its connects and retries.
  static constexpr std::chrono::seconds kRequestTimeout{5};
  static constexpr std::chrono::milliseconds kRequestRetryPause{25};
  // The answers to "ready" and "start" have their own limits once
  // connected, so a worker that accepts and never answers cannot hang a
  // start.
  static constexpr std::chrono::milliseconds kReadyAnswerTimeout{1000};
  static constexpr std::chrono::seconds kStartAnswerTimeout{10};
  // How long a worker whose start failed may take to end by itself.
  static constexpr std::chrono::milliseconds kFailedWorkerGrace{1000};
  static constexpr size_t kHostLogQuote = 4096;
  static constexpr std::chrono::seconds kRemovalWait{10};

  // --- directories ---------------------------------------------------------

  static std::filesystem::path GetSessionRoot();
  static bool IsValidId(std::string_view id);
  // Creates the directory 0700 when missing and checks that it is a real
  // directory of the current user.
  static void EnsurePrivateDirectory(const std::filesystem::path& path);
  // The manifest and the directory of a session, after the session was
  // refreshed and checked for expiry.
  static std::pair<ManagedSessionManifest, std::filesystem::path> LoadManifest(const std::string& id);
  // The manifest and the directory of a session, read as they are: the
  // session is neither refreshed nor checked for expiry.
  static std::pair<ManagedSessionManifest, std::filesystem::path> ReadManifest(const std::string& id);
  struct LoadedSession {
    ManagedSessionManifest manifest;
    std::filesystem::path directory;
    ManagedSessionSnapshot snapshot;  // as refreshed
  };
  // LoadManifest, keeping the refreshed snapshot it read on the way.
  static LoadedSession LoadSession(const std::string& id);
  static ManagedSessionSnapshot LoadSnapshot(const std::filesystem::path& directory);
  static ManagedSessionSnapshot RefreshUnavailable(const std::filesystem::path& directory,
                                                   const ManagedSessionManifest& manifest,
                                                   ManagedSessionSnapshot snapshot);
  static bool IsHostRunning(const ManagedSessionManifest& manifest);
  static bool IsSessionProcessAlive(const ManagedSessionSnapshot& snapshot);
  // Every live session's snapshot, oldest change first; expired sessions
  // are deleted on the way.
  static std::vector<ManagedSessionSnapshot> List();
  // Waits up to 10 s for a live worker to exit, then deletes the directory.
  // Throws TimeoutError (and keeps the files) when the worker stays.
  static void DeleteSessionDirectory(const ManagedSessionManifest& manifest, const std::filesystem::path& directory,
                                     std::stop_token stop);
  // The whole file, in place, 0600.
  static void WriteJson(const std::filesystem::path& path, const std::string& json);

  // --- start and requests ----------------------------------------------------

  static ManagedSessionResponse Start(const std::vector<std::string>& command, int width, int height,
                                      const std::optional<std::string>& working_directory, bool keep_ci,
                                      std::stop_token stop);
  // The successful answer; every failure is thrown.
  static ManagedSessionResponse Request(const std::string& id, const ManagedSessionRequest& request,
                                        std::stop_token stop);
  // Writes the SVG of a stored snapshot (a worker that is gone).
  static void RenderSnapshot(const ManagedSessionSnapshot& snapshot, const ManagedSessionRequest& request);
  static std::unique_ptr<ScreenBuffer> RestoreLegacyTextSnapshot(const ManagedSessionSnapshot& snapshot,
                                                                 const Theme& theme);
  static void EnsureSuccess(const ManagedSessionResponse& response);
  static std::vector<std::string> GetHostArguments(const std::string& pipe_name,
                                                   const std::filesystem::path& directory);

 private:
  // Starts the worker detached: a new session, standard input and output
  // on /dev/null, standard error appended to host.log. Returns its pid.
  static pid_t StartHostProcess(const std::string& pipe_name, const std::filesystem::path& directory);
  static void WaitForPipe(const std::string& pipe_name, pid_t worker, std::stop_token stop);
  static SessionSocket ConnectToPipe(const std::string& pipe_name, const ManagedSessionManifest* manifest,
                                     Clock::time_point deadline, std::stop_token stop);
  static ManagedSessionResponse SendToPipe(const std::string& pipe_name, const ManagedSessionRequest& request,
                                           const ManagedSessionManifest* manifest, Clock::time_point deadline,
                                           std::stop_token stop);
  // One request line and its answer on a connected socket.
  static ManagedSessionResponse Exchange(SessionSocket& socket, const ManagedSessionRequest& request,
                                         Clock::time_point deadline, std::stop_token stop);
  // `connected`, when given, is a connection to the worker made already:
  // the first attempt uses it.
  static ManagedSessionResponse SendToPipeWithRetry(const ManagedSessionManifest& manifest,
                                                    const ManagedSessionRequest& request,
                                                    Clock::time_point deadline, std::stop_token stop,
                                                    std::optional<SessionSocket> connected = std::nullopt);
  // Sends a request to the session's worker within the request time limit;
  // when the worker cannot be reached, answers reads, stops and captures
  // from snapshot.json as long as it holds no running session.
  static ManagedSessionResponse AskWorker(const std::string& id, const ManagedSessionManifest& manifest,
                                          const std::filesystem::path& directory,
                                          const ManagedSessionRequest& request, std::stop_token stop,
                                          std::optional<SessionSocket> connected = std::nullopt);
  // Completes the stop of a session whose worker is gone: an exited session
  // is marked stopped, then the directory is removed.
  static ManagedSessionResponse StopStored(const std::string& id, const ManagedSessionManifest& manifest,
                                           const std::filesystem::path& directory, ManagedSessionSnapshot snapshot,
                                           std::stop_token stop);
};

}  // namespace scrivette::session
