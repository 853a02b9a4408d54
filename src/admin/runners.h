// The status, update and theme commands as the program's entry point plugs
// them into the command handler.
#pragma once

#include <stop_token>

#include "cli/app_options.h"

namespace scrivette::admin {

int RunStatusCommand(const AppOptions& options, std::stop_token stop);
int RunUpdateCommand(const AppOptions& options, std::stop_token stop);
int RunThemeCommand(const AppOptions& options);

}  // namespace scrivette::admin
