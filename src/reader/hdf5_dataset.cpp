// A one-dimensional dataset of an HDF5 file: its stretches read, and how it
// is stored.
#include "hdf5_dataset.hpp"

#ifdef PAIRSIEVE_HDF5
#include <hdf5.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#ifdef PAIRSIEVE_ZLIB
#include "deflated_chunks.hpp"
#endif

namespace pairsieve::reader {

namespace {

// Closes an HDF5 identifier when it goes.
class Handle {
 public:
  using Close = herr_t (*)(hid_t);
  Handle(hid_t id, Close close) : id_(id), close_(close) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  void swap(Handle& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(close_, other.close_);
  }

 private:
  hid_t id_;
  Close close_;
};

// HDF5 prints every error it meets unless told not to. Quiet while a read
// runs (its errors become ours), then as the process had it: rhdf5 may share
// the library.
class QuietErrors {
 public:
  QuietErrors() : known_(H5Eget_auto2(H5E_DEFAULT, &print_, &data_) >= 0) {
    if (known_) H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  ~QuietErrors() {
    if (known_) H5Eset_auto2(H5E_DEFAULT, print_, data_);
  }

 private:
  H5E_auto2_t print_ = nullptr;
  void* data_ = nullptr;
  // Whether the printing in place could be read (and so put back); if not,
  // it is left alone.
  bool known_;
};

// The first (outermost) description on HDF5's error stack, then the stack
// cleared.
std::string hdf5_reason() {
  std::string reason;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned n, const H5E_error2_t* e, void* out) -> herr_t {
        auto* text = static_cast<std::string*>(out);
        if (n == 0 && e->desc != nullptr) *text = e->desc;
        return 0;
      },
      &reason);
  H5Eclear2(H5E_DEFAULT);
  return reason;
}

ReadFailure hdf5_failure(const std::string& what) {
  const std::string reason = hdf5_reason();
  return ReadFailure{reason.empty() ? what : what + " (HDF5: " + reason + ")"};
}

// The first file holding values of `dataset` (HDF5 external storage) that
// is not a regular file, as HDF5 would look for it (after the dataset's
// prefix for external files, "${ORIGIN}" being the folder of `path`); empty
// when there is none. Opening a pipe or a device may block for ever, and
// none holds a dataset's values.
std::string irregular_external_file(hid_t dataset, hid_t layout, const std::string& path) {
  const int n = H5Pget_external_count(layout);
  if (n <= 0) return "";
  std::string prefix;
  Handle access(H5Dget_access_plist(dataset), H5Pclose);
  if (access.ok()) {
    const ssize_t size = H5Pget_efile_prefix(access.get(), nullptr, 0);
    if (size > 0) {
      std::vector<char> text(static_cast<std::size_t>(size) + 1, '\0');
      if (H5Pget_efile_prefix(access.get(), text.data(), text.size()) >= 0) prefix = text.data();
    }
  }
  const std::string origin = "${ORIGIN}";
  if (prefix.compare(0, origin.size(), origin) == 0) {
    const std::size_t slash = path.find_last_of('/');
    prefix = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + prefix.substr(origin.size());
  }
  for (int i = 0; i < n; ++i) {
    char name[4096] = {0};
    off_t offset = 0;
    hsize_t bytes = 0;
    // One byte short of the array, so that a name of its length or longer
    // (copied without its terminator) still ends within it.
    if (H5Pget_external(layout, static_cast<unsigned>(i), sizeof name - 1, name, &offset, &bytes) < 0) {
      H5Eclear2(H5E_DEFAULT);
      return "(unknown)";
    }
    const std::string file = (name[0] == '/' || prefix.empty()) ? std::string(name) : prefix + "/" + name;
    struct stat status;
    if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return name;
  }
  return "";
}

// Reads each span in pieces ending on multiples of `piece` (chunk boundaries
// when the dataset is chunked and its chunks are no larger than a piece, so
// that no chunk is inflated twice) into `scratch`, and copies what each piece
// holds of the stretches into `to`, calling `between_pieces` before each.
template <class T>
ReadResult<bool> read_spans(hid_t dataset, hid_t memory_type, const std::vector<Span>& spans,
                            std::size_t piece, const Destination& to, const std::string& name,
                            const std::function<void()>& between_pieces) {
  std::size_t longest = 0;
  for (const Span& s : spans) longest = std::max(longest, s.end - s.start);
  const hsize_t size = std::min(piece, longest);
  std::vector<T> scratch(size);
  Handle file_space(H5Dget_space(dataset), H5Sclose);
  Handle memory_space(H5Screate_simple(1, &size, nullptr), H5Sclose);
  if (!file_space.ok() || !memory_space.ok()) return hdf5_failure("could not select the stretches of `" + name + "`");
  constexpr bool integers = std::is_same_v<T, int>;
  for (const Span& s : spans) {
    Overlapping overlapping(s.stretches);
    std::size_t at = s.start;
    while (at < s.end) {
      between_pieces();
      const hsize_t start = at;
      const hsize_t count = std::min((at / piece + 1) * piece, s.end) - at;
      const hsize_t zero = 0;
      if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
          H5Sselect_hyperslab(memory_space.get(), H5S_SELECT_SET, &zero, nullptr, &count, nullptr) < 0) {
        return hdf5_failure("could not select the stretches of `" + name + "`");
      }
      if (H5Dread(dataset, memory_type, memory_space.get(), file_space.get(), H5P_DEFAULT, scratch.data()) < 0) {
        return hdf5_failure("could not read `" + name + "`");
      }
      auto copied = gather_into(scratch.data(), integers, at, count, to, overlapping.within(at, at + count));
      if (!copied) return copied.error();
      at += count;
    }
  }
  return true;
}

#ifdef PAIRSIEVE_ZLIB

// The filters of a chunked dataset when they are deflate alone, or shuffle
// then deflate (how rhdf5, h5py and Cell Ranger write), with every chunk
// filtered; nothing otherwise.
std::optional<ChunkFilters> undoable_filters(hid_t layout) {
  // Edge chunks may be stored unfiltered without saying so in their mask.
  unsigned options = 0;
  if (H5Pget_chunk_opts(layout, &options) < 0 || (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  const int n = H5Pget_nfilters(layout);
  if (n < 1 || n > 2) return std::nullopt;
  ChunkFilters filters;
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0;
    unsigned values[8];
    std::size_t n_values = 8;
    char name[64];
    unsigned config = 0;
    const H5Z_filter_t id = H5Pget_filter2(layout, static_cast<unsigned>(i), &flags, &n_values, values,
                                           sizeof name, name, &config);
    if (id == H5Z_FILTER_SHUFFLE && i == 0 && n == 2) {
      filters.shuffle = true;
    } else if (id != H5Z_FILTER_DEFLATE || i != n - 1) {
      return std::nullopt;
    }
  }
  return filters;
}

// Reads each span's chunks as they are stored (HDF5's direct chunk read, on
// the calling thread) a batch at a time, inflates the batch's chunks on the
// services' workers into scratch space, and copies what the batch holds of
// the stretches into `to`. A batch is the chunks of about `batch_values`
// values (one at least); its scratch space is the services', which may hand
// the same pages to the next read. False when HDF5 cannot say how large a
// chunk is stored, or says a size no deflated chunk has (a chunk never
// written, whose values are the fill value, or a damaged index): HDF5 then
// reads the dataset itself, and reports what it cannot read.
template <class S, class T>
ReadResult<bool> read_spans_by_chunk(hid_t dataset, ChunkFilters filters, std::size_t chunk,
                                     std::size_t batch_values, const std::vector<Span>& spans,
                                     const Destination& to, const std::string& name,
                                     const ReadServices& services) {
  const std::size_t chunk_bytes = chunk * sizeof(S);
  // However small the chunks, a batch holds enough of them that starting
  // the workers costs little beside inflating it; never more than the
  // longest span reaches, so that space is taken only for chunks read.
  std::size_t longest = 0;
  for (const Span& s : spans) longest = std::max(longest, (s.end - 1) / chunk - s.start / chunk + 1);
  const std::size_t batch = std::min(longest, std::max<std::size_t>(1, batch_values / chunk));
  // The values of a batch (as T), then each of its chunks inflated.
  const std::size_t bytes = batch * chunk * (sizeof(T) + sizeof(S));
  const Scratch space = services.scratch(bytes);
  if (space == nullptr) {
    return ReadFailure{"cannot allocate " + std::to_string(bytes) + " bytes to read `" + name + "`"};
  }
  T* scratch = static_cast<T*>(space.get());
  unsigned char* inflated = static_cast<unsigned char*>(space.get()) + batch * chunk * sizeof(T);
  std::vector<StoredChunk> stored(batch);
  constexpr bool integers = std::is_same_v<T, int>;
  for (const Span& s : spans) {
    Overlapping overlapping(s.stretches);
    for (std::size_t first_chunk = s.start / chunk; first_chunk * chunk < s.end; first_chunk += batch) {
      // The batch holds the span's values from `held` to `held_end`.
      const std::size_t held = std::max(s.start, first_chunk * chunk);
      const std::size_t held_end = std::min(s.end, (first_chunk + batch) * chunk);
      const std::size_t n_chunks = (held_end - 1) / chunk - first_chunk + 1;
      services.between_pieces();
      for (std::size_t k = 0; k < n_chunks; ++k) {
        const hsize_t offset = (first_chunk + k) * chunk;
        hsize_t size = 0;
        // A size no deflated chunk can have means a damaged index: HDF5
        // then reads, and says what it cannot.
        if (H5Dget_chunk_storage_size(dataset, &offset, &size) < 0 || size == 0 ||
            size > largest_deflated(chunk_bytes)) {
          H5Eclear2(H5E_DEFAULT);
          return false;
        }
        stored[k].bytes.resize(size);
        uint32_t skipped = 0;
        if (H5Dread_chunk(dataset, H5P_DEFAULT, &offset, &skipped, stored[k].bytes.data()) < 0) {
          return hdf5_failure("could not read a chunk of `" + name + "`");
        }
        stored[k].skipped = skipped;
      }
      std::vector<char> ok(n_chunks, 0);
      const std::optional<std::string> not_run =
          services.in_parallel(n_chunks, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
              const std::size_t chunk_start = (first_chunk + k) * chunk;
              const std::size_t from = std::max(held, chunk_start);
              const std::size_t until = std::min(held_end, chunk_start + chunk);
              ok[k] = unpack_chunk<S>(stored[k], filters, chunk, from - chunk_start, until - chunk_start,
                                      scratch + (from - held), inflated + k * chunk_bytes);
            }
          });
      if (not_run) return ReadFailure{*not_run};
      if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
        return ReadFailure{"a chunk of `" + name + "` could not be inflated to its size"};
      }
      auto copied = gather_into(scratch, integers, held, held_end - held, to, overlapping.within(held, held_end));
      if (!copied) return copied.error();
    }
  }
  return true;
}

#endif

}  // namespace

ReadResult<bool> read_stretches(const std::string& path, const std::string& dataset,
                                const std::vector<Stretch>& stretches, const Destination& to,
                                const ReadLimits& limits, const ReadServices& services) {
  const QuietErrors quiet;
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.ok()) return hdf5_failure("could not open `" + path + "`");
  Handle data(H5Dopen2(file.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
  if (!data.ok()) return hdf5_failure("could not open `" + dataset + "` in `" + path + "`");
  Handle space(H5Dget_space(data.get()), H5Sclose);
  hsize_t length = 0;
  if (!space.ok() || H5Sget_simple_extent_ndims(space.get()) != 1 ||
      H5Sget_simple_extent_dims(space.get(), &length, nullptr) < 0) {
    return ReadFailure{"`" + dataset + "` is not a dataset of one dimension"};
  }
  for (const Stretch& s : stretches) {
    if (s.first + s.width > length) return ReadFailure{"a stretch runs past the end of `" + dataset + "`"};
  }
  Handle layout(H5Dget_create_plist(data.get()), H5Pclose);
  if (!layout.ok()) return hdf5_failure("could not read how `" + dataset + "` is stored");
  // Values stored in other files are read only from regular files: a pipe
  // or a device could block HDF5's opening of it for ever, out of reach of
  // any interrupt.
  const std::string external = irregular_external_file(data.get(), layout.get(), path);
  if (!external.empty()) {
    return ReadFailure{"`" + dataset + "` is stored outside the file, in `" + external +
                       "`, which is not a regular file"};
  }

  // Integers of up to 32 bits are read as integers, anything else as
  // doubles (which then go into integers only when they are whole), as
  // rhdf5 reads them.
  Handle type(H5Dget_type(data.get()), H5Tclose);
  if (!type.ok()) return hdf5_failure("could not read the type of `" + dataset + "`");
  const H5T_class_t type_class = H5Tget_class(type.get());
  if (type_class != H5T_INTEGER && type_class != H5T_FLOAT) {
    return ReadFailure{"`" + dataset + "` holds neither integers nor numbers"};
  }
  const std::size_t type_size = H5Tget_size(type.get());
  const bool read_integers = type_class == H5T_INTEGER &&
                             (type_size < 4 || (type_size == 4 && H5Tget_sign(type.get()) == H5T_SGN_2));

  // Whole chunks at a time, about `piece` values. A chunk larger than that
  // is kept whole in HDF5's chunk cache while pieces of it are read, so that
  // it is inflated once and a read of it still calls `between_pieces`
  // between pieces.
  std::size_t read_piece = limits.piece;
  hsize_t chunk = 0;
  if (H5Pget_layout(layout.get()) == H5D_CHUNKED) {
    if (H5Pget_chunk(layout.get(), 1, &chunk) == 1 && chunk > 0) {
      if (chunk <= limits.piece) {
        read_piece = chunk * (limits.piece / chunk);
      } else {
        Handle access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
        const std::size_t chunk_bytes = chunk * type_size;
        if (!access.ok() || H5Pset_chunk_cache(access.get(), 521, chunk_bytes + chunk_bytes / 8, 1.0) < 0) {
          return hdf5_failure("could not prepare the read of `" + dataset + "`");
        }
        // HDF5 shares one dataset among its open identifiers, and takes the
        // cache's size from the first open: the dataset is closed first.
        {
          Handle open(-1, H5Dclose);
          data.swap(open);
        }
        Handle cached(H5Dopen2(file.get(), dataset.c_str(), access.get()), H5Dclose);
        if (!cached.ok()) return hdf5_failure("could not open `" + dataset + "` in `" + path + "`");
        data.swap(cached);
      }
    } else {
      chunk = 0;
    }
  }

  const std::vector<Span> spans = spans_of(stretches, limits.gap);
  if (spans.empty()) return true;
#ifdef PAIRSIEVE_ZLIB
  // Chunks of up to 2^21 values compressed by deflate, of values stored as
  // this machine holds them (32-bit integers, doubles, or 64-bit integers,
  // read as doubles), are inflated on the services' workers; anything else
  // is HDF5's to read.
  if (chunk > 0 && services.in_parallel && chunk <= (std::size_t{1} << 21)) {
    const std::optional<ChunkFilters> filters = undoable_filters(layout.get());
    ReadResult<bool> read = false;
    const auto stored_as = [&](hid_t native) { return H5Tequal(type.get(), native) > 0; };
    if (filters && read_integers && stored_as(H5T_NATIVE_INT)) {
      read = read_spans_by_chunk<int, int>(data.get(), *filters, chunk, limits.batch, spans, to, dataset,
                                           services);
    } else if (filters && !read_integers && stored_as(H5T_NATIVE_DOUBLE)) {
      read = read_spans_by_chunk<double, double>(data.get(), *filters, chunk, limits.batch, spans, to,
                                                 dataset, services);
    } else if (filters && !read_integers && stored_as(H5T_NATIVE_LLONG)) {
      read = read_spans_by_chunk<long long, double>(data.get(), *filters, chunk, limits.batch, spans, to,
                                                    dataset, services);
    }
    if (!read) return read.error();
    if (read.value()) return true;
  }
#endif
  return read_integers ? read_spans<int>(data.get(), H5T_NATIVE_INT, spans, read_piece, to, dataset,
                                         services.between_pieces)
                       : read_spans<double>(data.get(), H5T_NATIVE_DOUBLE, spans, read_piece, to, dataset,
                                            services.between_pieces);
}


ReadResult<DatasetStorage> dataset_storage(const std::string& path, const std::string& dataset) {
  const QuietErrors quiet;
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.ok()) return hdf5_failure("could not open `" + path + "`");
  Handle data(H5Dopen2(file.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
  if (!data.ok()) return hdf5_failure("could not open `" + dataset + "` in `" + path + "`");
  Handle layout(H5Dget_create_plist(data.get()), H5Pclose);
  Handle space(H5Dget_space(data.get()), H5Sclose);
  if (!layout.ok() || !space.ok()) return hdf5_failure("could not read how `" + dataset + "` is stored");
  DatasetStorage storage;
  storage.external = irregular_external_file(data.get(), layout.get(), path);
  storage.chunked = H5Pget_layout(layout.get()) == H5D_CHUNKED;
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (storage.chunked && rank == 1) {
    hsize_t length = 0;
    hsize_t chunk = 0;
    if (H5Sget_simple_extent_dims(space.get(), &length, nullptr) == 1 &&
        H5Pget_chunk(layout.get(), 1, &chunk) == 1 && chunk > 0) {
      storage.needed = static_cast<double>((length + chunk - 1) / chunk);
#if H5_VERSION_GE(1, 10, 5)
      // Chunks never written are not stored: HDF5 reads them as the fill
      // value.
      hsize_t n = 0;
      if (H5Dget_num_chunks(data.get(), space.get(), &n) < 0) {
        storage.written.reset();
      } else {
        storage.written = static_cast<double>(n);
      }
      H5Eclear2(H5E_DEFAULT);
#else
      storage.written.reset();
#endif
    }
  }
  storage.bytes = static_cast<double>(H5Dget_storage_size(data.get()));
  H5Eclear2(H5E_DEFAULT);
  storage.external_files = std::max(0, H5Pget_external_count(layout.get()));
  return storage;
}

}  // namespace pairsieve::reader

#endif
