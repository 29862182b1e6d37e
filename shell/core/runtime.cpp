#include "shell/core/runtime.h"

#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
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

ThreadPoolRuntime::~ThreadPoolRuntime() {
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

asio::any_io_executor ThreadPoolRuntime::executor() {
  std::call_once(started_, [this] { pool_.emplace(workers_); });
  return pool_->get_executor();
}

asio::awaitable<void> ThreadPoolRuntime::sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace shell
