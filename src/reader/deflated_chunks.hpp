// Chunks of values compressed by deflate, their bytes shuffled into planes
// first or not, undone into the values they hold. Nothing here reads a
// file: the chunks come as they are stored, and each is undone on its own,
// so that several threads may undo chunks at once.
//
// Built where ../../configure finds zlib (-DPAIRSIEVE_ZLIB); libdeflate, where
// found too (-DPAIRSIEVE_LIBDEFLATE), inflates instead of zlib.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace pairsieve::reader {

// How the chunks of a dataset are stored: compressed by deflate, their
// bytes first shuffled into planes (byte 0 of every value, then byte 1,
// ...) or not.
struct ChunkFilters {
  bool shuffle = false;
};

// One chunk as stored, and which of its filters were skipped (a bit per
// filter, in pipeline order).
struct StoredChunk {
  std::vector<unsigned char> bytes;
  unsigned skipped = 0;
};

// The most bytes that deflate makes of `bytes` bytes: a stored chunk any
// larger is damaged.
std::size_t largest_deflated(std::size_t bytes);

// Inflates a chunk's zlib stream into exactly `bytes` bytes at `out`; false
// when it is damaged or of another size.
bool inflate_chunk(const std::vector<unsigned char>& stored, unsigned char* out, std::size_t bytes);

// Inflates `stored` (a whole chunk of `chunk` values of S) into `inflated`
// (room for the chunk), undoes the shuffle, and writes the values from
// `from` to `to` (positions within the chunk) at `out`, as T. False when
// the chunk is not what its dataset says.
template <class S, class T>
bool unpack_chunk(const StoredChunk& stored, ChunkFilters filters, std::size_t chunk, std::size_t from,
                  std::size_t to, T* out, unsigned char* inflated) {
  const std::size_t bytes = chunk * sizeof(S);
  const bool shuffled = filters.shuffle && (stored.skipped & 1u) == 0;
  const unsigned deflate_bit = filters.shuffle ? 2u : 1u;
  const unsigned char* plain = stored.bytes.data();
  if ((stored.skipped & deflate_bit) == 0) {
    if (!inflate_chunk(stored.bytes, inflated, bytes)) return false;
    plain = inflated;
  } else if (stored.bytes.size() != bytes) {
    return false;
  }
  if (!shuffled && std::is_same_v<S, T>) {
    std::memcpy(out, plain + from * sizeof(S), (to - from) * sizeof(S));
    return true;
  }
  if (!shuffled) {
    for (std::size_t i = from; i < to; ++i) {
      S value;
      std::memcpy(&value, plain + i * sizeof(S), sizeof(S));
      out[i - from] = static_cast<T>(value);
    }
    return true;
  }
  // Byte b of value i is at plain[b * chunk + i]; the bytes go back in
  // their order in memory.
  if constexpr (std::is_same_v<S, T>) {
    auto* bytes_out = reinterpret_cast<unsigned char*>(out);
    for (std::size_t b = 0; b < sizeof(S); ++b) {
      const unsigned char* plane = plain + b * chunk;
      for (std::size_t i = from; i < to; ++i) bytes_out[(i - from) * sizeof(S) + b] = plane[i];
    }
  } else {
    for (std::size_t i = from; i < to; ++i) {
      unsigned char value_bytes[sizeof(S)];
      for (std::size_t b = 0; b < sizeof(S); ++b) value_bytes[b] = plain[b * chunk + i];
      S value;
      std::memcpy(&value, value_bytes, sizeof(S));
      out[i - from] = static_cast<T>(value);
    }
  }
  return true;
}

}  // namespace pairsieve::reader
