/*
 * Runs the live terminal: the HTTP server on one thread, the frame loop on another and the
 * recorder on the calling thread, all meeting in LiveServerState. RunLiveServer validates port and
 * host, binds the listener, starts both threads and then blocks in the recorder until it returns
 * or throws. Shut-down follows a fixed order, because the tasks on both threads refer to local
 * variables of that function. RunLiveServerRoad wraps such a run in a logger and the environment
 * overrides.
 */
#include "live/live_server.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <span>
#include <thread>

#include "common/errors.h"
#include "common/resources.h"
#include "common/text.h"
#include "host/environment.h"
#include "host/logging.h"
#include "host/output.h"
#include "live/live_frames.h"
#include "live/live_http.h"
#include "live/live_sse.h"
#include "live/live_state.h"
#include "svg/svg_renderer.h"

namespace scrivette {
std::span<const EmbeddedResource> LiveResources();
}

namespace scrivette::live {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// How long the HTTP side may take at shut-down to finish responses already
// being written before it is stopped outright.
constexpr auto kHttpDrainTime = 2s;

const std::string kDefaultHost = "127.0.0.1";

void ErrorLine(const std::string& line) { host::WriteStderrLine(line); }

// F10, F9 and F12: handed over, but with hot keys off they all reach the
// command.
constexpr std::string_view kScreenshotKey = "\x1b[21~";
constexpr std::string_view kRecordKey = "\x1b[20~";
constexpr std::string_view kPauseKey = "\x1b[24~";

std::vector<std::string> CommandWords(const AppOptions& options) {
  // Separate argument words take precedence and are passed on unchanged, without a shell in
  // between.
  if (options.command_args && !options.command_args->empty()) return *options.command_args;
  // Words given without "--" arrive joined; they run as one shell command
  // rather than being dropped for the user's shell.
  if (options.command && !text::IsBlank(*options.command)) return {"/bin/sh", "-c", *options.command};
  return {};
}

// Runs an io_context on a thread of its own until told to stop.
class ContextThread {
 public:
  ContextThread()
      : io_(std::make_unique<asio::io_context>()),
        guard_(asio::make_work_guard(*io_)),
        thread_([this] { io_->run(); }) {}
  ~ContextThread() {
    Stop(std::chrono::milliseconds(0));
    Destroy();
  }
  asio::io_context& io() { return *io_; }
  // Lets pending work finish for up to `drain`, then stops the context.
  void Stop(std::chrono::steady_clock::duration drain) {
    // Makes repeated calls harmless: Destroy and the destructor call Stop again after the thread
    // has been joined. It must not be called on the context's own thread, which would have to join
    // itself.
    if (!thread_.joinable()) return;
    // Without the guard, run() returns once the pending work is done; that marks the context
    // stopped and ends the loop below before the deadline.
    guard_.reset();
    auto deadline = std::chrono::steady_clock::now() + drain;
    while (!io_->stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    io_->stop();
    thread_.join();
  }
  // Frees what is still queued (tasks that never finished): after Stop, and
  // while everything those tasks refer to still exists.
  void Destroy() {
    // The thread must be joined before the context is freed. After that, io() may no longer be
    // used.
    Stop(std::chrono::milliseconds(0));
    io_.reset();
  }

 private:
  // The declaration order matters: the guard exists before the thread starts, as run() would
  // otherwise return at once for lack of work.
  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Runs `call` on the context's thread and waits for it.
template <typename Call>
void RunOn(asio::io_context& io, Call&& call) {
  std::promise<void> done;
  asio::post(io, [&] {
    try {
      call();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

}  // namespace

std::string LivePage() { return host::LoadEmbeddedText(LiveResources(), "scrivette.live.html"); }

std::string SettingsPage() {
  return host::LoadEmbeddedText(LiveResources(), "scrivette.live-settings.html");
}

std::optional<asio::ip::address> ResolveListenAddress(const std::string& host) {
  asio::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  // A literal IP address is used directly and needs no name lookup.
  if (!ec) return literal;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::resolver::results_type results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) return std::nullopt;
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
    }
    return results.begin()->endpoint().address();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int RunLiveServer(const AppOptions& options, std::stop_token stop, const LiveServerSeams& seams) {
  const int port = options.port;
  // Checked before the cast to unsigned short below, where 65536 would wrap to 0.
  if (port < 1 || port > 65535) {
    ErrorLine("live-server port must be between 1 and 65535.");
    return 1;
  }
  const std::string host = options.listen_host && !text::IsBlank(*options.listen_host)
                               ? *options.listen_host
                               : kDefaultHost;
  std::optional<asio::ip::address> address = ResolveListenAddress(host);
  if (!address) {
    ErrorLine("live-server host '" + host + "' is not a valid IP address or host name.");
    return 1;
  }
  const int width = host::ResolveSize(options.width, options.auto_width, host::TryGetConsoleWidth, 100);
  const int height =
      host::ResolveSize(options.height, options.auto_height, host::TryGetConsoleHeight, 24);
  const LayerOptions layers = CreateLayerOptions(options);
  const std::string live_page = LivePage();
  const std::string settings_page = SettingsPage();
  // Declared before the HTTP context, so it is destroyed after it and outlives the tasks that
  // refer to it.
  LiveServerState state;
  const std::string address_text = address->to_string();

  ContextThread http;
  // Held by pointer so that shut-down can release the acceptor before the context it belongs to.
  auto acceptor_owner = std::make_unique<tcp::acceptor>(http.io());
  tcp::acceptor& acceptor = *acceptor_owner;
  try {
    tcp::endpoint endpoint(*address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    // Lets a restarted server bind the port while old connections from the previous run are still
    // in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::system_error& e) {
    ErrorLine("Unable to listen on http://" + address_text + ":" + std::to_string(port) +
              "/: " + e.code().message());
    // The context's thread is joined first, then the acceptor is released, while its context still
    // exists.
    http.Stop(std::chrono::milliseconds(0));
    acceptor_owner.reset();
    return 1;
  }
  // The screen is cleared only on a real terminal, so redirected output gets no escape codes; a
  // failed write is ignored.
  if (isatty(STDOUT_FILENO) == 1) {
    try {
      host::WriteAllToFd(STDOUT_FILENO, "\x1b[2J\x1b[H");
    } catch (const std::exception&) {
    }
  }
  ErrorLine("Live terminal: http://" + address_text + ":" + std::to_string(port) + "/");
  if (seams.on_listening) seams.on_listening(acceptor.local_endpoint().port());

  LiveHttpServer server(http.io(), state, layers, live_page, settings_page);
  // A stop source of its own lets shut-down begin either from the caller's token or when the
  // recorder ends by itself.
  std::stop_source server_stop;
  std::stop_callback link(stop, [&server_stop] { server_stop.request_stop(); });
  // Stopping the listener as soon as the run is cancelled.
  std::stop_callback close_listener(server_stop.get_token(), [&] {
    // The callback runs on the thread that requests the stop, so the work is posted to the HTTP
    // thread, where the acceptor and the stream set are used.
    asio::post(http.io(), [&] {
      asio::error_code ignored;
      acceptor.close(ignored);
      server.Stop();
    });
  });

  std::exception_ptr accept_failure;
  std::atomic<bool> accept_done{false};
  asio::co_spawn(http.io(), server.AcceptLoop(acceptor),
                 [&](std::exception_ptr failure) {
                   accept_failure = failure;
                   // Set after the failure is stored, so a thread that sees the atomic flag also
                   // sees the exception pointer.
                   accept_done = true;
                 });

  std::atomic<bool> frames_stop{false};
  std::exception_ptr frame_failure;
  std::thread frames([&] {
    asio::io_context io;
    asio::co_spawn(io, RenderLiveFrames(state, layers, options.video_fps, frames_stop),
                   [&](std::exception_ptr failure) { frame_failure = failure; });
    // Returns when the frame coroutine has ended. frame_failure needs no lock because it is read
    // only after this thread is joined.
    io.run();
  });

  int code = 0;
  std::exception_ptr run_failure;
  try {
    record::InteractiveRecorderOptions recorder;
    recorder.width = width;
    recorder.height = height;
    recorder.theme = SvgRenderShared::ResolveTheme(layers.text);
    recorder.screenshot_key = std::string(kScreenshotKey);
    recorder.record_key = std::string(kRecordKey);
    recorder.pause_key = std::string(kPauseKey);
    recorder.keep_ci_environment = options.no_delete_envs;
    recorder.command = CommandWords(options);
    // Recording and screenshots are both off in live mode, and the save callback below returns no
    // path.
    recorder.recording_supported = false;
    recorder.screenshot_supported = false;
    recorder.save_capture = [](const record::InteractiveCapture&, IProgressReporter&,
                               std::stop_token) -> std::optional<std::string> { return std::nullopt; };
    recorder.on_screen_changed = [&state](std::unique_ptr<ScreenBuffer> screen) {
      state.OnScreen(std::move(screen));
    };
    recorder.use_host_console = options.use_host_console;
    recorder.hot_keys_enabled = false;
    if (options.resize) {
      recorder.get_host_size = [] {
        auto [has_width, columns] = host::TryGetConsoleWidth();
        auto [has_height, rows] = host::TryGetConsoleHeight();
        // When a console dimension cannot be read, the same 100 by 24 is used as for the initial
        // size.
        return std::make_pair(has_width ? columns : 100, has_height ? rows : 24);
      };
    }
    recorder.save_cast_path = options.save_cast_path;
    recorder.forward_mouse = options.mouse;
    recorder.host = seams.host;
    record::InteractiveRecorder::Run(std::move(recorder), stop);
  } catch (...) {
    // The failure is kept, not handled here, so that the shut-down steps below still run.
    run_failure = std::current_exception();
  }

  // Shut-down: the server's cancellation ends the loops and every stream.
  server_stop.request_stop();
  frames_stop = true;
  // Joined before the clients are taken, so no frame is published while they are being closed.
  frames.join();
  // Waits at most 200 times 5 ms, one second, so a listener that does not end cannot block
  // shut-down.
  for (int i = 0; i < 200 && !accept_done; ++i) std::this_thread::sleep_for(5ms);
  // Clients are closed on the HTTP thread, which has to happen while the context is still running,
  // before the Stop below.
  RunOn(http.io(), [&] {
    for (const auto& client : state.TakeClients()) client->Close();
  });
  http.Stop(kHttpDrainTime);
  // The acceptor goes before its context; the context's leftover tasks go
  // while the server and the state they refer to still exist.
  acceptor_owner.reset();
  http.Destroy();

  // Only one failure is reported: the recorder's first, then the listener's, then the frame
  // loop's.
  std::exception_ptr failure = run_failure ? run_failure : accept_failure ? accept_failure : frame_failure;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const OperationCanceled&) {
      code = 0;
    } catch (const IoError& e) {
      // An I/O error after a requested stop is taken as a result of stopping and gives exit code
      // 0; without such a request it is reported and gives 1.
      if (stop.stop_requested()) {
        code = 0;
      } else {
        ErrorLine(std::string("live-server error: ") + e.what());
        code = 1;
      }
    } catch (const std::exception& e) {
      ErrorLine(std::string("live-server error: ") + e.what());
      code = 1;
    }
  }
  return code;
}

int RunLiveServerRoad(const AppOptions& options, std::stop_token stop) {
  std::unique_ptr<host::MaskingLoggerFactory> factory = host::CreateLoggerFactory(
      options.verbose, options.verbose_log_path, nullptr, options.mask_auto, options.masks);
  host::Logger logger = factory->CreateLogger("Scrivette.Program");
  int code = 1;
  {
    // The overrides last only for the inner block, so the environment scope ends before the logger
    // factory is released.
    std::unique_ptr<host::EnvironmentVariableScope> environment =
        host::ApplyProcessEnvironmentOverrides(options, logger);
    code = RunLiveServer(options, stop);
  }
  factory.reset();
  return code;
}

}  // namespace scrivette::live
