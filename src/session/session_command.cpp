#include "session/session_command.h"

#include <iostream>

#include "session/session_host.h"

namespace scrivette::session {

namespace {
constexpr int kActionHost = 9;
}  // namespace

int RunSession(const AppOptions& options, std::stop_token stop) {
  if (options.session_action == kActionHost) return RunSessionHost(options, stop);
  std::cerr << "scrivette: the session command is not available in this build.\n";
  return 1;
}

}  // namespace scrivette::session
