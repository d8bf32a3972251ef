// The one road into R's C API.
//
// Every R call that can raise an R error goes through `r_call`, which holds
// the process-wide R lock and runs the call under R_UnwindProtect. If R
// unwinds, the jump is caught and turned into an `RUnwind` exception so that
// every C++ destructor on the way back to the call frame runs; the frame then
// lets R continue its unwind. Code passed to `r_call` must itself own nothing
// with a destructor: it is skipped if R jumps out of it.
//
// `RObject` holds an R object protected from the garbage collector through
// one reference-counted registry, itself kept alive by R_PreserveObject.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pairsieve::rlib {

// Thrown when R unwinds out of an r_call; carries R's continuation token.
// Deliberately not a std::exception, so that crash containment never takes
// an R error for a crash.
struct RUnwind {
  SEXP token;
};

// Thrown once a poll has reported the tests' simulated interrupt (see
// interrupt_poll) and every worker of the call has stopped; the call frame
// raises R's interrupt after the C++ part of the call has ended. A real
// interrupt is R's own jump, carried as RUnwind.
struct Interrupted {};

std::recursive_mutex& r_lock();

// Creates and preserves the continuation token; called once at load.
void init_unwind_token();
SEXP unwind_token();

namespace detail {
template <class F>
SEXP invoke(void* data) {
  (*static_cast<F*>(data))();
  return R_NilValue;
}
void jump_back(void* jmpbuf, Rboolean jump);
}  // namespace detail

template <class F>
auto r_call(F&& f) -> decltype(f()) {
  using R = decltype(f());
  std::lock_guard<std::recursive_mutex> lock(r_lock());
  std::jmp_buf jmpbuf;
  if constexpr (std::is_void_v<R>) {
    auto call = [&] { f(); };
    if (setjmp(jmpbuf)) throw RUnwind{unwind_token()};
    SETCAR(unwind_token(), R_NilValue);
    R_UnwindProtect(detail::invoke<decltype(call)>, &call, detail::jump_back, &jmpbuf, unwind_token());
  } else {
    static_assert(std::is_trivially_destructible_v<R>, "r_call returns plain values only");
    R out{};
    auto call = [&] { out = f(); };
    if (setjmp(jmpbuf)) throw RUnwind{unwind_token()};
    SETCAR(unwind_token(), R_NilValue);
    R_UnwindProtect(detail::invoke<decltype(call)>, &call, detail::jump_back, &jmpbuf, unwind_token());
    return out;
  }
}

// An R object protected for as long as some RObject holds it.
class RObject {
 public:
  RObject() = default;
  explicit RObject(SEXP x);
  RObject(const RObject& other);
  RObject(RObject&& other) noexcept : sexp_(std::exchange(other.sexp_, R_NilValue)) {}
  RObject& operator=(RObject other) noexcept {
    std::swap(sexp_, other.sexp_);
    return *this;
  }
  ~RObject();

  SEXP get() const { return sexp_; }

 private:
  SEXP sexp_ = R_NilValue;
};

// Number of objects the registry currently holds (for tests of leaks).
std::size_t held_object_count();

}  // namespace pairsieve::rlib
