// How a long conversion reports progress to whoever started it. The capture
// road prints each message on stderr; the interactive recorder shows it on
// its indicator line.
#pragma once

#include <stop_token>
#include <string_view>

namespace scrivette {

class IProgressReporter {
 public:
  virtual ~IProgressReporter() = default;
  virtual void Report(std::string_view message, std::stop_token stop = {}) = 0;
};

}  // namespace scrivette
