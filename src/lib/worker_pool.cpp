#include "worker_pool.hpp"

#include <cstdlib>
#include <string>

namespace pairsieve::rlib {

namespace {

// Test support: PAIRSIEVE_INTERRUPT_AFTER_POLLS=n makes the n-th poll of
// every call report an interrupt, as if the user had pressed Ctrl-C then.
std::uint64_t simulated_interrupt_poll() {
  const char* value = std::getenv("PAIRSIEVE_INTERRUPT_AFTER_POLLS");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(value, &end, 10);
  return *end == '\0' ? n : 0;
}

}  // namespace

std::function<bool()> interrupt_poll() {
  const std::uint64_t simulated = simulated_interrupt_poll();
  return [simulated, polls = std::uint64_t{0}]() mutable {
    ++polls;
    if (simulated != 0 && polls >= simulated) return true;
    // R's own checks between two steps of R code: a user interrupt, the time
    // limits of setTimeLimit(), pending events. Whatever R raises there (its
    // interrupt, or an error such as "reached elapsed time limit") leaves
    // r_call as RUnwind, which ends the pool; the call frame then continues
    // R's jump, so the caller's handlers see exactly what R raised.
    r_call([] { R_CheckUserInterrupt(); });
    return false;
  };
}

}  // namespace pairsieve::rlib
