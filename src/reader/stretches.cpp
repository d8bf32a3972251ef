// Stretches grouped into spans, and copied into a destination.
#include "stretches.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace pairsieve::reader {

namespace {

// Copies n values; `at` is the 0-based position of from[0] in its sequence,
// for the message about a value that cannot be copied.
template <class From, class To>
ReadResult<bool> copy_stretch(const From* from, To* to, std::size_t n, std::size_t at,
                              const Destination& marks) {
  // Values of the same kind go over as they are, with neither missing mark looked at.
  if constexpr (std::is_same_v<From, To>) {
    std::copy(from, from + n, to);
  } else if constexpr (std::is_same_v<From, int>) {
    for (std::size_t k = 0; k < n; ++k) to[k] = from[k] == marks.missing_integer ? marks.missing_double : from[k];
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      // The order of the tests matters: NaN differs from its own truncation, so it would be
      // refused if it were not caught first, and the range is checked before the cast because
      // casting an out-of-range double to int is undefined. A whole number equal to the missing
      // integer is refused too, since it would turn into a missing value.
      const double v = from[k];
      if (std::isnan(v)) {
        to[k] = marks.missing_integer;
      } else if (v != std::trunc(v) || v < std::numeric_limits<int>::min() ||
                 v > std::numeric_limits<int>::max() || static_cast<int>(v) == marks.missing_integer) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.17g", v);
        return ReadFailure{"its value at entry " + std::to_string(at + k + 1) + " (" + shown +
                           ") is not a whole number that fits an integer"};
      } else {
        to[k] = static_cast<int>(v);
      }
    }
  }
  return true;
}

}  // namespace

ReadResult<bool> gather_into(const void* from, bool from_integers, std::size_t held_first,
                             std::size_t count, const Destination& to,
                             std::span<const Stretch> stretches) {
  const std::size_t held_end = held_first + count;
  for (const Stretch& s : stretches) {
    // Clips the stretch to what is held. With 50 values held from 100, a stretch of 30 from 90
    // going to 7 gives first 100, end 120, so 20 values from index 0 of `from` go to 17, after the
    // 10 an earlier piece holds.
    const std::size_t first = std::max(s.first, held_first);
    const std::size_t end = std::min(s.first + s.width, held_end);
    if (first >= end) continue;
    const std::size_t n = end - first;
    const std::size_t from_at = first - held_first;
    const std::size_t to_at = s.to_start + (first - s.first);
    ReadResult<bool> copied = true;
    if (from_integers && to.integers) {
      copied = copy_stretch(static_cast<const int*>(from) + from_at, static_cast<int*>(to.data) + to_at, n, first, to);
    } else if (from_integers) {
      copied = copy_stretch(static_cast<const int*>(from) + from_at, static_cast<double*>(to.data) + to_at, n, first, to);
    } else if (to.integers) {
      copied = copy_stretch(static_cast<const double*>(from) + from_at, static_cast<int*>(to.data) + to_at, n, first, to);
    } else {
      copied = copy_stretch(static_cast<const double*>(from) + from_at, static_cast<double*>(to.data) + to_at, n, first, to);
    }
    // Values copied before the failure stay in the destination.
    if (!copied) return copied.error();
  }
  return true;
}

std::vector<Span> spans_of(std::vector<Stretch> stretches, std::size_t gap) {
  std::erase_if(stretches, [](const Stretch& s) { return s.width == 0; });
  std::stable_sort(stretches.begin(), stretches.end(),
                   [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
  std::vector<Span> spans;
  for (const Stretch& s : stretches) {
    // With a gap of 5, stretches [0, 10), [15, 20) and [26, 30) make two spans: 15 is within 10 +
    // 5, but 26 is past 20 + 5.
    if (spans.empty() || s.first > spans.back().end + gap) spans.push_back({s.first, s.first, {}});
    // A stretch nested in an earlier one must not pull the end back.
    spans.back().end = std::max(spans.back().end, s.first + s.width);
    spans.back().stretches.push_back(s);
  }
  return spans;
}

Overlapping::Overlapping(const std::vector<Stretch>& stretches) : stretches_(stretches) {
  reach_.reserve(stretches.size());
  std::size_t end = 0;
  // A running maximum, so it never decreases even where a long stretch covers later short ones,
  // and `low_` can stop at the first entry past `from`.
  for (const Stretch& s : stretches) reach_.push_back(end = std::max(end, s.first + s.width));
}

std::span<const Stretch> Overlapping::within(std::size_t from, std::size_t until) {
  // Every stretch before `low_` ends at or before `from`.
  while (low_ < stretches_.size() && reach_[low_] <= from) ++low_;
  // Stretches [0, 10) and [2, 4) both have reach 10, so within(5, 12) returns both; gather_into()
  // skips the second, which its clipping leaves empty.
  std::size_t high = low_;
  while (high < stretches_.size() && stretches_[high].first < until) ++high;
  return std::span<const Stretch>(stretches_).subspan(low_, high - low_);
}

}  // namespace pairsieve::reader
