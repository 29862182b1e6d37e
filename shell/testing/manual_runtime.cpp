/*
 * Gives tests a runtime whose clock moves only when they move it. sleep stores a deadline and a
 * wake callback. advance wakes those sleepers one at a time, earliest first, and each wake posts
 * the coroutine's resumption to io_. One mutex guards now_ and sleepers_, and it is released
 * before any wake or pump runs, so resumed code can sleep again.
 */
#include "shell/testing/manual_runtime.h"

#include <algorithm>
#include <memory>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace shell::testing {

// A fixed origin far from zero, so that instants before it (long elapsed times) still exist.
ManualRuntime::ManualRuntime() : now_(Instant(std::chrono::hours(1000))) {}

Instant ManualRuntime::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualRuntime::set_now(Instant instant) {
  std::lock_guard lock(mutex_);
  now_ = instant;
}

asio::awaitable<void> ManualRuntime::sleep(Duration duration) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, duration](auto handler) {
        // The completion handler may be move-only, but std::function needs a copyable callable, so
        // the handler is shared through a pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::lock_guard lock(mutex_);
        sleepers_.push_back({now_ + duration, [this, shared] {
                               asio::post(io_, [shared] { (*shared)(); });
                             }});
      },
      asio::use_awaitable);
}

std::size_t ManualRuntime::poll() {
  std::size_t ran = 0;
  while (true) {
    // io_context::poll stops the context once it has no work, so it is restarted on each pass.
    // Handlers posted by handlers run on the next pass, and the loop ends on the first pass that
    // runs none.
    io_.restart();
    std::size_t now_ran = io_.poll();
    if (now_ran == 0) return ran;
    ran += now_ran;
  }
}

void ManualRuntime::advance(Duration duration, const std::function<void()>& run_until_idle) {
  Instant target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + duration;
  }
  while (true) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      auto earliest = std::min_element(sleepers_.begin(), sleepers_.end(),
                                       [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
      if (earliest == sleepers_.end() || earliest->deadline > target) break;
      // max stops the clock going backwards after set_now. With now at 10 and a sleeper due at 5,
      // the clock stays at 10.
      now_ = std::max(now_, earliest->deadline);
      wake = std::move(earliest->wake);
      sleepers_.erase(earliest);
    }
    // The lock is released here, and the idle pump lets the woken task run before the next
    // deadline is picked, so each task sees now() at its own deadline.
    wake();
    run_until_idle();
  }
  std::lock_guard lock(mutex_);
  now_ = std::max(now_, target);
}

std::size_t ManualRuntime::sleeping() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::vector<Instant> ManualRuntime::deadlines() const {
  std::lock_guard lock(mutex_);
  std::vector<Instant> out;
  for (const auto& s : sleepers_) out.push_back(s.deadline);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace shell::testing
