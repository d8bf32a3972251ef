// Helpers shared by the core's tests.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "pairsieve_core/pool.hpp"

namespace pairsieve::testing_support {

// Runs `task` inside a pool of `threads` workers, as the R interface does.
template <class F>
auto run_with_threads(std::size_t threads, F&& task) {
  auto pool = WorkerPool::start(threads);
  if (!pool) throw std::runtime_error(pool.error().display());
  return pool.value()->run(std::forward<F>(task));
}

}  // namespace pairsieve::testing_support
