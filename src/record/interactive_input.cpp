// The host keyboard of an interactive session: every byte goes to the child
// except the hot keys, which take screenshots and start, pause and stop
// recordings.
#include <poll.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <iostream>

#include "common/errors.h"
#include "record/interactive_session.h"

namespace scrivette::record {
namespace {

using namespace std::chrono_literals;

// How long a lone ESC waits for the rest of a hot key before it goes to the
// child on its own.
constexpr auto kStandaloneEscapeDelay = 100ms;

}  // namespace

// Returns -1 when there is nothing to read now (a timeout or an interrupted call), 0 at the end of
// the input and otherwise the byte count. Other failures throw IoError. The input loop asks again
// on -1.
int InteractiveRecorder::ReadUnixTerminalInput(int fd, std::span<char> buffer, int timeout_ms) {
  pollfd request{fd, POLLIN, 0};
  int ready = ::poll(&request, 1, timeout_ms);
  if (ready == 0) return -1;
  if (ready < 0) {
    if (errno == EINTR || errno == EAGAIN) return -1;
    throw IoError("poll failed: errno " + std::to_string(errno));
  }
  // poll also reports a hang-up or an error as ready; read then tells which it is by returning 0
  // or failing.
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n >= 0) return static_cast<int>(std::min<ssize_t>(n, INT_MAX));
  if (errno == EINTR || errno == EAGAIN) return -1;
  throw IoError("read failed: errno " + std::to_string(errno));
}

asio::awaitable<int> InteractiveSession::ReadHostInput(std::span<char> buffer) {
  // Without a usable input descriptor (standard input closed) nothing is
  // forwarded; the session goes on until the child ends.
  if (!input_stream_) throw IoError("Terminal input is unavailable.");
  asio::error_code ec;
  co_await input_stream_->async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (cancelled()) throw OperationCanceled();
  // Regular files and /dev/null cannot be waited for, and never block.
  if (ec && ec != asio::error::operation_not_supported) {
    throw IoError("Waiting for terminal input failed: " + ec.message());
  }
  // A timeout of 0 keeps this from blocking the event loop: if the bytes are gone by now, the
  // result is -1 and the caller waits again.
  co_return InteractiveRecorder::ReadUnixTerminalInput(input_stream_->native_handle(), buffer, 0);
}

asio::awaitable<void> InteractiveSession::WriteToChild(std::string& outgoing) {
  if (outgoing.empty()) co_return;
  std::string bytes;
  // Moves the bytes into the coroutine's own frame, where they outlive the suspension, and leaves
  // the caller an empty string to go on filling.
  bytes.swap(outgoing);
  asio::error_code ec;
  co_await asio::async_write(*pty_stream_, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (cancelled()) throw OperationCanceled();
  if (ec) throw IoError("Writing to the child failed: " + ec.message());
}

// Forwards the keyboard batch by batch. Each batch goes through the router byte by byte; plain
// bytes gather in outgoing, and a hot key first flushes them, then acts. Cancellation and I/O
// errors end the loop quietly, while other standard exceptions are logged and printed.
asio::awaitable<void> InteractiveSession::InputLoop() {
  logger_->debug("Interactive input forwarding started.");
  std::array<char, 256> buffer{};
  std::string outgoing;
  outgoing.reserve(buffer.size() + 16);
  std::string produced;
  std::vector<InteractiveCapture> captures;
  const bool hot_keys = options_.hot_keys_enabled;
  try {
    while (!cancelled()) {
      int count = co_await ReadHostInput(buffer);
      if (count < 0) continue;
      if (count == 0) {
        logger_->debug("Interactive input ended.");
        // End of input ends the whole session, unlike an input that cannot be read, which just
        // ends this loop.
        Cancel();
        break;
      }
      co_await input_gate_->Acquire(cancelled_);
      {
        GateHold hold(*input_gate_);
        captures.clear();
        // Makes a timer started by an earlier batch give up. If the counter was 6 when the timer
        // started, it is 7 now and no longer matches, so the router is left to combine a held ESC
        // with these bytes.
        ++escape_generation_;
        outgoing.clear();
        for (int i = 0; i < count; ++i) {
          produced.clear();
          InteractiveInputRouter::Action action = router_->Process(
              static_cast<unsigned char>(buffer[static_cast<size_t>(i)]), produced, hot_keys);
          outgoing += produced;
          if (action == InteractiveInputRouter::kNone) continue;
          // What was typed before the hot key has to reach the child before the action, so a
          // screenshot follows those keys.
          co_await WriteToChild(outgoing);
          const char* failure = nullptr;
          try {
            switch (action) {
              case InteractiveInputRouter::kScreenshot:
                failure = "Interactive capture failed.";
                if (!options_.screenshot_supported) {
                  ShowNotification("Screenshots are not supported for video formats", true);
                } else {
                  captures.push_back(co_await CaptureScreenshot());
                }
                break;
              case InteractiveInputRouter::kRecord: {
                failure = "Interactive recording capture failed.";
                std::optional<InteractiveCapture> finished = co_await ToggleRecording();
                if (finished) captures.push_back(std::move(*finished));
                break;
              }
              case InteractiveInputRouter::kPause:
                failure = "Interactive recording pause failed.";
                TogglePause();
                break;
              default:
                // Ctrl+D went to the child; only the Windows console ends a
                // session on it.
                break;
            }
          } catch (const OperationCanceled&) {
            throw;
          } catch (const std::exception& e) {
            // A failed hot key costs just that action; the bytes after it are still routed and
            // sent.
            logger_->error("{}\n{}", failure, e.what());
          }
        }
        co_await WriteToChild(outgoing);
        if (hot_keys && router_->HasStandaloneEscape()) {
          uint64_t generation = ++escape_generation_;
          Spawn(StandaloneEscapeTimer(generation), "Interactive escape forwarding failed.");
        }
      }
      // Queued after the gate's scope has closed, so queueing is not part of the time spent
      // holding it.
      for (InteractiveCapture& capture : captures) QueueSaveCapture(std::move(capture));
      captures.clear();
    }
  } catch (const OperationCanceled&) {
  } catch (const IoError&) {
  } catch (const std::exception& e) {
    logger_->error("Interactive input or capture failed.\n{}", e.what());
    std::cerr << "Interactive capture failed: " << e.what() << std::endl;
  }
}

asio::awaitable<void> InteractiveSession::StandaloneEscapeTimer(uint64_t generation) {
  co_await Sleep(kStandaloneEscapeDelay);
  // A batch holding the gate has already moved the generation on.
  if (!input_gate_->TryAcquire()) co_return;
  GateHold hold(*input_gate_);
  // The gate can be free again although a batch ran during the sleep; the changed number reveals
  // that.
  if (escape_generation_ != generation) co_return;
  std::string outgoing;
  if (!router_->TakeStandaloneEscape(outgoing)) co_return;
  co_await WriteToChild(outgoing);
}

}  // namespace scrivette::record
