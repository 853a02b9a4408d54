// Stand-ins for the command runners: each says its subsystem is missing.
// The entry point replaces them with the subsystems it links.
#include <iostream>

#include "cli/program.h"
#include "cli/tmux_command.h"

namespace scrivette {
namespace {

int Unavailable(std::string_view what) {
  std::cerr << "scrivette: " << what << " is not available in this build.\n";
  return 1;
}

}  // namespace

CommandRunners DefaultRunners() {
  CommandRunners runners;
  runners.session = [](const AppOptions&, std::stop_token) { return Unavailable("the session command"); };
  runners.status = [](const AppOptions&, std::stop_token) { return Unavailable("the status command"); };
  runners.update = [](const AppOptions&, std::stop_token) { return Unavailable("the update command"); };
  runners.theme = [](const AppOptions&) { return Unavailable("the theme command"); };
  runners.batch = [](const AppOptions&, std::stop_token) { return Unavailable("the batch command"); };
  runners.prepare_tmux = [](AppOptions& options) { return TmuxPreparation::Prepare(options); };
  runners.live_server = [](const AppOptions&, std::stop_token) { return Unavailable("the live server"); };
  runners.capture = [](AppOptions&, const std::vector<std::string>&, std::stop_token) {
    return Unavailable("capturing");
  };
  return runners;
}

}  // namespace scrivette
