/*
 * Parses the arguments, passes the options to the runner for their command kind and turns
 * exceptions that escape into exit code 1. Main builds the command line around a callback, which
 * sets up signal watching and then calls RunAsync. Help takes a side path: it is formatted,
 * coloured if the terminal allows it, and shown through less, with plain printing as the fallback
 * at each step that fails. CheckStandardOutput is a separate step that adjusts a finished
 * command's exit code.
 */
#include "cli/program.h"

#include <cxxabi.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "cli/help_formatter.h"
#include "cli/scrivette_command_line.h"
#include "cli/termination_signals.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/terminal_mode.h"

extern char** environ;

namespace scrivette {
namespace {

bool IsBlankText(const std::optional<std::string>& s) { return !s || text::IsBlank(*s); }

std::string TypeName(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // The demangler allocates its result with malloc, so the pointer needs free as its deleter. If
  // demangling fails, the raw name is still good enough for the error line.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::optional<int> ConsoleHeight() {
  winsize ws{};
  // A terminal that reports zero rows doesn't know its size; that counts as no height at all, and
  // NeedsPager then answers false.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return std::nullopt;
  return ws.ws_row;
}

void WritePlain(std::string_view text) {
  std::cout << text << '\n';
  std::cout.flush();
}

// Starts `program` in this process's own process group, on the terminal's
// standard streams, and waits for it. The shared process runner puts its
// children in a group of their own, where a pager reading the terminal would
// be stopped; and the pager gets default signal handling, not our blocked
// Ctrl+C or ignored SIGPIPE.
bool RunInForeground(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, so `words` must stay alive and unchanged
  // until the spawn call is done.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set above take effect only with these two flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // This call does no PATH search, so `program` has to be a path. It returns the error number
  // itself instead of setting errno.
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so that the pager isn't left running
  // beside us. The exit status isn't looked at: true means the pager was started, not that it
  // succeeded.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Writes the help to a private file and shows it with less; false when
// anything on the way fails, so that the caller prints it plainly.
bool ShowInPager(const std::string& less, std::string_view text) {
  namespace fs = std::filesystem;
  fs::path dir = platform::TempDirectory() / ("scrivette-" + std::to_string(getpid()));
  fs::path file;
  bool shown = false;
  try {
    platform::EnsurePrivateDirectory(dir);
    file = dir / NewHexId();
    // O_EXCL makes an existing name an error instead of reusing its file, and O_CLOEXEC keeps the
    // descriptor out of the pager.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      size_t written = 0;
      while (written < text.size()) {
        // A write may take only part of the text, so the loop goes on from where the last one
        // ended. An error leaves `written` short, and the pager is then skipped rather than shown
        // cut-off help.
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      close(fd);
      // "-R" lets the colour sequences through to the terminal, and "--" keeps the path from being
      // read as an option.
      if (written == text.size()) shown = RunInForeground(less, {"-R", "--", file.string()});
    }
  } catch (const std::exception&) {
    shown = false;
  }
  std::error_code ignored;
  // The file goes before its directory, because remove deletes only empty directories. `file` is
  // still empty if creating the directory threw. The error_code overloads keep a failed clean-up
  // from throwing past the fallback.
  if (!file.empty()) fs::remove(file, ignored);
  fs::remove(dir, ignored);
  return shown;
}

}  // namespace

bool Program::SupportsAnsiColors(bool output_redirected, const char* no_color, const char* term) {
  if (output_redirected) return false;
  if (no_color != nullptr && *no_color != '\0') return false;
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

bool Program::SupportsAnsiColors() { return SupportsAnsiColors(STDOUT_FILENO); }

bool Program::SupportsAnsiColors(int fd) {
  return SupportsAnsiColors(!isatty(fd), std::getenv("NO_COLOR"), std::getenv("TERM"));
}

bool Program::NeedsPager(std::string_view text, std::optional<int> window_height) {
  // Counting starts at one because the last line needs no newline: 24 newlines make 25 lines,
  // which need the pager in 24 rows but not in 25.
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return window_height && *window_height > 0 && static_cast<size_t>(*window_height) < lines;
}

std::optional<std::string> Program::FindLess() {
  struct stat st {};
  if (stat("/usr/bin/less", &st) == 0 && S_ISREG(st.st_mode)) return std::string("/usr/bin/less");
  return platform::FindExecutable("less");
}

void Program::WritePagedHelp(std::string_view text) {
  if (!isatty(STDOUT_FILENO)) return WritePlain(text);
  // A pager started by a background job would be stopped at once.
  if (!platform::IsForegroundProcessGroup(STDOUT_FILENO)) return WritePlain(text);
  if (!NeedsPager(text, ConsoleHeight())) return WritePlain(text);
  auto less = FindLess();
  if (!less) return WritePlain(text);
  // less writes to the terminal directly, so text still buffered here would otherwise appear after
  // it.
  std::cout.flush();
  if (!ShowInPager(*less, text)) WritePlain(text);
}

int Program::PrintHandlerHelp(const cli::ParseResult& parse) {
  std::string help = ScrivetteCommandLine::FormatHelp(parse);
  if (SupportsAnsiColors()) help = AnsiHelpFormatter::Colorize(help);
  WritePagedHelp(help);
  return 0;
}

int Program::Main(const std::vector<std::string>& args, cli::Invocation& invocation) {
  try {
    // The callback holds `this` and `args` by reference; it runs inside Invoke below, while both
    // are still alive.
    auto command_line = ScrivetteCommandLine::Create(
        [this, &args](AppOptions& options, const cli::ParseResult& parse, cli::Invocation& inv) {
          if (parse.tokens().empty()) return PrintHandlerHelp(parse);
          // Signals are watched only once a command runs, so help and parse
          // errors start no thread.
          std::optional<TerminationSignals> signals;
          if (handle_signals_) {
            // The session commands other than the worker are short exchanges
            // with a worker; the session client starts the watcher where it
            // first waits for long.
            bool exchanges = options.command_kind == CommandKind::kSession &&
                             options.session_action != kSessionHostAction;
            signals.emplace(exchanges ? TerminationSignals::Start::kAtFirstLongWait
                                      : TerminationSignals::Start::kAtOnce);
            // Replaces the caller's stop token, which stays in use when signal handling is off.
            // `signals` lives until RunAsync has returned, so the watcher covers the whole
            // command.
            inv.stop = signals->token();
          }
          return RunAsync(options, parse, args, inv);
        });
    cli::ParseResult parse = command_line->Parse(args);
    return command_line->Invoke(parse, invocation);
  } catch (const OperationCanceled&) {
    // A cancelled command ends with a failure code but without a message.
    return 1;
  } catch (const std::exception& e) {
    // Output the command has already produced is flushed first, so that it comes before the error
    // line.
    invocation.out->flush();
    if (invocation.colour_err) *invocation.err << "\x1b[31m";
    *invocation.err << "Unhandled exception: " << TypeName(e) << ": " << e.what();
    if (invocation.colour_err) *invocation.err << "\x1b[0m";
    *invocation.err << "\n";
    invocation.err->flush();
    return 1;
  }
}

int Program::CheckStandardOutput(int code, cli::Invocation& invocation, int error) {
  // Buffered output may fail only when it is flushed, so the stream's state is tested after this.
  // With code 0 and a failed stream but no errno, the message has no reason and the result is 1.
  invocation.out->flush();
  if (*invocation.out && error == 0) return code;
  // A command that failed has said why already.
  if (code != 0) return code;
  *invocation.err << "scrivette: cannot write to standard output"
                  << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
  invocation.err->flush();
  return 1;
}

int Program::RunAsync(AppOptions& options, const cli::ParseResult& parse, const std::vector<std::string>& args,
                      cli::Invocation& invocation) {
  // Most kinds return from their own case; those that break out, and the ones without a case, are
  // sorted out by the checks below.
  switch (options.command_kind) {
    case CommandKind::kSession:
      return runners_.session(options, invocation.stop);
    case CommandKind::kStatus:
      return runners_.status(options, invocation.stop);
    case CommandKind::kUpdate:
      return runners_.update(options, invocation.stop);
    case CommandKind::kTheme:
      return runners_.theme(options);
    case CommandKind::kBatch:
      return runners_.batch(options, invocation.stop);
    case CommandKind::kTmux:
      // This changes `options` in place, possibly the command kind too, so the checks after the
      // switch must read it afresh. A returned message ends the run before any capture starts.
      if (auto message = runners_.prepare_tmux(options)) {
        *invocation.err << *message << "\n";
        invocation.err->flush();
        return 1;
      }
      break;
    default:
      break;
  }
  // A capture with neither a command nor a cast file has nothing to work on, so it prints help and
  // returns 0. Text that is only blanks counts as missing.
  if (options.command_kind == CommandKind::kCapture && IsBlankText(options.command) &&
      IsBlankText(options.input_cast_path)) {
    return PrintHandlerHelp(parse);
  }
  if (options.command_kind == CommandKind::kLiveServer) return runners_.live_server(options, invocation.stop);
  // Every kind not handled above ends here, including a tmux run that wasn't turned into a live
  // server.
  return runners_.capture(options, args, invocation.stop);
}

}  // namespace scrivette
