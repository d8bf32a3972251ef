// Count buffers: R vectors whose values live outside R's heap and are reused
// from one sample to the next.
//
// A sample read from disk is tens of millions of counts: its row indices and
// values. As ordinary R vectors each of them is fresh memory that the kernel
// must hand out page by page, and each makes R's collector run over the
// whole session. A count
// buffer is an integer or double vector (an ALTREP one) whose values sit in
// a block this library owns. Once the sample's run is over its buffers are
// given back, and the next sample's buffers take the same blocks, whose
// pages are already in place.
//
// A buffer given back stays an R vector of its length, but reading it is an
// R error, never a read of memory that another buffer now holds. A buffer
// that is never given back is freed when R collects it. Only R's main thread
// touches buffers and the pool of free blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.hpp"
#include "reader/stretches.hpp"

namespace pairsieve::rlib {

// Registers the two vector classes with R; called once at load.
void init_count_buffers(DllInfo* dll);

// A new count buffer of `type` ("integer" or "double") and `length`, its
// values unset, in a free block of the pool when one is large enough.
BodyResult rs_count_buffer(const std::string& type, std::int32_t length);

// Copies what `from` holds of each stretch into the count buffer `to`.
// With `from_range` = (offset, count), `from`'s first count values
// (integers or doubles) are the positions offset onwards of a sequence; the k-th stretch is the
// `width[k]` values of that sequence from `stretch_start[k]` (0-based), and
// goes to `to` from `to_start[k]`. The part of a stretch outside `from` is
// left for another call. Integers and doubles convert (NA stays NA; a
// double that is no whole integer cannot go into integers).
BodyResult rs_gather_stretches(SEXP from, SEXP to, const std::vector<double>& from_range,
                               const std::vector<double>& stretch_start,
                               const std::vector<double>& to_start,
                               const std::vector<double>& width);

// The first row index of the dgCMatrix slots `rows` (integers) and
// `pointers` (p) that is NA, negative, not below `n_rows`, below the one
// before it in its column or equal to it: (problem 1 to 5 in that order, its
// column and entry, 1-based, its value, the value before it in its column);
// NULL when every index is in range and each column's rise strictly.
BodyResult rs_check_rows(SEXP rows, const std::vector<double>& pointers, std::int32_t n_rows);

// The values of the count buffer `to`, on R's main thread, as a destination
// of copies that keeps R's NA; an error if `to` is no count buffer or was
// given back.
Result<reader::Destination, Failure> writable_buffer(SEXP to);

// A block of the pool as scratch space for native code on R's main thread,
// given back to the pool when it goes, so that the next sample's scratch
// space takes the same pages. `data()` is null if memory ran out.
class ScratchBlock {
 public:
  explicit ScratchBlock(std::size_t bytes);
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  ~ScratchBlock();
  void* data() const { return data_; }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// The stretches of three vectors of whole non-negative positions, each
// checked to end within a buffer of `to_length` values.
Result<std::vector<reader::Stretch>, Failure> stretches_of(const std::vector<double>& first,
                                                           const std::vector<double>& to_start,
                                                           const std::vector<double>& width,
                                                           std::size_t to_length);

// Gives the blocks of the count buffers in the list `buffers` back to the
// pool; anything else in it is left alone. Returns how many were given back.
BodyResult rs_release_buffers(SEXP buffers);

// Frees every free block of the pool. Returns how many bytes it held.
BodyResult rs_empty_buffer_pool();

// Gives the pages that freed memory of the process holds back to the
// system (with the GNU C library). Returns whether any were given back.
BodyResult rs_return_free_memory();

}  // namespace pairsieve::rlib
