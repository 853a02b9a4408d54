// Runs a command line through the real tree with a handler that records the
// options it is given.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/scrivette_command_line.h"

namespace scrivette::testing {

struct Outcome {
  int code = -1;
  std::optional<AppOptions> options;  // set when the handler ran
  std::string out;
  std::string err;
};

inline Outcome RunCommandLine(const std::vector<std::string>& args) {
  Outcome outcome;
  auto command_line = ScrivetteCommandLine::Create(
      [&outcome](AppOptions& options, const cli::ParseResult&, cli::Invocation&) {
        outcome.options = options;
        return 0;
      });
  std::ostringstream out, err;
  cli::Invocation invocation{&out, &err, {}};
  cli::ParseResult parse = command_line->Parse(args);
  outcome.code = command_line->Invoke(parse, invocation);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// Tests print the failing command line with their expectations.
inline std::string Describe(const std::vector<std::string>& args) {
  std::string joined = "scrivette";
  for (const auto& a : args) joined += " [" + a + "]";
  return joined;
}

}  // namespace scrivette::testing
