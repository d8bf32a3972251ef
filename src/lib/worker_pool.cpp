#include "worker_pool.hpp"

#include <cstdlib>
#include <string>

namespace pairsieve::rlib {

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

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
    // R_CheckUserInterrupt long-jumps on an interrupt; R_ToplevelExec stops
    // that jump at its own frame and reports it as FALSE.
    std::lock_guard<std::recursive_mutex> lock(r_lock());
    return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
  };
}

}  // namespace pairsieve::rlib
