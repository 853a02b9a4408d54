#include "host/logging.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include "common/base64.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/file_output.h"
#include "secrets/vador_avaza_scanner.h"

namespace scrivette::host {

namespace {

// Number of asterisks standing for `bytes` of UTF-8 text: one per UTF-16
// unit, so masked text keeps the length a reader of the original would see.
std::string Asterisks(std::string_view bytes) {
  return std::string(text::Utf16Length(bytes), '*');
}

struct ByteRange {
  size_t start;
  size_t end;
};

void AddLiteralRanges(std::string_view message, const std::vector<CustomLiteral>& literals,
                      std::vector<ByteRange>& ranges) {
  for (const auto& literal : literals) {
    if (literal.value.empty()) continue;
    // Every occurrence, overlapping ones included: the union is masked.
    for (size_t pos = message.find(literal.value); pos != std::string_view::npos;
         pos = message.find(literal.value, pos + 1)) {
      ranges.push_back({pos, pos + literal.value.size()});
    }
  }
}

std::tm LocalTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // to_time_t truncates toward zero in practice; keep the floor for times
  // before the epoch.
  if (std::chrono::system_clock::from_time_t(seconds) > time) --seconds;
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

std::vector<CustomLiteral> CreateLiterals(const std::vector<std::string>& masks) {
  std::vector<CustomLiteral> literals;
  for (size_t i = 0; i < masks.size(); ++i) {
    if (masks[i].empty()) continue;
    literals.push_back({"mask-" + std::to_string(i), masks[i]});
  }
  return literals;
}

std::string ApplyPatterns(std::string_view message, const std::vector<std::string>& patterns) {
  std::string current(message);
  for (const auto& pattern : patterns) {
    if (pattern.empty()) continue;
    size_t pos = current.find(pattern);
    if (pos == std::string::npos) continue;
    const std::string stars = Asterisks(pattern);
    std::string next;
    next.reserve(current.size());
    size_t from = 0;
    while (pos != std::string::npos) {
      next.append(current, from, pos - from);
      next += stars;
      from = pos + pattern.size();
      pos = current.find(pattern, from);
    }
    next.append(current, from, std::string::npos);
    current = std::move(next);
  }
  return current;
}

std::string MaskMessage(std::string_view message, const SecretScanner* scanner,
                        const std::vector<CustomLiteral>& literals, bool auto_mask,
                        const std::vector<std::string>& patterns) {
  if (!auto_mask) return ApplyPatterns(message, patterns);

  std::vector<ByteRange> ranges;
  if (scanner) {
    std::vector<VadorAvazaFinding> findings;
    scanner->Scan(message, findings, VadorAvazaScanMode::kNormal);
    for (const auto& finding : findings) {
      size_t start = std::min(finding.start, message.size());
      size_t end = std::min(finding.end, message.size());
      if (end > start) ranges.push_back({start, end});
    }
  }
  AddLiteralRanges(message, literals, ranges);
  if (ranges.empty()) return ApplyPatterns(message, patterns);

  // Every replacement keeps the length, so overlapping and nested findings
  // together mask exactly their union. Work on code points so that a range
  // ending inside a multi-byte character masks the whole character.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::string masked;
  masked.reserve(message.size());
  size_t range_index = 0;
  size_t covered_until = 0;  // byte offset up to which masking applies
  size_t pos = 0;
  while (pos < message.size()) {
    while (range_index < ranges.size() && ranges[range_index].start <= pos) {
      covered_until = std::max(covered_until, ranges[range_index].end);
      ++range_index;
    }
    size_t begin = pos;
    char32_t cp;
    text::NextCodePoint(message, pos, cp);
    bool inside = begin < covered_until ||
                  (range_index < ranges.size() && ranges[range_index].start < pos);
    if (inside) {
      masked.append(text::Utf16Units(cp), '*');
    } else {
      masked.append(message.substr(begin, pos - begin));
    }
  }
  return ApplyPatterns(masked, patterns);
}

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "Trace";
    case spdlog::level::debug: return "Debug";
    case spdlog::level::info: return "Information";
    case spdlog::level::warn: return "Warning";
    case spdlog::level::err: return "Error";
    case spdlog::level::critical: return "Critical";
    default: return "None";
  }
}

std::string FormatRoundTripLocal(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  std::tm tm = LocalTime(time);
  auto since_epoch = time.time_since_epoch();
  auto ticks = duration_cast<nanoseconds>(since_epoch - floor<seconds>(since_epoch)).count() / 100;
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld%c%02ld:%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<long long>(ticks), sign, offset / 3600,
                (offset % 3600) / 60);
  return buffer;
}

void EmbeddedLogCollector::sink_it_(const spdlog::details::log_msg& msg) {
  if (msg.level <= spdlog::level::trace) return;
  std::string line = "[" + FormatRoundTripLocal(msg.time) + "] [";
  line += LevelName(msg.level);
  line += "] ";
  line.append(msg.payload.data(), msg.payload.size());
  lines_.push_back(std::move(line));
}

std::vector<std::string> EmbeddedLogCollector::Lines() {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string EmbeddedLogCollector::GetBase64() {
  std::string joined;
  {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      joined += line;
      joined += '\n';
    }
  }
  return joined.empty() ? std::string() : base64::Encode(joined);
}

// Masks the formatted payload once and hands the masked entry to every
// inner sink, so no sink can ever see the unmasked text.
class MaskingLoggerFactory::MaskingSink final : public spdlog::sinks::sink {
 public:
  MaskingSink(std::vector<spdlog::sink_ptr> sinks, bool auto_mask,
              std::vector<std::string> masks, const SecretScanner* scanner)
      : sinks_(std::move(sinks)),
        auto_mask_(auto_mask),
        patterns_(std::move(masks)),
        scanner_(ScannerOptions(patterns_), scanner) {}

  std::string Mask(std::string_view message) const {
    // The one scanner finds the built-in secrets and the mask strings.
    return MaskMessage(message, &scanner_, {}, auto_mask_, patterns_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::string masked = Mask(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg copy(msg.time, msg.source, msg.logger_name, msg.level, masked);
    for (auto& sink : sinks_) {
      if (sink->should_log(msg.level)) sink->log(copy);
    }
  }
  void flush() override {
    for (auto& sink : sinks_) sink->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::vector<spdlog::sink_ptr> sinks_;
  bool auto_mask_;
  static VadorAvazaScannerOptions ScannerOptions(const std::vector<std::string>& masks) {
    VadorAvazaScannerOptions options;
    for (CustomLiteral& literal : CreateLiterals(masks)) {
      options.custom_literals.push_back(
          {std::move(literal.rule_id), std::move(literal.value), VadorAvazaComparison::kOrdinal});
    }
    return options;
  }

  std::vector<std::string> patterns_;
  VadorAvazaScanner scanner_;
};

MaskingLoggerFactory::MaskingLoggerFactory(std::vector<spdlog::sink_ptr> sinks,
                                           spdlog::level::level_enum level, bool auto_mask,
                                           std::vector<std::string> masks,
                                           const SecretScanner* scanner)
    : sink_(std::make_shared<MaskingSink>(std::move(sinks), auto_mask, std::move(masks),
                                          scanner)),
      level_(level) {}

MaskingLoggerFactory::~MaskingLoggerFactory() { Flush(); }

void MaskingLoggerFactory::Flush() {
  try {
    sink_->flush();
  } catch (...) {
    // Flushing at the end of a road must not turn its outcome into a crash.
  }
}

Logger MaskingLoggerFactory::CreateLogger(const std::string& category) const {
  auto logger = std::make_shared<spdlog::logger>(category, sink_);
  logger->set_level(level_);
  // Each entry reaches the file at once: the process may end through the
  // grace exit after a signal without running destructors.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::string MaskingLoggerFactory::Mask(std::string_view message) const {
  return sink_->Mask(message);
}

std::string ResolveVerboseLogPath(const std::optional<std::string>& path,
                                  std::chrono::system_clock::time_point now) {
  if (path && !text::IsBlank(*path)) return *path;
  std::tm tm = LocalTime(now);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "scrivette_%04d%02d%02d%02d%02d%02d.log",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

namespace {

// The verbose log's sink: formatted lines appended to a descriptor opened by
// the platform's output rules.
class DescriptorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  ~DescriptorSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    std::string_view bytes(line.data(), line.size());
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log that cannot be written never fails the run
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<MaskingLoggerFactory> CreateLoggerFactory(
    bool verbose, const std::optional<std::string>& verbose_log_path,
    std::shared_ptr<EmbeddedLogCollector> collector, bool auto_mask,
    const std::vector<std::string>& masks) {
  std::vector<spdlog::sink_ptr> sinks;
  if (verbose) {
    namespace fs = std::filesystem;
    const bool named = verbose_log_path && !text::IsBlank(*verbose_log_path);
    fs::path path = fs::absolute(ResolveVerboseLogPath(verbose_log_path));
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // A named log replaces what was there (never writing through a link); the
    // time-stamped default name is created only when nothing has it yet.
    int fd;
    try {
      fd = platform::OpenRunLongOutput(path.string(), !named);
    } catch (const IoError& e) {
      throw IoError(std::string("Could not create the log file: ") + e.what());
    }
    auto file = std::make_shared<DescriptorSink>(fd);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%d %H:%M:%S.%e] %v", spdlog::pattern_time_type::local, "\n"));
    sinks.push_back(std::move(file));
  }
  if (collector) sinks.push_back(collector);
  auto level = (verbose || collector) ? spdlog::level::debug : spdlog::level::off;
  return std::make_unique<MaskingLoggerFactory>(std::move(sinks), level, auto_mask, masks);
}

namespace {

std::string TypeName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // A failure raised with a cause is wrapped by the standard library; the
  // wrapper's name says nothing the wrapped type does not.
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  if (name.starts_with(kWrapper) && name.ends_with('>')) {
    name = name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
  }
  return name;
}

// Calls `visit` for each nested cause, outermost first. Causes that are
// not std::exception end the walk.
template <typename Visit>
void ForEachNestedCause(const std::exception& failure, Visit&& visit) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
  // A cause chain is short; the bound only guards against a cycle.
  for (int depth = 0; nested != nullptr && nested->nested_ptr() && depth < 32; ++depth) {
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& cause) {
      visit(cause);
      nested = dynamic_cast<const std::nested_exception*>(&cause);
    } catch (...) {
      return;
    }
  }
}

}  // namespace

std::string DescribeException(const std::exception& failure) {
  std::string text = TypeName(failure) + ": " + failure.what();
  ForEachNestedCause(failure, [&](const std::exception& cause) {
    text += "\n ---> " + TypeName(cause) + ": " + cause.what();
  });
  return text;
}

std::vector<std::string> NestedCauses(const std::exception& failure) {
  std::vector<std::string> causes;
  ForEachNestedCause(failure, [&](const std::exception& cause) { causes.push_back(cause.what()); });
  return causes;
}

std::string FailureMessageWithCauses(const std::exception& failure) {
  std::string text = failure.what();
  for (const std::string& cause : NestedCauses(failure)) text += "\nCaused by: " + cause;
  return text;
}

void LogWithException(const Logger& logger, spdlog::level::level_enum level,
                      std::string_view message, const std::exception& failure) {
  if (!logger || !logger->should_log(level)) return;
  std::string text(message);
  text += '\n';
  text += DescribeException(failure);
  logger->log(level, std::string_view(text));
}

}  // namespace scrivette::host
