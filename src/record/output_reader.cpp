// Output reading: decoding, forwarding and merging of output chunks.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "common/text.h"
#include "platform/terminal_mode.h"
#include "record/pty_recorder.h"

namespace scrivette::record {

double Stopwatch::ElapsedSeconds() const {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  // Whole ticks of 100 nanoseconds, with the remainder cut off: 1234567890 ns is 12345678 ticks,
  // or 1.2345678 seconds.
  long long ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
  return static_cast<double>(ticks) / 1e7;
}

long long Stopwatch::ElapsedMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

// Returns the longest gap between merged chunks and the longest span of one merged event, both in
// seconds. An explicit gap has no span limit, and an explicit zero or negative value turns merging
// off.
std::pair<double, double> PtyRecorder::ResolveOutputCoalescing(std::optional<double> coalesce_ms,
                                                               double fps) {
  if (coalesce_ms) {
    if (*coalesce_ms > 0) return {*coalesce_ms / 1000.0, std::numeric_limits<double>::infinity()};
    return {0, 0};
  }
  double f = fps;
  // Written as a negated comparison so that NaN also falls back to 12.
  if (!(f > 0) || !std::isfinite(f)) f = 12;
  // At 60 fps the gap is about 0.0042 s and the span about 0.0167 s. At 12 fps a quarter frame is
  // 0.0208 s, so the gap is capped at 0.02.
  double gap = std::clamp(0.25 / f, 0.002, 0.02);
  return {gap, 1.0 / f};
}

bool PtyRecorder::IsExpectedPtyEof(std::string_view message) {
  return text::AsciiLower(message).find("input/output error") != std::string::npos;
}

std::string PtyRecorder::ToPreview(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    size_t start = pos;
    text::NextCodePoint(text, pos, cp);
    if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 32 || (cp >= 127 && cp <= 159)) {
      // Control characters are spelled out, so a preview in the log cannot move the cursor or
      // change colours: ESC appears as \x1B.
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// An empty writer means that nothing is forwarded, and OutputReader tests for it before each call.
ForwardWriter PtyRecorder::TryOpenStandardOutput(spdlog::logger& logger, std::stop_token stop) {
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) != 0) {
    logger.debug("Standard output is unavailable. Output forwarding is disabled. {}",
                 std::strerror(errno));
    return nullptr;
  }
  if (platform::WouldStopOnTerminalWrite(STDOUT_FILENO)) {
    logger.debug("Standard output is a terminal this background job may not write to. Output forwarding is disabled.");
    return nullptr;
  }
  // A terminal or pipe is reopened as a non-blocking description of its
  // own (the shell's description stays blocking), so that a terminal that
  // stops reading cannot hold the recording: writes wait in slices and give
  // up once `stop` is requested.
  int fd = -1;
  if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
    fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  bool owned = fd >= 0;
  // Other kinds of output, and a reopen that failed, use the process's own descriptor, which must
  // not be closed here.
  if (!owned) fd = STDOUT_FILENO;
  // Copies of the writer share one descriptor, and the last copy to go closes it if it was opened
  // here.
  auto handle = std::shared_ptr<int>(new int(fd), [owned](int* p) {
    if (owned) ::close(*p);
    delete p;
  });
  return [handle, stop](std::string_view bytes) {
    const int out = *handle;
    while (!bytes.empty()) {
      ssize_t n = ::write(out, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The stop request is looked at only when the output is full, so one that keeps accepting
        // bytes still gets the whole chunk.
        if (stop.stop_requested()) return;
        pollfd writable{out, POLLOUT, 0};
        ::poll(&writable, 1, 100);
        continue;
      }
      // Any other failure drops the rest of this chunk; the next call tries again.
      return;
    }
  };
}

OutputReader::OutputReader(RecordingSession& recording, const Stopwatch& stopwatch,
                           std::shared_ptr<spdlog::logger> logger, ForwardWriter forward,
                           std::optional<double> coalesce_ms, double fps)
    : recording_(recording),
      stopwatch_(stopwatch),
      logger_(std::move(logger)),
      forward_(std::move(forward)) {
  std::tie(merge_gap_, merge_span_) = PtyRecorder::ResolveOutputCoalescing(coalesce_ms, fps);
  merging_ = merge_gap_ > 0;
  if (merging_) pending_.reserve(4096);
  decoded_.reserve(8192);
}

void OutputReader::OnBytes(std::string_view bytes, double time) {
  if (bytes.empty()) return;
  decoded_.clear();
  decoder_.Decode(bytes, decoded_);
  if (forward_) {
    try {
      // The host gets the raw bytes, not the decoded text, so a character split between two chunks
      // reaches it unaltered.
      forward_(bytes);
    } catch (...) {
      // The host terminal going away must not cost the recording.
    }
  }
  if (decoded_.empty()) {
    logger_->debug("Read chunk bytes={}, no chars decoded yet.", bytes.size());
    return;
  }
  AppendCaptured(decoded_, time, bytes.size());
}

void OutputReader::AppendCaptured(std::string_view text, double time, size_t byte_count) {
  // With a gap of 0.02 s, chunks at 0, 0.01 and 0.02 s are joined, while one at 0.05 s comes 0.03
  // s later and first flushes the others. The span is measured from the first chunk, so steady
  // output still gets cut into events.
  if (merging_) {
    if (pending_.empty()) {
      pending_first_time_ = time;
    } else if (time - pending_last_time_ > merge_gap_ || time - pending_first_time_ >= merge_span_) {
      FlushPending();
      pending_first_time_ = time;
    }
    pending_last_time_ = time;
    pending_.append(text);
    return;
  }
  recording_.AddEvent(time, text);
  if (logger_->should_log(spdlog::level::debug)) {
    logger_->debug("Captured chunk bytes={} chars={} elapsedMs={} preview={}", byte_count,
                   text::Utf16Length(text), stopwatch_.ElapsedMilliseconds(),
                   PtyRecorder::ToPreview(text));
  }
}

void OutputReader::FlushPending() {
  if (pending_.empty()) return;
  std::string text;
  // The buffer is emptied before the event is added, so text whose delivery throws is not added a
  // second time by a later flush.
  text.swap(pending_);
  pending_.reserve(4096);
  // A merged event takes the time of its last chunk, when all of its text had arrived.
  recording_.AddEvent(pending_last_time_, text);
  if (logger_->should_log(spdlog::level::debug)) {
    logger_->debug("Captured coalesced chars={} elapsedMs={} preview={}", text::Utf16Length(text),
                   static_cast<long long>(pending_last_time_ * 1000),
                   PtyRecorder::ToPreview(text));
  }
}

void OutputReader::Finish() {
  std::string rest;
  // Whatever the decoder still holds is appended before the final flush, otherwise it would stay
  // behind in the merge buffer.
  decoder_.Flush(rest);
  if (!rest.empty()) AppendCaptured(rest, stopwatch_.ElapsedSeconds(), 0);
  FlushPending();
}

}  // namespace scrivette::record
