// A fact computed at most once per process by its first reader. Later
// readers get the kept answer; an evaluation that fails keeps its error and
// raises it again to every reader, so a broken probe is not retried.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace scrivette::convert {

template <typename T>
class OnceFact {
 public:
  explicit OnceFact(std::function<T()> evaluate) : evaluate_(std::move(evaluate)) {}
  OnceFact(const OnceFact&) = delete;
  OnceFact& operator=(const OnceFact&) = delete;

  const T& Get() {
    std::call_once(once_, [this] {
      try {
        value_.emplace(evaluate_());
      } catch (...) {
        error_ = std::current_exception();
      }
      evaluated_ = true;
    });
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

  bool IsEvaluated() const { return evaluated_.load(); }

 private:
  std::function<T()> evaluate_;
  std::once_flag once_;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::atomic<bool> evaluated_{false};
};

}  // namespace scrivette::convert
