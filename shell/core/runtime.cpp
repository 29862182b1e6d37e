/*
 * spawn runs a coroutine on the runtime's executor without waiting for it, and prints any
 * exception it ends with. wait_for_done races the `done` callback given to `start` against a timer
 * of `limit`: it yields true when done comes first and false when the timer does.
 * ThreadPoolRuntime starts its pool on the first executor() call.
 */
#include "shell/core/runtime.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace shell {

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task stopped\n");
    }
  });
}

namespace {

asio::awaitable<void> finish_after(Runtime& runtime, Duration limit, std::function<void(bool)> finish) {
  co_await runtime.sleep(limit);
  finish(false);
}

}  // namespace

asio::awaitable<bool> wait_for_done(Runtime& runtime, Duration limit,
                                    std::function<void(std::function<void()> done)> start) {
  // The answer is delivered on the awaiting coroutine's executor, unless the handler has an
  // executor of its own.
  auto caller = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&runtime, limit, caller](auto handler, std::function<void(std::function<void()>)> start) {
        using Handler = decltype(handler);
        // Whichever comes first takes the handler; the other finds it gone.
        struct Race {
          std::mutex mutex;
          std::optional<Handler> handler;
        };
        auto race = std::make_shared<Race>();
        // Tracked work keeps the handler's execution context from running out of work while the
        // race is open.
        auto work = asio::prefer(asio::get_associated_executor(handler, caller), asio::execution::outstanding_work.tracked);
        race->handler.emplace(std::move(handler));
        std::function<void(bool)> finish = [race, work](bool done) {
          std::optional<Handler> taken;
          {
            std::lock_guard lock(race->mutex);
            if (race->handler) {
              taken.emplace(std::move(*race->handler));
              race->handler.reset();
            }
          }
          // The handler is called through post and outside the lock, never directly inside the
          // thread that called done or in the timer.
          if (taken) asio::post(work, [handler = std::move(*taken), done]() mutable { std::move(handler)(done); });
        };
        // When start calls done before it returns, the handler is already taken, so no timer is
        // started.
        start([finish] { finish(true); });
        bool waiting = false;
        {
          std::lock_guard lock(race->mutex);
          waiting = race->handler.has_value();
        }
        // The timer keeps its copy of finish; if done won, finish(false) finds no handler and does
        // nothing.
        if (waiting) runtime.spawn(finish_after(runtime, limit, finish));
      },
      asio::use_awaitable, std::move(start));
}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  // A pool exists only if executor() was ever called.
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

asio::any_io_executor ThreadPoolRuntime::executor() {
  // call_once creates the pool exactly once with workers_ threads, even when several threads call
  // executor() first.
  std::call_once(started_, [this] { pool_.emplace(workers_); });
  return pool_->get_executor();
}

asio::awaitable<void> ThreadPoolRuntime::sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace shell
