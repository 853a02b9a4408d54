// The `session` command: the worker mode and the client sub-commands, each
// of which prints one JSON document.
#pragma once

#include <stop_token>

#include "cli/app_options.h"

namespace scrivette::session {

// The runner of the "session" command kind; returns the exit code.
int RunSession(const AppOptions& options, std::stop_token stop);

}  // namespace scrivette::session
