// The worker pool that the core's parallel maps run on.
//
// A pool is started with an exact number of worker threads, runs one task on
// one of them while the starting thread waits, and is ended by its destructor,
// which wakes and joins every worker. Inside the task, `parallel_for` spreads
// an index range over all workers of that pool. Outside any pool it simply
// runs on the calling thread, so core operations work unchanged in both cases.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pairsieve_core/error.hpp"

namespace pairsieve {

class WorkerPool {
 public:
  // Largest number of workers a pool takes.
  static constexpr std::size_t max_workers = 65535;

  // Starts exactly `n_workers` threads (1 <= n_workers <= max_workers), or
  // reports "could not start thread pool: " with the system's reason after
  // ending the workers already started.
  static Result<std::unique_ptr<WorkerPool>> start(std::size_t n_workers);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  std::size_t size() const;

  // Runs `task` on one worker and blocks until it is done. An exception thrown
  // by the task, or by any piece of a parallel map inside it, is rethrown here.
  template <class F>
  auto run(F&& task) -> decltype(task()) {
    using R = decltype(task());
    if constexpr (std::is_void_v<R>) {
      run_erased([&] { task(); });
    } else {
      std::optional<R> out;
      run_erased([&] { out.emplace(task()); });
      return std::move(*out);
    }
  }

  struct Shared;

 private:
  explicit WorkerPool(std::unique_ptr<Shared> shared);
  void run_erased(const std::function<void()>& task);

  std::unique_ptr<Shared> shared_;
};

// Calls body(begin, end) over disjoint pieces that together cover [0, n).
// Within a pool's task the pieces run on all workers of that pool; elsewhere,
// or inside another parallel_for, the whole range runs on the calling thread.
// Pieces are handed out in ascending order and each piece is one call, so
// writing results into per-index slots makes the outcome independent of the
// number of workers. The first exception of any piece is rethrown once every
// piece that started has finished.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

// Test support: make the thread start with this 0-based number fail as if the
// system had refused it (EAGAIN). std::nullopt restores normal starts.
void fail_thread_start_for_testing(std::optional<std::size_t> start_number);

}  // namespace pairsieve
