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

// How often R's main thread looks for a user interrupt (and R's time limits)
// while it waits.
inline constexpr std::chrono::milliseconds interrupt_poll_interval{50};

// A poll of R's own checks, to be called on R's main thread: R_CheckUserInterrupt
// under r_call. It never long-jumps: whatever R raises (an interrupt, a time
// limit's error) is thrown as RUnwind, for the call frame to continue once the
// pool has ended. It returns true only for the simulated interrupt of the
// tests (PAIRSIEVE_INTERRUPT_AFTER_POLLS), which the frame raises as R's
// interrupt (see Interrupted); false otherwise.
std::function<bool()> interrupt_poll();

// Runs `task` (returning a Result<T>) on a worker of a fresh pool while the
// calling thread, R's main thread, waits and polls R's checks.
// Fails with "threads must be at least 1" or "could not start thread pool:
// ..." without running the task. The pool's workers are woken and joined
// before this returns, also when the task throws; the exception then reaches
// the caller. When a poll raises (RUnwind) or reports the simulated
// interrupt, the pool is cancelled, its workers stop at their next block and
// are joined, and RUnwind, or Interrupted, is thrown.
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
    // Only the simulated interrupt cancels the pool without an exception of
    // its own; `interrupted` is set.
  } catch (...) {
    // R's jump out of a poll (RUnwind), or a fault of the task.
    crash = std::current_exception();
  }
  pool.value().reset();
  if (interrupted) throw Interrupted{};
  if (crash) std::rethrow_exception(crash);
  return std::move(*out);
}

}  // namespace pairsieve::rlib
