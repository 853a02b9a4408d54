// A signal coroutines wait for with a time limit. Set wakes every waiter,
// now and later, until Reset. Used from the one thread that runs the
// worker's io_context, so it needs no lock.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>

namespace scrivette::session {

// Completion token of coroutine waits that return their error code instead
// of throwing it.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  bool IsSet() const { return set_; }

  void Set() {
    set_ = true;
    // Handlers run later through the executor, never inside this call.
    for (asio::steady_timer* timer : waiters_) timer->cancel();
  }
  void Reset() { set_ = false; }

  // True when the event was set before `timeout` passed.
  asio::awaitable<bool> WaitFor(std::chrono::steady_clock::duration timeout) {
    if (set_) co_return true;
    asio::steady_timer timer(executor_, timeout);
    auto it = waiters_.insert(waiters_.end(), &timer);
    struct Unlist {
      std::list<asio::steady_timer*>& list;
      std::list<asio::steady_timer*>::iterator it;
      ~Unlist() { list.erase(it); }
    } unlist{waiters_, it};
    co_await timer.async_wait(kNoThrow);
    co_return set_;
  }

  asio::awaitable<void> Wait() {
    while (!set_) co_await WaitFor(std::chrono::hours(24));
  }

  // Returns once `a` or `b` (when given) is set or `timeout` has passed.
  static asio::awaitable<void> WaitForEither(AsyncEvent& a, AsyncEvent* b, std::chrono::steady_clock::duration timeout) {
    if (a.set_ || (b != nullptr && b->set_)) co_return;
    asio::steady_timer timer(a.executor_, timeout);
    struct Unlist {
      AsyncEvent& a;
      std::list<asio::steady_timer*>::iterator a_it;
      AsyncEvent* b;
      std::list<asio::steady_timer*>::iterator b_it;
      ~Unlist() {
        a.waiters_.erase(a_it);
        if (b != nullptr) b->waiters_.erase(b_it);
      }
    } unlist{a, a.waiters_.insert(a.waiters_.end(), &timer), b,
             b != nullptr ? b->waiters_.insert(b->waiters_.end(), &timer) : std::list<asio::steady_timer*>::iterator()};
    co_await timer.async_wait(kNoThrow);
  }

 private:
  asio::any_io_executor executor_;
  bool set_ = false;
  std::list<asio::steady_timer*> waiters_;
};

// Runs `on_expiry` once `timeout` passes, unless the deadline is destroyed
// first. The timer's handler may run after this object is gone, so it only
// reaches shared state.
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
           std::function<void()> on_expiry)
      : state_(std::make_shared<State>()), timer_(std::move(executor), timeout) {
    state_->on_expiry = std::move(on_expiry);
    timer_.async_wait([state = state_](const std::error_code& ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      state->on_expiry();
    });
  }
  ~Deadline() {
    state_->armed = false;
    state_->on_expiry = nullptr;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace scrivette::session
