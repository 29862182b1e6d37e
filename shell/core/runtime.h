#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace shell {

// Monotonic time: on Linux steady_clock is CLOCK_MONOTONIC, which stops during suspend.
using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;
using Duration = std::chrono::nanoseconds;

// The asynchronous task runtime: where tasks run, what time it is and how they wait. Tests
// swap in a manual runtime so that minute-long polls run without real waiting.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual Instant now() = 0;
  virtual asio::awaitable<void> sleep(Duration duration) = 0;

  // Detached: nobody waits for it. A programming error inside ends only this task.
  void spawn(asio::awaitable<void> task);
};

// Runs `start`, which calls its `done` once, from any thread, and resumes when it does or once
// `limit` has passed on the runtime's clock, whichever comes first: true when `done` came first.
asio::awaitable<bool> wait_for_done(Runtime& runtime, Duration limit,
                                    std::function<void(std::function<void()> done)> start);

// Worker threads started on first use.
class ThreadPoolRuntime final : public Runtime {
 public:
  explicit ThreadPoolRuntime(std::size_t workers = 4) : workers_(workers) {}
  ~ThreadPoolRuntime() override;
  asio::any_io_executor executor() override;
  Instant now() override { return MonotonicClock::now(); }
  asio::awaitable<void> sleep(Duration duration) override;

 private:
  std::size_t workers_;
  std::once_flag started_;
  std::optional<asio::thread_pool> pool_;
};

}  // namespace shell
