/*
 * Carries out one session subcommand: checks its options, sends requests through the session
 * manager and writes the result as a JSON document. RunSession is the way in; it hands the worker
 * action to the session host and sends the others through Dispatch to one function each, whose
 * return value is the exit code. Failures travel as exceptions up to RunSession, which turns them
 * into an error document and exit code 1, except for cancellation and HTTP errors, which pass
 * through. Waiting for text and stopping all sessions are the two actions that may send several
 * requests.
 */
#include "session/session_command.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

#include "cli/termination_signals.h"
#include "common/numbers.h"
#include "common/text.h"
#include "host/render_options_factory.h"
#include "session/session_documents.h"
#include "session/session_files.h"
#include "session/session_host.h"
#include "session/session_inspect.h"
#include "session/session_manager.h"

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;
using Manager = ManagedTerminalSessionManager;

// `session_action` in the options carries these numbers and Dispatch switches on them, so a change
// here must be matched wherever that option is set.
enum SessionAction : int {
  kStart = 0,
  kList = 1,
  kRead = 2,
  kWait = 3,
  kSend = 4,
  kResize = 5,
  kCapture = 6,
  kInspect = 7,
  kStop = 8,
  kHost = kSessionHostAction,
};

// A duration option that does not read as one.
class FormatError : public Error {
 public:
  using Error::Error;
};

// Text and newline leave in one unbuffered write. The result is ignored because the exit code
// already tells of the failure.
void WriteStderrLine(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, out.data(), out.size());
}

// Returns the exit code 1, so a caller can report and leave in one statement.
int WriteSessionError(const std::string& code, const std::string& message) {
  SessionErrorOutput output;
  output.error = {code, message};
  WriteSessionJson(ToJson(output));
  WriteStderrLine(message);
  return 1;
}

std::string RequireSessionId(const AppOptions& options) {
  if (!options.session_id) throw InvalidOperationError("A managed session ID is required.");
  return *options.session_id;
}

ManagedSessionRequest Operation(std::string_view operation) {
  ManagedSessionRequest request;
  request.operation = std::string(operation);
  return request;
}

SessionOperationOutput OperationOutput(const ManagedSessionSnapshot& s) { return {s.id, s.state, s.exit_code}; }

// Makes a format name and a file extension comparable: ".SVG" becomes "svg". A value of nothing
// but dots becomes empty.
std::string NormalizedFormat(const std::string& format) {
  std::string out = text::AsciiLower(format);
  size_t dots = out.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : out.substr(dots);
}

// --- start, list, read, send, resize ---------------------------------------------

int Start(const AppOptions& options, std::stop_token stop) {
  if (!options.session_command || options.session_command->empty()) {
    throw InvalidOperationError("A command is required after --.");
  }
  auto valid = [](int size) { return size >= 1 && size <= 500; };
  if (!valid(options.session_width) || !valid(options.session_height)) {
    throw InvalidOperationError("Terminal dimensions must be between 1 and 500.");
  }
  // A relative directory is resolved here, against this command's own current directory, so the
  // manager gets a full path.
  fs::path directory = fs::absolute(options.session_working_directory.value_or(fs::current_path().string()));
  std::error_code ec;
  // With the error code argument a failed lookup gives false instead of throwing, so a missing
  // path, a plain file and a failed lookup all end in the same message.
  if (!fs::is_directory(directory, ec)) {
    throw InvalidOperationError("Working directory does not exist: " + directory.string());
  }
  ManagedSessionResponse response = Manager::Start(*options.session_command, options.session_width,
                                                   options.session_height, directory.string(),
                                                   options.no_delete_envs, stop);
  const ManagedSessionSnapshot& s = response.session;
  WriteSessionJson(ToJson(SessionStartOutput{s.id, s.state, s.process_id, s.width, s.height}));
  return 0;
}

int List(const AppOptions& options) {
  SessionListOutput output;
  for (const ManagedSessionSnapshot& s : Manager::List()) {
    // Sessions in other states than starting or running are listed just on request.
    if (!options.session_list_all && s.state != kStateStarting && s.state != kStateRunning) continue;
    output.sessions.push_back({s.id, s.state, s.process_id, s.exit_code, s.width, s.height, s.updated_at,
                               s.expires_at});
  }
  WriteSessionJson(ToJson(output));
  return 0;
}

int Read(const AppOptions& options, std::stop_token stop) {
  std::string id = RequireSessionId(options);
  ManagedSessionRequest request = Operation(kOpRead);
  // The same flag goes into the request and into ScreenOfSnapshot below; the two must agree for
  // the output to have the form that was asked for.
  request.include_structured_screen = options.session_structured;
  ManagedSessionSnapshot s = Manager::Request(id, request, stop).session;
  SessionReadOutput output{s.id, s.state, s.process_id, s.exit_code, s.version,
                           ScreenOfSnapshot(s, options.session_structured)};
  WriteSessionJson(ToJson(output));
  return 0;
}

int Send(const AppOptions& options, std::stop_token stop) {
  // An empty list must not go out: the encoder treats it as absent and would look for a text or
  // key instead.
  if (options.session_inputs.empty()) throw InvalidOperationError("At least one session input is required.");
  std::string id = RequireSessionId(options);
  ManagedSessionRequest request = Operation(kOpSend);
  std::vector<std::optional<ManagedSessionInput>> inputs;
  for (const SessionInputStep& step : options.session_inputs) {
    ManagedSessionInput input;
    // The first flag that is set wins, and a step with none is a key. These names must stay the
    // ones that SessionInputEncoder::EncodeInputs compares with.
    input.type = step.is_text ? "text" : step.is_raw ? "raw" : step.is_paste ? "paste" : "key";
    input.value = step.value;
    inputs.emplace_back(std::move(input));
  }
  request.inputs = std::move(inputs);
  WriteSessionJson(ToJson(OperationOutput(Manager::Request(id, request, stop).session)));
  return 0;
}

int Resize(const AppOptions& options, std::stop_token stop) {
  std::string id = RequireSessionId(options);
  ManagedSessionRequest request = Operation(kOpResize);
  request.width = options.session_width;
  request.height = options.session_height;
  WriteSessionJson(ToJson(OperationOutput(Manager::Request(id, request, stop).session)));
  return 0;
}

// --- capture and inspect ---------------------------------------------------------

int Capture(const AppOptions& options, std::stop_token stop) {
  // A given format takes precedence over the file extension, so "svg" with "out.png" is accepted,
  // while "out.png" alone is refused. An empty result, such as from a path without an extension,
  // means SVG.
  std::string format = options.format ? NormalizedFormat(*options.format)
                                      : NormalizedFormat(fs::path(options.output_path).extension().string());
  if (!format.empty() && !text::EqualsIgnoreCase(format, "svg")) {
    throw InvalidOperationError("session capture currently supports SVG output only.");
  }
  std::string id = RequireSessionId(options);
  // The worker runs in the directory `session start` ran in, which need not
  // be this one: it gets the path this command means.
  std::string path = fs::absolute(options.output_path).string();
  ManagedSessionRequest request = Operation(kOpCapture);
  request.output_path = path;
  request.render_options = host::SvgRenderOptionsFactory::Create(options);
  ManagedSessionSnapshot s = Manager::Request(id, request, stop).session;
  SessionCaptureOutput output;
  output.session_id = s.id;
  output.state = s.state;
  output.artifact.path = path;
  output.artifact.format = "svg";
  WriteSessionJson(ToJson(output));
  return 0;
}

// Uses the capture operation, as Capture does, but with a path chosen here instead of one from the
// user.
int Inspect(const AppOptions& options, std::stop_token stop) {
  if (options.format && !options.format->empty() && !text::EqualsIgnoreCase(NormalizedFormat(*options.format), "svg")) {
    throw InvalidOperationError("session inspect currently supports SVG output only.");
  }
  fs::path path = SessionInspectFiles::CreateInspectPath();
  std::string id = RequireSessionId(options);
  ManagedSessionRequest request = Operation(kOpCapture);
  request.output_path = path.string();
  request.render_options = host::SvgRenderOptionsFactory::Create(options);
  ManagedSessionSnapshot s = Manager::Request(id, request, stop).session;
  // Has to follow the request, because the worker writes the file while handling it.
  SessionInspectFiles::HardenPrivateFile(path);
  SessionInspectOutput output;
  output.session_id = s.id;
  output.state = s.state;
  output.path = fs::absolute(path).string();
  WriteSessionJson(ToJson(output));
  return 0;
}

// --- stop ---------------------------------------------------------------------------

std::string GetSessionErrorCode(const std::exception& failure, int action);

// With one session a failure leaves as an exception and becomes the error document. With all
// sessions, failures are collected for each one, so one bad session does not keep the rest from
// being stopped.
int Stop(const AppOptions& options, std::stop_token stop) {
  if (!options.session_stop_all) {
    std::string id = RequireSessionId(options);
    WriteSessionJson(ToJson(OperationOutput(Manager::Request(id, Operation(kOpStop), stop).session)));
    return 0;
  }
  std::vector<std::string> targets;
  // The targets are fixed here, before the prompt, so the number shown is the number that will be
  // tried; a session started later is not touched.
  for (const ManagedSessionSnapshot& s : Manager::List()) {
    if (s.state == kStateRunning || s.state == kStateStarting) targets.push_back(s.id);
  }
  SessionStopAllOutput output;
  // With nothing to stop there is no prompt: the document is empty and the command succeeds.
  if (targets.empty()) {
    WriteSessionJson(ToJson(output));
    return 0;
  }
  if (!options.session_yes) {
    // Without a terminal nobody can be counted on to answer, so consent has to come from the
    // option.
    if (!::isatty(STDIN_FILENO)) {
      throw InvalidOperationError("session stop --all requires --yes when standard input is redirected.");
    }
    TerminationSignals::WatchFromNow();
    std::string prompt = "Stop " + std::to_string(targets.size()) + " managed session(s)? [y/N] ";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, prompt.data(), prompt.size());
    std::string answer;
    // The end of input counts as a refusal, and so does any answer but a single "y" or "Y", even
    // "yes".
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y")) {
      return WriteSessionError("cancelled", "Session stop was cancelled.");
    }
  }
  for (const std::string& id : targets) {
    try {
      Manager::Request(id, Operation(kOpStop), stop);
      output.stopped.push_back(id);
    } catch (const OperationCanceled&) {
      // Cancellation ends the whole loop without the summary document; sessions already stopped
      // stay stopped.
      throw;
    } catch (const InvalidOperationError& e) {
      WriteStderrLine(id + ": " + e.what());
      output.failed.push_back({id, GetSessionErrorCode(e, kStop), e.what()});
    } catch (const IoError& e) {
      WriteStderrLine(id + ": " + e.what());
      output.failed.push_back({id, GetSessionErrorCode(e, kStop), e.what()});
    } catch (const TimeoutError& e) {
      WriteStderrLine(id + ": " + e.what());
      output.failed.push_back({id, GetSessionErrorCode(e, kStop), e.what()});
    }
  }
  WriteSessionJson(ToJson(output));
  // One failure is enough for exit code 1, though the document still names the sessions that were
  // stopped.
  return output.failed.empty() ? 0 : 1;
}

// --- wait ---------------------------------------------------------------------------

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

// The text to look for and whether it should be gone. `seen_once` is the one part that changes
// during a wait: absence counts only after a snapshot has shown the text, or a wait begun before
// the text appears would succeed at once.
struct SessionTextCondition {
  SessionTextCondition(std::string text, bool absent) : text(std::move(text)), absent(absent) {
    // An empty text is found in every screen. `this->` is needed because the parameter of the same
    // name has been moved from.
    if (this->text.empty()) throw ArgumentError("The screen text must not be empty.", "text");
  }
  std::string text;
  bool absent;
  bool seen_once = false;
};

// Writes the one document that ends a wait and returns its exit code. The callers use three
// outcomes: matched, timed out, or ended with neither flag set.
int WriteSessionWait(const ManagedSessionSnapshot& s, const std::string& text, const std::string& until,
                     const std::string& result, bool matched, bool timed_out) {
  SessionWaitOutput output;
  if (timed_out) {
    output.error = SessionErrorDetail{"wait_timeout", "Timed out waiting for text '" + text + "'."};
  } else if (!matched) {
    output.error = SessionErrorDetail{s.state == kStateUnavailable ? "host_unavailable" : "session_exited",
                                      "Session '" + s.id + "' ended before the condition matched."};
  }
  output.status = matched ? "completed" : "error";
  output.session_id = s.id;
  output.state = s.state;
  output.process_id = s.process_id;
  output.exit_code = s.exit_code;
  output.version = s.version;
  output.result = result;
  output.until = until;
  output.text = text;
  output.matched = matched;
  output.timed_out = timed_out;
  output.screen = ScreenOfSnapshot(s, false);
  WriteSessionJson(ToJson(output));
  if (matched) return 0;
  // `error` has a value here, because each call without a match goes through one of the first two
  // branches above.
  WriteStderrLine(output.error->message);
  return 1;
}

int Wait(const AppOptions& options, std::stop_token stop) {
  if (!options.wait_text) throw InvalidOperationError("Screen text is required.");
  const std::string until = options.wait_until.value_or("present");
  // Every value other than "absent" is treated as waiting for the text to be present.
  const bool absent = text::EqualsIgnoreCase(until, "absent");
  // The durations and the text are checked before the first request, so a bad condition fails
  // without contacting the session.
  const std::optional<Ticks> stable_for = ParseOptionalSessionDuration(options.wait_stable_for, "--stable-for");
  const std::optional<Ticks> timeout = ParseOptionalSessionDuration(options.wait_timeout, "--timeout");
  SessionTextCondition condition(*options.wait_text, absent);

  using Clock = std::chrono::steady_clock;
  // Taken before the first request, so the time that request needs counts toward the timeout. The
  // steady clock does not jump when the system time is changed.
  const auto started = Clock::now();
  std::optional<Clock::time_point> stable_since;
  std::string id = RequireSessionId(options);
  ManagedSessionRequest request = Operation(kOpRead);
  // The first read names no known version and asks for no delay, which gives the loop a snapshot
  // to judge.
  request.since_version = -1;
  request.wait_ms = 0;
  ManagedSessionSnapshot snapshot = Manager::Request(id, request, stop).session;
  while (true) {
    const bool found = snapshot.text.find(condition.text) != std::string::npos;
    bool met;
    if (!condition.absent) {
      met = found;
    } else if (found) {
      condition.seen_once = true;
      met = false;
    } else {
      // With "absent" and screens that show nothing, "Loading", then nothing, the three results
      // are false, false and true.
      met = condition.seen_once;
    }
    const auto now = Clock::now();
    // Keeps the time of the first snapshot in an unbroken series that meets the condition; one
    // that does not clears it, and the stable period starts over.
    if (met && !stable_since) stable_since = now;
    if (!met) stable_since.reset();
    const auto held = stable_since ? std::chrono::duration_cast<Ticks>(now - *stable_since) : Ticks(0);
    // Tested before the timeout and the session state, so text on the last screen of an ended
    // session still matches if no stable period is asked for. Without one, the required time is
    // zero and the first match returns.
    if (met && held >= stable_for.value_or(Ticks(0))) return WriteSessionWait(snapshot, condition.text, until, "matched", true, false);
    const auto elapsed = std::chrono::duration_cast<Ticks>(now - started);
    // Comes before the state test: once the time is up, the result is a timeout even if the
    // session has ended too.
    if (timeout && elapsed >= *timeout) {
      return WriteSessionWait(snapshot, condition.text, until, "timeout", false, true);
    }
    if (snapshot.state != kStateRunning) {
      return WriteSessionWait(snapshot, condition.text, until, "session-ended", false, false);
    }
    // Looks again after a second at most, or sooner when the stable period or the timeout runs out
    // first. Held for 1.7 s of a required 2 s, the delay is 0.3 s. Both differences are positive,
    // since the returns above have handled the cases where they are not.
    Ticks delay = std::chrono::duration_cast<Ticks>(std::chrono::seconds(1));
    if (met && stable_for) delay = std::min(delay, *stable_for - held);
    if (timeout) delay = std::min(delay, *timeout - elapsed);
    const int64_t ticks_per_ms = 10'000;
    // Rounds up to whole milliseconds: 12,345 ticks are 1.2345 ms and become 2. Rounding down
    // would wake the loop just before the moment it waits for and cost an extra request.
    int64_t wait_ms = (delay.count() + ticks_per_ms - 1) / ticks_per_ms;
    request.since_version = snapshot.version;
    request.wait_ms = static_cast<int>(std::max<int64_t>(wait_ms, 1));
    snapshot = Manager::Request(id, request, stop).session;
  }
}

// --- error codes ----------------------------------------------------------------------

std::string GetSessionErrorCode(const std::exception& failure, int action) {
  // The order matters, since the first matching type decides. A session exception brings its own
  // code, and the general groups come last. The parameter is a std::exception because filesystem
  // errors come from the standard library and not from Error.
  if (auto* session = dynamic_cast<const ManagedSessionException*>(&failure)) return session->Code();
  if (dynamic_cast<const ArgumentError*>(&failure) != nullptr || dynamic_cast<const FormatError*>(&failure) != nullptr) {
    // While waiting, a bad argument or duration belongs to the condition, so it has a code of its
    // own.
    return action == kWait ? "invalid_condition" : "invalid_request";
  }
  if (dynamic_cast<const InvalidDataError*>(&failure) != nullptr) return "invalid_request";
  const auto* filesystem = dynamic_cast<const fs::filesystem_error*>(&failure);
  // Stands before the general I/O group below, which also accepts every filesystem error and would
  // hide the permission failure.
  if (dynamic_cast<const AccessDeniedError*>(&failure) != nullptr ||
      (filesystem != nullptr && (filesystem->code() == std::errc::permission_denied ||
                                 filesystem->code() == std::errc::operation_not_permitted))) {
    return "permission_denied";
  }
  if (dynamic_cast<const IoError*>(&failure) != nullptr || dynamic_cast<const TimeoutError*>(&failure) != nullptr ||
      filesystem != nullptr) {
    // Capture and inspect write a file, so their I/O failures and timeouts are reported as such;
    // for the other actions the same failures mean that the session's host could not be reached.
    return action == kCapture || action == kInspect ? "io_error" : "host_unavailable";
  }
  if (dynamic_cast<const OperationCanceled*>(&failure) != nullptr) return "cancelled";
  if (dynamic_cast<const InvalidOperationError*>(&failure) != nullptr) return "invalid_request";
  return "session_error";
}

int Dispatch(const AppOptions& options, int action, std::stop_token stop) {
  switch (action) {
    case kStart: return Start(options, stop);
    case kList: return List(options);
    case kRead: return Read(options, stop);
    case kWait: return Wait(options, stop);
    case kSend: return Send(options, stop);
    case kResize: return Resize(options, stop);
    case kCapture: return Capture(options, stop);
    case kInspect: return Inspect(options, stop);
    case kStop: return Stop(options, stop);
    // Also takes the -1 that RunSession passes when no action was given.
    default: throw InvalidOperationError("A session action is required.");
  }
}

}  // namespace

// Reads a number with an optional unit and returns it in ticks of 100 nanoseconds, or none when
// the option is absent. Without a unit the number is in seconds: "1.5" is 1,500 ms, or 15,000,000
// ticks.
std::optional<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>> ParseOptionalSessionDuration(
    const std::optional<std::string>& value, const std::string& option_name) {
  if (!value) return std::nullopt;
  std::string_view text = text::Trim(*value);
  double unit_ms = 1000;
  // Has to be tested before the single letters, because "500ms" also ends in "s". The case of "ms"
  // does not matter, while "s", "m" and "h" must be lower case. The size test keeps the
  // subtraction from wrapping.
  if (text.size() > 1 && text::EqualsIgnoreCase(text.substr(text.size() - 2), "ms")) {
    unit_ms = 1;
    text.remove_suffix(2);
  } else if (!text.empty() && text.back() == 's') {
    text.remove_suffix(1);
  } else if (!text.empty() && text.back() == 'm') {
    unit_ms = 60'000;
    text.remove_suffix(1);
  } else if (!text.empty() && text.back() == 'h') {
    unit_ms = 3'600'000;
    text.remove_suffix(1);
  }
  // The longest span that 64 bits of 100-nanosecond ticks hold.
  constexpr double kMaxMilliseconds = static_cast<double>(std::numeric_limits<int64_t>::max()) / 10'000;
  double number = 0;
  // The finite test also rules out NaN, which would pass both comparisons after it. Zero is
  // refused, so a duration that is present is a positive one.
  if (!numbers::TryParseDouble(text, number) || !std::isfinite(number) || number <= 0 ||
      number * unit_ms > kMaxMilliseconds) {
    throw FormatError(option_name + " must be a positive duration such as 500ms, 1s, 2m, or 1h.");
  }
  double ticks = std::trunc(number * unit_ms * 10'000);
  // A positive number can still be less than one tick: "0.00001ms" is 0.1 tick and is cut to 0.
  if (ticks < 1) throw FormatError(option_name + " is too small to represent.");
  // As a double the largest 64-bit value rounds up to 2^63, which passes the limit above but does
  // not fit the integer. Converting it would be undefined behavior, so it becomes the maximum.
  if (ticks >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return Ticks(std::numeric_limits<int64_t>::max());
  }
  return Ticks(static_cast<int64_t>(ticks));
}

int RunSession(const AppOptions& options, std::stop_token stop) {
  const int action = options.session_action.value_or(-1);
  // The worker prints no documents: its failures end it, and the client
  // that started it reports its log.
  if (action == kHost) return RunSessionHost(options, stop);
  try {
    return Dispatch(options, action, stop);
  } catch (const OperationCanceled&) {
    // Handlers are tried in order, so cancellation and HTTP errors leave here for the caller
    // before the general handler can turn them into a document.
    throw;
  } catch (const HttpError&) {
    throw;
  } catch (const Error& e) {
    return WriteSessionError(GetSessionErrorCode(e, action), e.what());
  } catch (const fs::filesystem_error& e) {
    // Needs its own handler because a filesystem error is a standard library exception; the code
    // it gets depends on the error and the action.
    return WriteSessionError(GetSessionErrorCode(e, action), e.what());
  }
}

}  // namespace scrivette::session
