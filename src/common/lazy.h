// Process-wide state created on first use (tool probes, rule tables,
// resolvers), thread-safe, never before it is needed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace scrivette {

template <typename T>
class Lazy {
 public:
  explicit Lazy(std::function<T()> factory) : factory_(std::move(factory)) {}
  const T& Get() {
    std::call_once(once_, [this] { value_.emplace(factory_()); });
    return *value_;
  }
  bool IsValueCreated() const { return value_.has_value(); }

 private:
  std::function<T()> factory_;
  std::once_flag once_;
  std::optional<T> value_;
};

}  // namespace scrivette
