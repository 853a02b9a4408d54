// The update command: checks the release feed, asks for confirmation and
// updates through the package manager that owns the installation, or
// downloads, verifies and puts the release archive in place.
#pragma once

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/app_options.h"

namespace scrivette::admin {

struct UpdateConsole {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  // Standard input is not a terminal: a confirmation needs --yes.
  bool input_redirected = true;
};

// Runs `update` with options.update_check_only, update_force and update_yes.
// Failures it expects are its own lines with exit code 1; the others (the
// release query, the channel detection, a cancellation) reach the caller.
int RunUpdate(const AppOptions& options, UpdateConsole& console, std::stop_token stop = {});
// The same on this process's standard streams.
int RunUpdate(const AppOptions& options, std::stop_token stop = {});

}  // namespace scrivette::admin
