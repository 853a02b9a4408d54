// The command line on any argument vector (arguments separated by NUL
// bytes): parsed, mapped to options and its action run with a handler that
// only keeps the options, so nothing is recorded, written or started. Help,
// completion scripts and errors go to memory.
#include <sstream>
#include <string>
#include <vector>

#include "cli/scrivette_command_line.h"
#include "common/errors.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  // Response files name files to read; fuzzing does not read the disk.
  for (const auto& arg : args) {
    if (!arg.empty() && arg[0] == '@') return 0;
  }

  auto command_line = scrivette::ScrivetteCommandLine::Create(
      [](scrivette::AppOptions& options, const scrivette::cli::ParseResult&,
         scrivette::cli::Invocation&) {
        if (options.output_path.empty()) scrivette::fuzz::Fail("empty output path accepted");
        return 0;
      });
  std::ostringstream out, err;
  scrivette::cli::Invocation invocation{&out, &err, {}};
  try {
    auto parse = command_line->Parse(args);
    command_line->Invoke(parse, invocation);
  } catch (const scrivette::Error&) {
  }
  return 0;
}
