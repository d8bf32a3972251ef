// Reading stretches of a one-dimensional dataset of an HDF5 file, and how
// such a dataset is stored, with the HDF5 library itself.
//
// The stretches are read span by span, in pieces of whole chunks of the
// file, into one scratch vector, and copied out converted. Chunks that
// deflate compressed (shuffled first or not), of values stored as this
// machine holds them, are read as stored instead and inflated on the
// caller's workers (see deflated_chunks.hpp).
//
// Built where ../../configure finds HDF5 (-DPAIRSIEVE_HDF5); a build without
// it defines none of the functions below. Every call to HDF5 is made on the
// calling thread: the library may be shared with other code of the process
// and is not safe across threads. Workers only inflate and copy.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stretches.hpp"

namespace pairsieve::reader {

// How a read is split: stretches within `gap` values of each other are read
// as one span, in pieces of about `piece` values (whole chunks of the file);
// deflated chunks are inflated about `batch` values at a time.
struct ReadLimits {
  std::size_t gap = 0;
  std::size_t piece = 1;
  std::size_t batch = 1;
};

// Scratch space a read borrows for a batch of chunks, given back when the
// last copy goes; a null pointer when memory ran out.
using Scratch = std::shared_ptr<void>;

// What a read borrows from the program that runs it.
struct ReadServices {
  // Called on the calling thread before each piece or batch is read. It may
  // throw to end the read (the read lets go of everything it holds).
  std::function<void()> between_pieces = [] {};
  // Runs body(begin, end) over pieces covering [0, n) on the program's
  // workers; returns why they could not run, if they could not. Left empty,
  // HDF5 reads and inflates every chunk itself on the calling thread.
  std::function<std::optional<std::string>(std::size_t n,
                                           const std::function<void(std::size_t, std::size_t)>& body)>
      in_parallel;
  // `bytes` of scratch space.
  std::function<Scratch(std::size_t bytes)> scratch = [](std::size_t bytes) {
    return Scratch(std::malloc(bytes), std::free);
  };
};

// Reads the one-dimensional dataset `dataset` of the HDF5 file `path` into
// `to`: stretch k is `width` values from 0-based position `first`, and goes
// to `to` from `to_start` (each must end within `to`). Integers of up to 32
// bits are read as ints, anything else as doubles, and convert to `to`'s
// kind as gather_into() converts them. Fails, in the file's words, when the
// file or dataset cannot be opened, the dataset is not one-dimensional
// numbers, a stretch runs past its end, its values are stored outside the
// file in something other than a regular file, or HDF5 cannot read it.
ReadResult<bool> read_stretches(const std::string& path, const std::string& dataset,
                                const std::vector<Stretch>& stretches, const Destination& to,
                                const ReadLimits& limits, const ReadServices& services);

// How a dataset is stored, for the checks made before a read.
struct DatasetStorage {
  // The first file of its external storage that is not a regular file, or
  // "" when there is none.
  std::string external;
  // How many files its external storage has.
  int external_files = 0;
  bool chunked = false;
  // The chunks its extent needs (0 unless chunked and one-dimensional), and
  // those written (nothing where HDF5 cannot say).
  double needed = 0;
  std::optional<double> written = 0.0;
  // The bytes it stores.
  double bytes = 0;
};

// How the dataset `dataset` of the HDF5 file `path` is stored; fails when
// either cannot be opened or HDF5 cannot say.
ReadResult<DatasetStorage> dataset_storage(const std::string& path, const std::string& dataset);

}  // namespace pairsieve::reader
