// Included first by the sources that compute distances or other sums of
// products that must not depend on the processor. A sum of products is
// then evaluated as written, each product rounded before it is added: the
// compiler may not fuse them into multiply-adds, which round once and would
// make distances, and so neighbour order, depend on the processor and the
// build. Covers every function defined after it in the file, inlined library
// templates included; a file without it may contract.
#pragma once

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#else
#pragma STDC FP_CONTRACT OFF
#endif
