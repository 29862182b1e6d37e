#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>

#include "shell/core/runtime.h"

namespace shell {

// At most `count` events in any span of `window`: one asked for sooner waits for its turn.
class RateLimit {
 public:
  RateLimit(std::size_t count, Duration window) : count_(std::max<std::size_t>(count, 1)), window_(window) {}

  // When an event asked for at `now` may happen (`now` itself, or once the oldest of the last
  // `count` is `window` old); it counts from then on.
  Instant next(Instant now) {
    Instant at = now;
    if (recent_.size() == count_) {
      at = std::max(now, recent_.front() + window_);
      recent_.pop_front();
    }
    recent_.push_back(at);
    return at;
  }

 private:
  std::size_t count_;
  Duration window_;
  std::deque<Instant> recent_;
};

}  // namespace shell
