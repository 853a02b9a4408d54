// The `session` command: the worker mode and the client sub-commands, each
// of which prints one JSON document.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <stop_token>
#include <string>

#include "cli/app_options.h"

namespace scrivette::session {

// The runner of the "session" command kind; returns the exit code.
int RunSession(const AppOptions& options, std::stop_token stop);

// A `session wait` duration: a positive number with "ms" (any case), "s",
// "m" or "h", seconds without a unit; in 100-nanosecond ticks. None without
// a value. Anything else fails, naming `option_name`.
std::optional<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>> ParseOptionalSessionDuration(
    const std::optional<std::string>& value, const std::string& option_name);

}  // namespace scrivette::session
