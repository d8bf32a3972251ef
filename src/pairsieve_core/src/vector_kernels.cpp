/*
 * Tells callers which wide vector kernels they may use, combining an adjustable process-wide limit
 * with a check of the running CPU.
 */
#include "pairsieve_core/vector_kernels.hpp"

#include <atomic>

namespace pairsieve {

namespace {

std::atomic<VectorKernels> kernel_limit{VectorKernels::widest};

}  // namespace

void set_vector_kernels_for_testing(VectorKernels kernels) {
  kernel_limit.store(kernels, std::memory_order_relaxed);
}

bool may_use_avx512f() {
#if PAIRSIEVE_WIDE_KERNELS
  return kernel_limit.load(std::memory_order_relaxed) == VectorKernels::widest &&
         __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

bool may_use_avx2() {
#if PAIRSIEVE_WIDE_KERNELS
  // Any limit but portable allows AVX2, whereas AVX-512F needs the limit at widest.
  return kernel_limit.load(std::memory_order_relaxed) != VectorKernels::portable &&
         __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace pairsieve
