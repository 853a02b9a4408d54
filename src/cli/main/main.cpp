#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "admin/runners.h"
#include "batch/batch_command.h"
#include "cli/fd_output_buffer.h"
#include "cli/program.h"
#include "host/capture_road.h"
#include "live/live_server.h"
#include "secrets/vador_avaza_scanner.h"
#include "session/session_command.h"

int main(int argc, char** argv) {
  // A closed pipe is an ordinary write error, not a reason to die silently.
  signal(SIGPIPE, SIG_IGN);
  // Automatic masks and log masking find secrets with the built-in rules.
  scrivette::InstallBuiltInSecretScanner(&scrivette::BuiltInVadorAvazaScanner());
  std::vector<std::string> args(argv + 1, argv + argc);
  scrivette::CommandRunners runners = scrivette::DefaultRunners();
  runners.capture = scrivette::host::RunCapture;
  runners.live_server = scrivette::live::RunLiveServerRoad;
  runners.batch = scrivette::batch::RunBatch;
  runners.session = scrivette::session::RunSession;
  runners.status = scrivette::admin::RunStatusCommand;
  runners.update = scrivette::admin::RunUpdateCommand;
  runners.theme = [](const scrivette::AppOptions& options) { return scrivette::admin::RunThemeCommand(options); };
  scrivette::Program program(std::move(runners));
  program.EnableSignalHandling();
  // Standard output through a buffer that keeps the reason of a failed
  // write, so that a full disk or a closed pipe is reported, not ignored.
  scrivette::cli::FdOutputBuffer out_buffer(STDOUT_FILENO);
  std::streambuf* previous = std::cout.rdbuf(&out_buffer);
  scrivette::cli::Invocation invocation{&std::cout, &std::cerr, {}};
  invocation.colour_out = scrivette::Program::SupportsAnsiColors(STDOUT_FILENO);
  invocation.colour_err = scrivette::Program::SupportsAnsiColors(STDERR_FILENO);
  int code = program.Main(args, invocation);
  std::cout.flush();
  code = scrivette::Program::CheckStandardOutput(code, invocation, out_buffer.error());
  if (std::cout.rdbuf() == &out_buffer) std::cout.rdbuf(previous);
  return code;
}
