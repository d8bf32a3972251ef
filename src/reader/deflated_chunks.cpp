// Inflating a deflated chunk, with libdeflate or zlib.
#include "deflated_chunks.hpp"

#ifdef PAIRSIEVE_ZLIB
#include <zlib.h>
#ifdef PAIRSIEVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace pairsieve::reader {

std::size_t largest_deflated(std::size_t bytes) { return compressBound(static_cast<uLong>(bytes)); }

// libdeflate, where the build found it, inflates a whole buffer about twice
// as fast as zlib; each call has its own decompressor, since chunks are
// inflated on several threads.
bool inflate_chunk(const std::vector<unsigned char>& stored, unsigned char* out, std::size_t bytes) {
#ifdef PAIRSIEVE_LIBDEFLATE
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
      if (d != nullptr) libdeflate_free_decompressor(d);
    }
  } decompressor;
  std::size_t size = 0;
  return decompressor.d != nullptr &&
         libdeflate_zlib_decompress(decompressor.d, stored.data(), stored.size(), out, bytes, &size) ==
             LIBDEFLATE_SUCCESS &&
         size == bytes;
#else
  uLongf size = static_cast<uLongf>(bytes);
  return uncompress(out, &size, stored.data(), static_cast<uLong>(stored.size())) == Z_OK && size == bytes;
#endif
}

}  // namespace pairsieve::reader

#endif
