#include "pairsieve_core/vector_kernels.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace pairsieve {
namespace {

// The kernel tests run every kind through set_vector_kernels_for_testing;
// a kind the processor lacks falls back to a narrower one. This says so in
// the test report rather than passing silently.
TEST(VectorKernels, LimitsHoldAndTheWidestKernelsRunOnThisProcessor) {
  testing_support::EachKernel restore;
  set_vector_kernels_for_testing(VectorKernels::portable);
  EXPECT_FALSE(may_use_avx2());
  EXPECT_FALSE(may_use_avx512f());
  set_vector_kernels_for_testing(VectorKernels::avx2);
  EXPECT_FALSE(may_use_avx512f());
  set_vector_kernels_for_testing(VectorKernels::widest);
  if (!may_use_avx2()) GTEST_SKIP() << "no AVX2 here: only the portable kernels were tested";
  if (!may_use_avx512f()) GTEST_SKIP() << "no AVX-512F here: its kernels were not tested";
}

}  // namespace
}  // namespace pairsieve
