#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>

#include "shell/core/runtime.h"

namespace shell::testing {

// Tasks run on an io_context that the test pumps; time moves only when the test says so.
class ManualRuntime final : public Runtime {
 public:
  ManualRuntime();
  asio::any_io_executor executor() override { return io_.get_executor(); }
  Instant now() override;
  asio::awaitable<void> sleep(Duration duration) override;

  // Runs every ready handler until none is left; returns how many ran.
  std::size_t poll();
  // Moves the clock, waking each sleeper at its own deadline in order.
  void advance(Duration duration, const std::function<void()>& run_until_idle);
  void set_now(Instant instant);
  std::size_t sleeping() const;
  // The deadlines of the current sleepers, earliest first.
  std::vector<Instant> deadlines() const;
  asio::io_context& io() { return io_; }

 private:
  struct Sleeper {
    Instant deadline;
    std::function<void()> wake;
  };
  asio::io_context io_;
  mutable std::mutex mutex_;
  Instant now_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace shell::testing
