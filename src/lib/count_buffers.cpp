// Count buffers: ALTREP integer and double vectors over blocks this library
// owns, and the pool that hands the blocks from one sample to the next.
#include "count_buffers.hpp"

#include <R_ext/Altrep.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "pairsieve_core/memory.hpp"
#include "worker_pool.hpp"

namespace pairsieve::rlib {

namespace {

struct Block {
  void* data = nullptr;
  std::size_t bytes = 0;
};

// Free blocks waiting for the next sample. A sample reads into two (its row
// indices and its values); two more leave room for a sample of another size
// before the smallest block is let go.
class BlockPool {
 public:
  static constexpr std::size_t most_blocks = 4;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { empty(); }

  // The smallest free block of at least `bytes`, or a new one with an eighth
  // to spare (so that a slightly larger sample next still fits); an empty
  // block if memory runs out.
  Block take(std::size_t bytes) {
    // An empty vector still gets a pointer of its own (R may ask for one),
    // never a pooled block that a sample could use.
    if (bytes == 0) {
      void* data = std::malloc(1);
      return data == nullptr ? Block{} : Block{data, 1};
    }
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->bytes >= bytes && (best == free_.end() || it->bytes < best->bytes)) best = it;
    }
    if (best != free_.end()) {
      const Block block = *best;
      free_.erase(best);
      return block;
    }
    const std::size_t size = bytes + bytes / 8;
    void* data = std::malloc(size);
    if (data == nullptr) return {};
    prefer_huge_pages(data, size);
    return {data, size};
  }

  // Keeps the block for later, letting the smallest go when the pool is full.
  void give(Block block) noexcept {
    if (block.data == nullptr) return;
    if (free_.size() < most_blocks) {
      try {
        free_.push_back(block);
        return;
      } catch (...) {
        std::free(block.data);
        return;
      }
    }
    auto smallest = std::min_element(free_.begin(), free_.end(),
                                      [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
    if (smallest->bytes < block.bytes) std::swap(*smallest, block);
    std::free(block.data);
  }

  std::size_t empty() noexcept {
    std::size_t bytes = 0;
    for (const Block& b : free_) {
      bytes += b.bytes;
      std::free(b.data);
    }
    free_.clear();
    return bytes;
  }

 private:
  std::vector<Block> free_;
};

BlockPool& pool() {
  static BlockPool p;
  return p;
}

// What a buffer's external pointer holds.
struct Buffer {
  Block block;
  R_xlen_t length = 0;
  bool released = false;
};

R_altrep_class_t integer_class;
R_altrep_class_t double_class;

Buffer* buffer_of(SEXP x) {
  return static_cast<Buffer*>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

bool is_buffer(SEXP x) {
  return ALTREP(x) && (R_altrep_inherits(x, integer_class) || R_altrep_inherits(x, double_class));
}

// The methods below are called by R. None owns anything with a destructor,
// so R's error on a given-back buffer may jump out of them.

R_xlen_t buffer_length(SEXP x) {
  const Buffer* b = buffer_of(x);
  return b == nullptr ? 0 : b->length;
}

void* live_data(SEXP x) {
  const Buffer* b = buffer_of(x);
  return (b == nullptr || b->released) ? nullptr : b->block.data;
}

const void* buffer_data_or_null(SEXP x) { return live_data(x); }

void* buffer_data(SEXP x, Rboolean) {
  void* data = live_data(x);
  if (data == nullptr && buffer_length(x) > 0) {
    Rf_error("pairsieve: this count buffer was given back after its sample's run and can no longer be read");
  }
  return data;
}

int integer_elt(SEXP x, R_xlen_t i) { return static_cast<const int*>(buffer_data(x, FALSE))[i]; }
double double_elt(SEXP x, R_xlen_t i) { return static_cast<const double*>(buffer_data(x, FALSE))[i]; }

Rboolean buffer_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  const Buffer* b = buffer_of(x);
  Rprintf(" pairsieve count buffer%s\n", (b == nullptr || b->released) ? " (given back)" : "");
  return TRUE;
}

// Frees the block of a buffer R collects without its having been given back.
void finalize_buffer(SEXP holder) {
  Buffer* b = static_cast<Buffer*>(R_ExternalPtrAddr(holder));
  if (b == nullptr) return;
  if (!b->released) std::free(b->block.data);
  delete b;
  R_ClearExternalPtr(holder);
}

Result<std::size_t, Failure> position(double value, const char* what) {
  if (!(value >= 0) || value != std::trunc(value) || value > 9.0e15) {
    return Failure(std::string("`") + what + "` must hold whole non-negative positions");
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

void init_count_buffers(DllInfo* dll) {
  integer_class = R_make_altinteger_class("count_buffer_integer", "pairsieve", dll);
  double_class = R_make_altreal_class("count_buffer_double", "pairsieve", dll);
  for (R_altrep_class_t cls : {integer_class, double_class}) {
    R_set_altrep_Length_method(cls, buffer_length);
    R_set_altrep_Inspect_method(cls, buffer_inspect);
    R_set_altvec_Dataptr_method(cls, buffer_data);
    R_set_altvec_Dataptr_or_null_method(cls, buffer_data_or_null);
  }
  R_set_altinteger_Elt_method(integer_class, integer_elt);
  R_set_altreal_Elt_method(double_class, double_elt);
}

BodyResult rs_count_buffer(const std::string& type, std::int32_t length) {
  if (type != "integer" && type != "double") return Failure("`type` must be \"integer\" or \"double\"");
  auto n = check_non_negative(length, "length");
  if (!n) return n.error();
  const bool integers = type == "integer";
  const std::size_t bytes = n.value() * (integers ? sizeof(int) : sizeof(double));
  auto buffer = std::make_unique<Buffer>();
  buffer->length = static_cast<R_xlen_t>(n.value());
  buffer->block = pool().take(bytes);
  if (bytes > 0 && buffer->block.data == nullptr) {
    return Failure("cannot allocate a buffer of " + std::to_string(bytes) + " bytes for a sample's counts");
  }
  // The block goes back to the pool if R fails before the vector holds it.
  struct GiveBack {
    Buffer* b;
    ~GiveBack() {
      if (b != nullptr) pool().give(b->block);
    }
  } give_back{buffer.get()};
  const R_altrep_class_t cls = integers ? integer_class : double_class;
  Buffer* held = buffer.get();
  RObject holder(r_call([&] { return R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue); }));
  RObject vector(r_call([&] {
    // The finalizer does nothing while the holder holds no address.
    R_RegisterCFinalizerEx(holder.get(), finalize_buffer, FALSE);
    SEXP v = R_new_altrep(cls, holder.get(), R_NilValue);
    // From here the holder owns the buffer; setting an address cannot fail.
    R_SetExternalPtrAddr(holder.get(), held);
    return v;
  }));
  buffer.release();
  give_back.b = nullptr;
  return vector;
}

ScratchBlock::ScratchBlock(std::size_t bytes) {
  const Block block = pool().take(bytes);
  data_ = block.data;
  bytes_ = block.bytes;
}

ScratchBlock::~ScratchBlock() { pool().give({data_, bytes_}); }

Result<reader::Destination, Failure> writable_buffer(SEXP to) {
  struct Seen {
    bool buffer;
    int type;
  };
  const Seen seen = r_call([&] { return Seen{is_buffer(to), TYPEOF(to)}; });
  if (!seen.buffer) return Failure("`to` must be a count buffer");
  const Buffer* target = buffer_of(to);
  if (target == nullptr || target->released) return Failure("`to` was given back and can no longer be written");
  return reader::Destination{target->block.data, seen.type == INTSXP, static_cast<std::size_t>(target->length),
                             NA_INTEGER, NA_REAL};
}

Result<std::vector<reader::Stretch>, Failure> stretches_of(const std::vector<double>& first,
                                                           const std::vector<double>& to_start,
                                                           const std::vector<double>& width,
                                                           std::size_t to_length) {
  if (first.size() != width.size() || to_start.size() != width.size()) {
    return Failure("`stretch_start`, `to_start` and `width` must have the same length");
  }
  std::vector<reader::Stretch> out(width.size());
  for (std::size_t k = 0; k < width.size(); ++k) {
    auto s = position(first[k], "stretch_start");
    if (!s) return s.error();
    auto t = position(to_start[k], "to_start");
    if (!t) return t.error();
    auto w = position(width[k], "width");
    if (!w) return w.error();
    if (t.value() + w.value() > to_length) return Failure("a stretch runs past the end of `to`");
    out[k] = {s.value(), t.value(), w.value()};
  }
  return out;
}

BodyResult rs_gather_stretches(SEXP from, SEXP to, const std::vector<double>& from_range,
                               const std::vector<double>& stretch_start,
                               const std::vector<double>& to_start,
                               const std::vector<double>& width) {
  // A read through rhdf5 calls this once per piece, with no other look for
  // an interrupt between its pieces.
  if (interrupt_poll()()) throw Interrupted{};
  struct Read {
    int from_type;
    R_xlen_t from_length;
    void* from_data;
  };
  const Read r = r_call([&] {
    Read out{TYPEOF(from), Rf_xlength(from), nullptr};
    if ((out.from_type == INTSXP || out.from_type == REALSXP) && out.from_length > 0) {
      out.from_data = DATAPTR(from);
    }
    return out;
  });
  auto target = writable_buffer(to);
  if (!target) return target.error();
  if (r.from_type != INTSXP && r.from_type != REALSXP) return Failure("`from` must be an integer or double vector");
  if (from_range.size() != 2) return Failure("`from_range` must hold an offset and a count");
  auto offset = position(from_range[0], "from_range");
  if (!offset) return offset.error();
  auto count = position(from_range[1], "from_range");
  if (!count) return count.error();
  if (count.value() > static_cast<std::size_t>(r.from_length)) {
    return Failure("`from_range` counts more values than `from` holds");
  }
  auto stretches = stretches_of(stretch_start, to_start, width, target.value().length);
  if (!stretches) return stretches.error();
  auto copied = reader::gather_into(r.from_data, r.from_type == INTSXP, offset.value(), count.value(),
                                    target.value(), stretches.value());
  if (!copied) return Failure(copied.error().message);
  return RObject();
}

BodyResult rs_check_rows(SEXP rows, const std::vector<double>& pointers, std::int32_t n_rows) {
  struct Read {
    bool integers;
    R_xlen_t length;
    const int* data;
  };
  const Read r = r_call([&] {
    Read out{TYPEOF(rows) == INTSXP, Rf_xlength(rows), nullptr};
    if (out.integers && out.length > 0) out.data = static_cast<const int*>(DATAPTR_RO(rows));
    return out;
  });
  if (!r.integers) return Failure("`rows` must be an integer vector");
  if (n_rows < 0) return Failure("`n_rows` must be at least 0");
  if (pointers.empty() || pointers.front() != 0 || pointers.back() != static_cast<double>(r.length)) {
    return Failure("`pointers` must run from 0 to the length of `rows`");
  }
  // problem (1 NA, 2 negative, 3 beyond the rows, 4 out of order, 5 twice),
  // column and entry (1-based), the value and the one before it.
  double found[5] = {0, 0, 0, NA_REAL, NA_REAL};
  for (std::size_t j = 0; j + 1 < pointers.size() && found[0] == 0; ++j) {
    if (!(pointers[j + 1] >= pointers[j])) return Failure("`pointers` must not decrease");
    const auto begin = static_cast<std::size_t>(pointers[j]);
    const auto end = static_cast<std::size_t>(pointers[j + 1]);
    for (std::size_t k = begin; k < end; ++k) {
      const int row = r.data[k];
      int problem = 0;
      if (row == NA_INTEGER) {
        problem = 1;
      } else if (row < 0) {
        problem = 2;
      } else if (row >= n_rows) {
        problem = 3;
      } else if (k > begin && row < r.data[k - 1]) {
        problem = 4;
      } else if (k > begin && row == r.data[k - 1]) {
        problem = 5;
      }
      if (problem != 0) {
        found[0] = problem;
        found[1] = static_cast<double>(j + 1);
        found[2] = static_cast<double>(k + 1);
        found[3] = row == NA_INTEGER ? NA_REAL : row;
        found[4] = k > begin ? r.data[k - 1] : NA_REAL;
        break;
      }
    }
  }
  if (found[0] == 0) return RObject();
  return RObject(r_call([&] {
    SEXP out = Rf_allocVector(REALSXP, 5);
    std::copy(found, found + 5, REAL(out));
    return out;
  }));
}

BodyResult rs_release_buffers(SEXP buffers) {
  const R_xlen_t n = r_call([&] { return TYPEOF(buffers) == VECSXP ? Rf_xlength(buffers) : R_xlen_t{-1}; });
  if (n < 0) return Failure("`buffers` must be a list");
  int given = 0;
  for (R_xlen_t k = 0; k < n; ++k) {
    Buffer* b = r_call([&] {
      SEXP x = VECTOR_ELT(buffers, k);
      return is_buffer(x) ? buffer_of(x) : static_cast<Buffer*>(nullptr);
    });
    if (b == nullptr || b->released) continue;
    b->released = true;
    pool().give(b->block);
    b->block = {};
    ++given;
  }
  return RObject(r_call([&] { return Rf_ScalarInteger(given); }));
}

BodyResult rs_empty_buffer_pool() {
  const double bytes = static_cast<double>(pool().empty());
  return RObject(r_call([&] { return Rf_ScalarReal(bytes); }));
}

BodyResult rs_return_free_memory() {
  // The C library keeps the pages of freed blocks for later allocations;
  // malloc_trim() gives back every whole free page of every arena. Other C
  // libraries return their memory as they see fit.
#if defined(__GLIBC__)
  const bool returned = malloc_trim(0) != 0;
#else
  const bool returned = false;
#endif
  return RObject(r_call([&] { return Rf_ScalarLogical(returned ? TRUE : FALSE); }));
}

}  // namespace pairsieve::rlib
