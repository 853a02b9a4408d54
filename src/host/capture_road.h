// The capture road: one command line (or one asciicast file) turned into one
// picture. It owns, outermost first, the logger factory, the colour
// environment overrides and the cancellation linked to Ctrl+C and the
// time-out; inside them a guarded region turns a cancellation into
// "Canceled." (exit code 0) and any other failure into its message on
// standard error (exit code 1). A recording cut short by a cancellation is
// still rendered and written, marked partial.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/app_options.h"
#include "convert/svg_converter.h"
#include "host/logging.h"
#include "terminal/recording.h"

namespace scrivette::host {

// The cancellation of one road: cancelled by the invocation's token (Ctrl+C
// or a termination request reach the road through it) or by the time-out.
class RoadCancellation {
 public:
  RoadCancellation(std::stop_token invocation, std::optional<double> timeout_seconds,
                   Logger logger);
  ~RoadCancellation();
  RoadCancellation(const RoadCancellation&) = delete;
  RoadCancellation& operator=(const RoadCancellation&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool cancelled() const { return source_.stop_requested(); }
  // Whether the interrupt (rather than the time-out) cancelled the road.
  bool interrupted() const { return interrupted_.load(); }

 private:
  std::stop_source source_;
  std::atomic<bool> interrupted_{false};
  Logger logger_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::mutex timer_mutex_;
  std::condition_variable_any timer_cv_;
  std::jthread timer_;
};

// "Ctrl+C", "timeout (<seconds>s)" or "cancellation".
std::string GetCancellationCause(const AppOptions& options, bool interrupted);

// The usage text of a road that has neither a command nor an input file.
std::string NoInputSourceMessage();

// The converter asked for on the command line.
convert::SvgConverterMode RequestedConverter(const AppOptions& options);

// Reads the asciicast file of --in, or records the command in a
// pseudo-terminal. Throws InvalidOperationError with the usage text when
// there is neither. With `sink` the events go to it instead of the
// recording's list.
std::unique_ptr<RecordingSession> LoadOrRecord(const AppOptions& options,
                                               const MaskingLoggerFactory& logger_factory,
                                               std::stop_token stop,
                                               RecordingEventSink* sink = nullptr);

// A message when an output the options name (-o, --save-cast,
// --replay-save, the log) is the same existing file as an input (--in, the
// replay file).
std::optional<std::string> FindOutputOverInput(const AppOptions& options);

// The whole road. `args` are the command-line arguments as given (only
// logged). Returns the process exit code.
int RunCapture(AppOptions& options, const std::vector<std::string>& args,
               std::stop_token invocation);

}  // namespace scrivette::host
