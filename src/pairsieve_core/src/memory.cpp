/*
 * Advises the kernel to back a buffer's whole 2 MiB blocks with huge pages, where the platform
 * defines that advice.
 */
#include "pairsieve_core/memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pairsieve {

void prefer_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end down, keeping neighbouring memory out: a buffer spanning 3 to 9 MiB
  // gives 4 to 8.
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (data != nullptr && last > first) {
    // The result is ignored because this is only a hint.
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace pairsieve
