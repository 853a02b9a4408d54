// Host terminal scopes, host input and the input pump.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "record/pty_recorder.h"

namespace scrivette::record {
namespace {

// Input from a descriptor; a stop request wakes a blocked read through an
// eventfd, so the pump never outlives its recording.
class FdInputSource : public InputSource {
 public:
  FdInputSource(int fd, bool owned) : fd_(fd), owned_(owned) {
    // EFD_NONBLOCK keeps the write in the stop callback from ever waiting, and EFD_CLOEXEC keeps
    // the descriptor out of a program started with exec.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // Closes the input only when this object was given ownership, so a source built on standard
  // input leaves it open for the rest of the process.
  ~FdInputSource() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  InputReadResult Read(std::span<char> buffer, std::stop_token stop) override {
    using Status = InputReadResult::Status;
    // Runs on the thread that requests the stop, or right here if the stop came earlier. Nothing
    // reads the counter back, so the eventfd stays readable and a later Read on this source is
    // canceled too.
    std::stop_callback wake(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    });
    while (true) {
      if (stop.stop_requested()) return {Status::kCanceled, 0};
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return {Status::kEnd, 0};
      // Tested before the input, so a stop wins over keys that are already waiting; those stay
      // unread in the descriptor.
      if (fds[0].revents != 0) return {Status::kCanceled, 0};
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return {Status::kData, static_cast<size_t>(n)};
      // An interrupted read, or one that finds no data after all, goes back to poll rather than
      // ending the input.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file (0) and any other read error look the same to the caller.
      return {Status::kEnd, 0};
    }
  }

 private:
  int fd_;
  bool owned_;
  int wake_fd_ = -1;
};

}  // namespace

std::unique_ptr<PtyRecorder::ConsoleInputMode> PtyRecorder::ConsoleInputMode::TryEnableRaw(
    spdlog::logger& logger, bool /*keep_mouse*/) {
  return TryEnableUnixRaw(logger);
}

// Null means the settings were left as they were. The foreground test has to come before the
// change, since tcsetattr from a background group would stop the process.
std::unique_ptr<PtyRecorder::ConsoleInputMode> PtyRecorder::ConsoleInputMode::TryEnableUnixRaw(
    spdlog::logger& logger) {
  if (!isatty(STDIN_FILENO)) return nullptr;
  if (!platform::IsForegroundProcessGroup(STDIN_FILENO)) {
    logger.debug("Not in the terminal's foreground process group. Terminal input mode left unchanged.");
    return nullptr;
  }
  platform::TerminalModeFailure failure;
  auto scope = platform::TerminalModeScope::TryEnableRaw(STDIN_FILENO, &failure);
  if (!scope) {
    logger.debug("{} failed while enabling raw terminal input. errno={}",
                 failure.call ? failure.call : "tcsetattr", failure.error_number);
    return nullptr;
  }
  logger.debug("Enabled raw console input for PTY forwarding.");
  return std::unique_ptr<ConsoleInputMode>(new ConsoleInputMode(logger, std::move(scope)));
}

PtyRecorder::ConsoleInputMode::~ConsoleInputMode() {
  // Restored explicitly so that the message below comes after the change; the scope's own
  // destructor then finds it inactive and does nothing.
  scope_->Restore();
  logger_.debug("Restored console input mode.");
}

std::unique_ptr<PtyRecorder::ConsoleOutputMode> PtyRecorder::ConsoleOutputMode::TryEnable(
    spdlog::logger&) {
  return nullptr;
}

std::unique_ptr<PtyRecorder::ConsoleOutputEncodingScope>
PtyRecorder::TryUseUtf8ConsoleOutputEncoding(bool, spdlog::logger&) {
  return nullptr;
}

void PtyEcho::TrySetPtyEcho(int master_fd, bool echo) {
  if (master_fd < 0) return;
  platform::TrySetTerminalEcho(master_fd, echo);
}

std::unique_ptr<InputSource> PtyRecorder::TryOpenInputForForwarding(spdlog::logger& logger) {
  if (isatty(STDIN_FILENO)) {
    // A background job that reads its terminal is stopped, and the keys
    // belong to the foreground job anyway.
    if (!platform::IsForegroundProcessGroup(STDIN_FILENO)) {
      logger.debug("Not in the terminal's foreground process group. Input forwarding is disabled.");
      return nullptr;
    }
    // Opened separately so the source can own and close it without touching standard input.
    int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return std::make_unique<FdInputSource>(fd, true);
    logger.debug("/dev/tty is unavailable. Falling back to standard input. {}",
                 std::strerror(errno));
  }
  // Reached for pipes and redirected files as well as for a terminal without /dev/tty; the call
  // fails when the descriptor is closed.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
    logger.debug("Standard input is unavailable. Input forwarding is disabled.");
    return nullptr;
  }
  return std::make_unique<FdInputSource>(STDIN_FILENO, false);
}

std::string PtyRecorder::ConsoleInputTranscoder::Transcode(std::string_view bytes) {
  return decoder_.Decode(bytes);
}

void PtyRecorder::PumpInput(InputSource& source,
                            const std::function<bool(std::string_view)>& write_child,
                            std::stop_token stop, spdlog::logger& logger,
                            const Stopwatch* stopwatch, InputReplayFile::InputReplayWriter* writer,
                            ConsoleInputTranscoder* transcoder) {
  char buffer[256];
  // Kept across reads because a read may end inside a character, for example after C3 of the pair
  // C3 A9.
  text::Utf8Decoder decoder;
  std::string pending;
  // Recording needs both: the stopwatch dates the events and the writer takes them. Without
  // either, input is only forwarded.
  bool recording_keys = writer != nullptr && stopwatch != nullptr;
  // No exception caught here leaves the pump, so text still pending is recorded below even after a
  // cancellation or a failed write.
  try {
    while (!stop.stop_requested()) {
      InputReadResult read = source.Read(buffer, stop);
      if (read.status != InputReadResult::Status::kData || read.bytes == 0) break;
      std::string transcoded;
      std::string_view to_send(buffer, read.bytes);
      if (transcoder) {
        transcoded = transcoder->Transcode(to_send);
        // Views the string declared in this pass, so it must not be kept beyond it.
        to_send = transcoded;
      }
      // The child gets the bytes before they are recorded, so refused input is not recorded. An
      // empty transcoding result is skipped and does not end the loop.
      if (!to_send.empty() && !write_child(to_send)) break;
      if (recording_keys && !to_send.empty()) {
        std::string text = decoder.Decode(to_send);
        if (!text.empty()) {
          // The unparsed tail of earlier reads goes in front of the new text. Events completed
          // this way carry the time of the read that completed them.
          auto [events, rest] =
              InputReplayFile::ParseInputTextPartial(pending + text, stopwatch->ElapsedSeconds());
          for (InputEvent& event : events) writer->Events().push_back(std::move(event));
          pending = std::move(rest);
        }
      }
    }
  } catch (const OperationCanceled&) {
  } catch (const IoError&) {
  } catch (const std::exception& e) {
    logger.debug("Input forwarding failed. {}", e.what());
  }
  // No more input can complete the tail now, so it goes to the parser that returns no remainder,
  // dated at the end of the pump.
  if (recording_keys && !pending.empty()) {
    for (InputEvent& event : InputReplayFile::ParseInputText(pending, stopwatch->ElapsedSeconds())) {
      writer->Events().push_back(std::move(event));
    }
  }
}

void PtyRecorder::TryDisableTerminalMouseTracking(bool forward, spdlog::logger& logger) {
  // A redirected output gets no escape sequence, and a background job that TOSTOP would stop does
  // not write.
  if (!forward || !isatty(STDOUT_FILENO) || platform::WouldStopOnTerminalWrite(STDOUT_FILENO)) return;
  try {
    // Written as far as the terminal takes it right now, never waiting.
    std::stop_source no_wait;
    no_wait.request_stop();
    ForwardWriter out = TryOpenStandardOutput(logger, no_wait.get_token());
    if (!out) return;
    out(kMouseTrackingReset);
    logger.debug("Sent terminal mouse tracking reset sequence.");
  } catch (const std::exception& e) {
    logger.debug("Failed to send terminal mouse tracking reset sequence. {}", e.what());
  }
}

}  // namespace scrivette::record
