// Which vector kernels a call may use. Kernels for wider vector units are
// built alongside the portable ones (with per-function target attributes, so
// the default build still runs on any x86-64), and each call takes the widest
// that the processor reports, up to a limit that tests lower to check that
// every kernel gives the same results. The check runs with the call, not at
// load time, so sanitizer builds run the wide kernels too.
#pragma once

// Wide kernels are built with GCC on x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PAIRSIEVE_WIDE_KERNELS 1
#else
#define PAIRSIEVE_WIDE_KERNELS 0
#endif

namespace pairsieve {

enum class VectorKernels { portable, avx2, widest };

// Test support: the widest kernels calls may use from now on (they still
// take narrower ones where the processor lacks them). The default is
// `widest`.
void set_vector_kernels_for_testing(VectorKernels kernels);

// Whether a call may use AVX-512F, or AVX2, kernels: allowed and supported.
bool may_use_avx512f();
bool may_use_avx2();

}  // namespace pairsieve
