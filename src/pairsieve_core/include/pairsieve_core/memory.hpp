// Large buffers that are filled once, right after allocation.
#pragma once

#include <cstddef>
#include <vector>

namespace pairsieve {

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages. Filling a fresh buffer of hundreds of megabytes otherwise
// costs one page fault per 4 KiB, which dominates simple copies. A hint only:
// where it is not supported nothing changes.
void prefer_huge_pages(void* data, std::size_t bytes) noexcept;

// A vector of n value-initialised elements whose storage is hinted as above
// before it is first touched.
template <class T>
std::vector<T> large_vector(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  prefer_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace pairsieve
