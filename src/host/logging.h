// Diagnostics of a capture: one logger factory per road, whose loggers mask
// every message before any sink sees it. Logging is off unless a verbose log
// file or the in-memory collector is asked for; when off, the level check in
// spdlog returns before any formatting or scanning happens.
//
// A verbose log line is "[yyyy-MM-dd HH:mm:ss.fff] <masked message>\n" in
// local time. A collected line is "[<local ISO 8601 time with 7 decimals and
// offset>] [<Level>] <masked message>".
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "secrets/secret_scanner.h"

namespace scrivette::host {

using Logger = std::shared_ptr<spdlog::logger>;

// A literal rule given by the user with --mask: matched ordinally wherever
// it occurs. `rule_id` is "mask-" + the index of the string in the mask list.
struct CustomLiteral {
  std::string rule_id;
  std::string value;
};

// Every mask string becomes one literal; empty strings are skipped but still
// count for the numbering of the rule ids.
std::vector<CustomLiteral> CreateLiterals(const std::vector<std::string>& masks);

// Replaces each pattern, in list order, by asterisks of its UTF-16 length:
// left to right, without overlaps, each pattern seeing the previous result.
std::string ApplyPatterns(std::string_view message,
                          const std::vector<std::string>& patterns);

// The whole masking step: with automatic masking on, the scanner's findings
// and every occurrence of a literal become asterisks (one per UTF-16 unit);
// then the patterns are applied whether automatic masking is on or not.
// `scanner` may be null (only the literals are found then).
std::string MaskMessage(std::string_view message, const SecretScanner* scanner,
                        const std::vector<CustomLiteral>& literals, bool auto_mask,
                        const std::vector<std::string>& patterns);

// The level names the collected lines carry ("Debug", "Information", ...).
std::string_view LevelName(spdlog::level::level_enum level);

// Keeps every log line in memory for embedding into the SVG metadata. Lines
// are only appended; reading them leaves them in place.
class EmbeddedLogCollector final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The collected lines joined by '\n', each line ending with '\n', as
  // padded standard Base64; empty when nothing was collected.
  std::string GetBase64();
  std::vector<std::string> Lines();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::deque<std::string> lines_;
};

// Formats a time point as local ISO 8601 round-trip text, for example
// "2025-03-04T05:06:07.1234567+01:00".
std::string FormatRoundTripLocal(std::chrono::system_clock::time_point time);

class MaskingLoggerFactory {
 public:
  // `sinks` receive the masked lines; `level` is the minimum level (off
  // disables every logger). The scanner is the one automatic masks use; it
  // may be null.
  MaskingLoggerFactory(std::vector<spdlog::sink_ptr> sinks,
                       spdlog::level::level_enum level, bool auto_mask,
                       std::vector<std::string> masks,
                       const SecretScanner* scanner = BuiltInSecretScanner());
  ~MaskingLoggerFactory();
  MaskingLoggerFactory(const MaskingLoggerFactory&) = delete;
  MaskingLoggerFactory& operator=(const MaskingLoggerFactory&) = delete;

  // A logger of the given category whose messages are masked first.
  Logger CreateLogger(const std::string& category) const;
  bool IsEnabled() const { return level_ != spdlog::level::off; }
  std::string Mask(std::string_view message) const;
  // Flushes every sink (the factory's destructor does it too).
  void Flush();

 private:
  class MaskingSink;
  std::shared_ptr<MaskingSink> sink_;
  spdlog::level::level_enum level_;
};

// The verbose log path: the given one, else "scrivette_<yyyyMMddHHmmss>.log"
// (local time `now`) relative to the current directory.
std::string ResolveVerboseLogPath(const std::optional<std::string>& path,
                                  std::chrono::system_clock::time_point now =
                                      std::chrono::system_clock::now());

// Builds the road's factory: a truncated log file with `verbose`, the
// collector when given, minimum level Debug when either is on, otherwise
// nothing is logged. Throws IoError when the log file cannot be created.
std::unique_ptr<MaskingLoggerFactory> CreateLoggerFactory(
    bool verbose, const std::optional<std::string>& verbose_log_path,
    std::shared_ptr<EmbeddedLogCollector> collector, bool auto_mask,
    const std::vector<std::string>& masks);

// The text of a failure as attached to a log entry: the exception type's
// name and its message, then one line " ---> " + type + ": " + message per
// nested cause, innermost last.
std::string DescribeException(const std::exception& failure);

// The messages of the causes nested in a failure, outermost first.
std::vector<std::string> NestedCauses(const std::exception& failure);

// A failure as the user reads it: its message, then "Caused by: " and the
// message of each nested cause on its own line, innermost last.
std::string FailureMessageWithCauses(const std::exception& failure);

// Logs `message`, the newline and the failure's text at `level`.
void LogWithException(const Logger& logger, spdlog::level::level_enum level,
                      std::string_view message, const std::exception& failure);

// Debug line through the logger when it is set and enabled; the message is
// built only then.
template <typename MessageFn>
void LogDebug(const Logger& logger, MessageFn&& make_message) {
  if (logger && logger->should_log(spdlog::level::debug))
    logger->log(spdlog::level::debug, std::string_view(make_message()));
}

}  // namespace scrivette::host
