// run_in_worker_pool: the numeric work of one routine call, on a pool of
// exactly the requested number of workers that ends before the call returns.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/pool.hpp"
#include "r_api.hpp"

namespace pairsieve::rlib {

// How often R's main thread looks for a user interrupt while it waits.
inline constexpr std::chrono::milliseconds interrupt_poll_interval{50};

// A poll for R's interrupts, to be called on R's main thread: true once the
// user has interrupted. It never long-jumps; the interrupt it consumes is
// raised again by the call frame (see Interrupted).
std::function<bool()> interrupt_poll();

// Runs `task` (returning a Result<T>) on a worker of a fresh pool while the
// calling thread, R's main thread, waits and polls for a user interrupt.
// Fails with "threads must be at least 1" or "could not start thread pool:
// ..." without running the task. The pool's workers are woken and joined
// before this returns, also when the task throws; the exception then reaches
// the caller. On an interrupt the pool is cancelled, its workers stop at
// their next block and are joined, and Interrupted is thrown.
template <class Task>
auto run_in_worker_pool(std::uint64_t threads, Task&& task) -> decltype(task()) {
  using R = decltype(task());
  if (threads == 0) return CoreError::invalid_argument("threads must be at least 1");
  auto pool = WorkerPool::start(std::min<std::uint64_t>(threads, WorkerPool::max_workers));
  if (!pool) return pool.error();
  std::optional<R> out;
  std::exception_ptr crash;
  bool interrupted = false;
  try {
    const std::function<bool()> poll = interrupt_poll();
    out.emplace(pool.value()->run(task, [&] { return interrupted = poll(); }, interrupt_poll_interval));
  } catch (const Cancelled&) {
    // Only an interrupt cancels the pool; `interrupted` is set.
  } catch (...) {
    crash = std::current_exception();
  }
  pool.value().reset();
  if (interrupted) throw Interrupted{};
  if (crash) std::rethrow_exception(crash);
  return std::move(*out);
}

}  // namespace pairsieve::rlib
