#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "host/capture_road.h"
#include "secrets/vador_avaza_scanner.h"

int main(int argc, char** argv) {
  // A closed pipe is an ordinary write error, not a reason to die silently.
  signal(SIGPIPE, SIG_IGN);
  // Automatic masks and log masking find secrets with the built-in rules.
  scrivette::InstallBuiltInSecretScanner(&scrivette::BuiltInVadorAvazaScanner());
  std::vector<std::string> args(argv + 1, argv + argc);
  scrivette::CommandRunners runners = scrivette::DefaultRunners();
  runners.capture = scrivette::host::RunCapture;
  scrivette::Program program(std::move(runners));
  program.EnableSignalHandling();
  scrivette::cli::Invocation invocation{&std::cout, &std::cerr, {}};
  int code = program.Main(args, invocation);
  std::cout.flush();
  return code;
}
