// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput and is
// linked either with libFuzzer (the clang build of `make fuzz`) or with
// corpus_driver.cpp, which feeds every file of a corpus once (the regression
// run of `make test`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace scrivette::fuzz {

// A broken promise of the code under test: print it and abort, so that both
// libFuzzer and the corpus driver report the input.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace scrivette::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
