// run_in_worker_pool: the numeric work of one routine call, on a pool of
// exactly the requested number of workers that ends before the call returns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/pool.hpp"

namespace pairsieve::rlib {

// Runs `task` (returning a Result<T>) on a worker of a fresh pool while the
// calling thread waits. Fails with "threads must be at least 1" or "could not
// start thread pool: ..." without running the task. The pool's workers are
// woken and joined before this returns, also when the task throws; the
// exception then reaches the caller.
template <class Task>
auto run_in_worker_pool(std::uint64_t threads, Task&& task) -> decltype(task()) {
  using R = decltype(task());
  if (threads == 0) return CoreError::invalid_argument("threads must be at least 1");
  auto pool = WorkerPool::start(std::min<std::uint64_t>(threads, WorkerPool::max_workers));
  if (!pool) return pool.error();
  std::optional<R> out;
  std::exception_ptr crash;
  try {
    out.emplace(pool.value()->run(task));
  } catch (...) {
    crash = std::current_exception();
  }
  pool.value().reset();
  if (crash) std::rethrow_exception(crash);
  return std::move(*out);
}

}  // namespace pairsieve::rlib
