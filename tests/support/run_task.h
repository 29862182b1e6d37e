#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "shell/testing/test_platform.h"

namespace quorvel::testing {

// A task started on the test platform's runtime; the test pumps the platform while it runs.
template <class T>
class Spawned {
 public:
  Spawned(shell::testing::TestPlatform& platform, asio::awaitable<T> task)
      : platform_(platform), outcome_(std::make_shared<Outcome>()) {
    asio::co_spawn(platform.runtime().executor(), std::move(task), [outcome = outcome_](std::exception_ptr error, T value) {
      outcome->error = error;
      outcome->value.emplace(std::move(value));
    });
  }

  bool done() const { return outcome_->value.has_value(); }
  // Pumps the platform (in real time, for work that other threads hand back) until `ready`.
  bool run_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return platform_.run_until(ready, limit);
  }
  // Pumps until the task has ended and gives its result; none when it did not end in time.
  std::optional<T> finish(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    platform_.run_until([this] { return done(); }, limit);
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    return outcome_->value;
  }

 private:
  struct Outcome {
    std::exception_ptr error;
    std::optional<T> value;
  };
  shell::testing::TestPlatform& platform_;
  std::shared_ptr<Outcome> outcome_;
};

template <class T>
std::optional<T> run_task(shell::testing::TestPlatform& platform, asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return Spawned<T>(platform, std::move(task)).finish(limit);
}

}  // namespace quorvel::testing
