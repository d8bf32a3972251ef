// The worker pool that the core's parallel maps run on.
//
// A pool is started with an exact number of worker threads, runs one task on
// one of them while the starting thread waits, and is ended by its destructor,
// which wakes and joins every worker. Inside the task, `parallel_for` spreads
// an index range over all workers of that pool. Outside any pool it simply
// runs on the calling thread, so core operations work unchanged in both cases.
//
// A running task can be cancelled: its parallel maps then hand out no further
// pieces, long loops stop at their next block (`stop_if_cancelled`), and the
// task ends with `Cancelled` once every piece in progress has finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "pairsieve_core/error.hpp"

namespace pairsieve {

// Thrown out of a cancelled task. Not a std::exception: cancelling is asked
// for, not a fault.
struct Cancelled {};

class WorkerPool {
 public:
  // Largest number of workers a pool takes.
  static constexpr std::size_t max_workers = 65535;

  // Starts exactly `n_workers` threads (1 <= n_workers <= max_workers, else
  // an internal fault), or reports "could not start thread pool: " with the
  // system's reason after ending the workers already started.
  static Result<std::unique_ptr<WorkerPool>> start(std::size_t n_workers);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  std::size_t size() const;

  // As run(task), but the calling thread also calls `poll` at once and then
  // every `interval` while it waits, until poll returns true; the pool is then
  // cancelled and the wait goes on until the task has ended. `poll` runs on
  // the calling thread only, never while the pool's lock is held.
  template <class F>
  auto run(F&& task, const std::function<bool()>& poll, std::chrono::milliseconds interval)
      -> decltype(task()) {
    using R = decltype(task());
    if constexpr (std::is_void_v<R>) {
      run_erased([&] { task(); }, &poll, interval);
    } else {
      std::optional<R> out;
      run_erased([&] { out.emplace(task()); }, &poll, interval);
      return std::move(*out);
    }
  }

  // Asks the current task to stop early. Safe from any thread; the flag is
  // cleared when the next task starts.
  void cancel();

  // Runs `task` on one worker and blocks until it is done. An exception thrown
  // by the task, or by any piece of a parallel map inside it, is rethrown here.
  template <class F>
  auto run(F&& task) -> decltype(task()) {
    using R = decltype(task());
    if constexpr (std::is_void_v<R>) {
      run_erased([&] { task(); }, nullptr, {});
    } else {
      std::optional<R> out;
      run_erased([&] { out.emplace(task()); }, nullptr, {});
      return std::move(*out);
    }
  }

  struct Shared;

 private:
  explicit WorkerPool(std::unique_ptr<Shared> shared);
  void run_erased(const std::function<void()>& task, const std::function<bool()>* poll,
                  std::chrono::milliseconds interval);

  std::unique_ptr<Shared> shared_;
};

// Calls body(begin, end) over disjoint pieces that together cover [0, n).
// Within a pool's task the pieces run on all workers of that pool; elsewhere,
// or inside another parallel_for, the whole range runs on the calling thread.
// Pieces are handed out in ascending order and each piece is one call, so
// writing results into per-index slots makes the outcome independent of the
// number of workers. The first exception of any piece is rethrown once every
// piece that started has finished. Pieces are small enough that a cancelled
// pool's map hands out none after a short while; it then throws Cancelled.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

// Whether the pool whose task the calling thread works for has been
// cancelled; false outside any pool.
bool cancellation_requested();

// Throws Cancelled when cancellation_requested(). Loops call it between
// blocks of work; it changes nothing while no one cancels.
void stop_if_cancelled();

// Number of pool workers alive in this process, all pools together: a worker
// counts from just before its thread is started until its last instruction,
// so once every pool has been destroyed (its workers joined) this is 0. The
// operating system may still list a joined thread for a moment while it
// exits; this count never does.
std::size_t live_workers();

// Test support: make the thread start with this 0-based number fail as if the
// system had refused it (EAGAIN). std::nullopt restores normal starts.
void fail_thread_start_for_testing(std::optional<std::size_t> start_number);

}  // namespace pairsieve
