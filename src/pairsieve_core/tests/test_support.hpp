// Helpers shared by the core's tests.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pairsieve_core/pool.hpp"
#include "pairsieve_core/vector_kernels.hpp"

namespace pairsieve::testing_support {

// Runs `task` inside a pool of `threads` workers, as the R interface does.
template <class F>
auto run_with_threads(std::size_t threads, F&& task) {
  auto pool = WorkerPool::start(threads);
  if (!pool) throw std::runtime_error(pool.error().display());
  return pool.value()->run(std::forward<F>(task));
}

// Every kind of vector kernel, to be set in turn with
// set_vector_kernels_for_testing; the default is restored afterwards.
struct EachKernel {
  const std::vector<VectorKernels> kinds{VectorKernels::portable, VectorKernels::avx2,
                                         VectorKernels::widest};
  ~EachKernel() { set_vector_kernels_for_testing(VectorKernels::widest); }
};

}  // namespace pairsieve::testing_support
