// Stretches of a one-dimensional sequence of values: grouped into the spans
// a read takes them in, and copied, converted, into a destination of
// integers or doubles.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "pairsieve_core/error.hpp"

namespace pairsieve::reader {

// Why a read or a copy failed, in words for the user.
struct ReadFailure {
  std::string message;
};

template <class T>
using ReadResult = Result<T, ReadFailure>;

// Stretch k of a sequence: `width` values from `first` (0-based), which go
// to a destination from `to_start`.
struct Stretch {
  std::size_t first = 0;
  std::size_t to_start = 0;
  std::size_t width = 0;
};

// Where copied values go: `length` ints (`integers`) or doubles at `data`.
// A missing value is `missing_integer` among ints and `missing_double` among
// doubles; each becomes the other when values convert.
struct Destination {
  void* data = nullptr;
  bool integers = false;
  std::size_t length = 0;
  int missing_integer = std::numeric_limits<int>::min();
  double missing_double = std::numeric_limits<double>::quiet_NaN();
};

// Copies what `from` holds of each stretch into `to`: `from` holds the
// `count` values of the sequence from `held_first`, ints when
// `from_integers`, doubles otherwise. Integers and doubles convert (a
// missing value stays missing, NaN becomes the missing integer; a double
// that is no whole number, or fits no int other than the missing one,
// cannot go into integers, and the failure names its 1-based entry).
ReadResult<bool> gather_into(const void* from, bool from_integers, std::size_t held_first,
                             std::size_t count, const Destination& to,
                             std::span<const Stretch> stretches);

// Values from `start` to `end` of the sequence, read as one, and the
// stretches (in file order) that lie in them.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<Stretch> stretches;
};

// Stretches in file order grouped into spans: a span grows while the next
// stretch starts within `gap` of its end. Empty stretches are left out.
std::vector<Span> spans_of(std::vector<Stretch> stretches, std::size_t gap);

// The stretches of a span (in file order) that reach into pieces read one
// after another, in file order: each piece looks only at the stretches it
// may hold, not at all of the span's.
class Overlapping {
 public:
  explicit Overlapping(const std::vector<Stretch>& stretches);

  // The stretches that may overlap [from, until); `from` never decreases
  // from one call to the next.
  std::span<const Stretch> within(std::size_t from, std::size_t until);

 private:
  const std::vector<Stretch>& stretches_;
  std::vector<std::size_t> reach_;
  std::size_t low_ = 0;
};

}  // namespace pairsieve::reader
