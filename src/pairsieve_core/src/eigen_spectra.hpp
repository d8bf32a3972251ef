// Eigen and Spectra, as system headers. Under recent compilers their own code
// draws hundreds of warnings (attributes of vector types dropped in template
// arguments, arithmetic between enumerations), which would bury ours. Every
// header included from a system header is one too, wherever it is found (the
// R build takes Eigen from RcppEigen's directory), so this pragma silences
// them and nothing else; no compiler flag is needed.
#pragma once

#if defined(__GNUC__)
#pragma GCC system_header
#endif

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Spectra/SymEigsSolver.h>
