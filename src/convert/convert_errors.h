// Failure kinds that only the conversion layer raises: the native library's
// load failures and the memory and size failures of a native render.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "common/errors.h"

namespace scrivette::convert {

// Any failure to load the rasterizer library or bind one of its exports.
class NativeLibraryLoadError : public Error {
 public:
  using Error::Error;
};

// No candidate file of the library could be loaded.
class LibraryNotFoundError : public NativeLibraryLoadError {
 public:
  using NativeLibraryLoadError::NativeLibraryLoadError;
};

// The library loaded but lacks one of the exports the program binds.
class EntryPointNotFoundError : public NativeLibraryLoadError {
 public:
  using NativeLibraryLoadError::NativeLibraryLoadError;
};

class OutOfMemoryError : public Error {
 public:
  using Error::Error;
};

class OverflowError : public Error {
 public:
  using Error::Error;
};

// An argument outside its allowed range; keeps the offending value.
class ArgumentOutOfRangeError : public ArgumentError {
 public:
  ArgumentOutOfRangeError(const std::string& message, const std::string& param_name,
                          double actual_value)
      : ArgumentError(message, param_name), actual_value_(actual_value) {}
  double ActualValue() const { return actual_value_; }

 private:
  double actual_value_;
};

// Raises `error` with the exception currently being handled as its inner
// error. Call only from inside a catch block.
template <typename E>
[[noreturn]] void ThrowWithInner(E error) {
  std::throw_with_nested(std::move(error));
}

// Raises `error` with `inner` as its inner error.
template <typename E>
[[noreturn]] void ThrowWithInner(E error, std::exception_ptr inner) {
  try {
    std::rethrow_exception(inner);
  } catch (...) {
    std::throw_with_nested(std::move(error));
  }
}

// The inner error carried by `error`, or null.
inline std::exception_ptr InnerError(const std::exception& error) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    return nested->nested_ptr();
  }
  return nullptr;
}

}  // namespace scrivette::convert
