#include "r_api.hpp"

#include <unordered_map>

namespace pairsieve::rlib {

std::recursive_mutex& r_lock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {
SEXP token = nullptr;
}  // namespace

void init_unwind_token() {
  if (token != nullptr) return;
  token = R_MakeUnwindCont();
  R_PreserveObject(token);
}

SEXP unwind_token() { return token; }

void detail::jump_back(void* jmpbuf, Rboolean jump) {
  if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(jmpbuf), 1);
}

namespace {

// Held objects live in a doubly linked pairlist that hangs off one preserved
// head cell: each cell's CAR is the previous cell, its CDR the next, its TAG
// the held object. The map counts holders per object and finds its cell.
struct Registry {
  SEXP head = nullptr;
  struct Entry {
    std::size_t count;
    SEXP cell;
  };
  std::unordered_map<SEXP, Entry> entries;

  void insert(SEXP x) {
    std::lock_guard<std::recursive_mutex> lock(r_lock());
    auto found = entries.find(x);
    if (found != entries.end()) {
      ++found->second.count;
      return;
    }
    const SEXP cell = r_call([&] {
      if (head == nullptr) {
        head = Rf_cons(R_NilValue, R_NilValue);
        R_PreserveObject(head);
      }
      SEXP next = CDR(head);
      SEXP c = Rf_cons(head, next);
      SET_TAG(c, x);
      if (next != R_NilValue) SETCAR(next, c);
      SETCDR(head, c);
      return c;
    });
    try {
      entries.emplace(x, Entry{1, cell});
    } catch (...) {
      unlink(cell);
      throw;
    }
  }

  // Setting CARs and CDRs cannot raise an R error, so this needs no unwind
  // protection and is safe in destructors.
  void unlink(SEXP cell) noexcept {
    std::lock_guard<std::recursive_mutex> lock(r_lock());
    SEXP prev = CAR(cell);
    SEXP next = CDR(cell);
    SETCDR(prev, next);
    if (next != R_NilValue) SETCAR(next, prev);
    SET_TAG(cell, R_NilValue);
  }

  void release(SEXP x) noexcept {
    std::lock_guard<std::recursive_mutex> lock(r_lock());
    auto found = entries.find(x);
    if (found == entries.end()) return;
    if (--found->second.count > 0) return;
    unlink(found->second.cell);
    entries.erase(found);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

RObject::RObject(SEXP x) : sexp_(x) {
  if (x != R_NilValue) registry().insert(x);
}

RObject::RObject(const RObject& other) : sexp_(other.sexp_) {
  if (sexp_ != R_NilValue) registry().insert(sexp_);
}

RObject::~RObject() {
  if (sexp_ != R_NilValue) registry().release(sexp_);
}

std::size_t held_object_count() { return registry().entries.size(); }

}  // namespace pairsieve::rlib
