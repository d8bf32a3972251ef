// The native code of pairsieve is built from three directories:
//   lib/                the R interface, the only code that includes R's
//                       headers; lib/init.cpp registers the routines;
//   reader/             reads stretches of HDF5 datasets and inflates their
//                       chunks, knowing nothing of R;
//   pairsieve_core/src/ the core library, which knows nothing of R.
// src/Makevars lists them. The core is built the same way standalone, with
// its own tests, by pairsieve_core/CMakeLists.txt.
static_assert(__cplusplus >= 202002L, "pairsieve needs a C++20 compiler");
