// The routines that read a sample's stretches of a file in 10x Genomics'
// layout with the HDF5 library itself (../reader/hdf5_dataset.hpp), straight
// into its count buffers.
//
// Through rhdf5, every read of integers made R look for NA over the whole
// vector read into (unless the file carries rhdf5's own mark that it holds
// none, which Cell Ranger's files do not), and each read went through R.
// Here one call reads a dataset's stretches of a sample straight into its
// count buffer.
//
// The HDF5 library is found by ../../configure; a build without it reads
// such files through rhdf5 (R/samples.R asks rs_reads_hdf5()). Only R's
// main thread calls HDF5 here: rhdf5 may share the same library, whose
// state is not safe across threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.hpp"

namespace pairsieve::rlib {

// Whether this build reads HDF5 files itself.
BodyResult rs_reads_hdf5();

// Reads the 1-dimensional dataset `dataset` of the HDF5 file `path` into the
// count buffer `to`: stretch k is `width[k]` values from 0-based position
// `first[k]`, and goes to `to` from `to_start[k]`. Integers and numbers
// convert to the buffer's type as rs_gather_stretches() converts them.
// With `limits` = (gap, piece, batch), stretches within `gap` values of
// each other are read as one span, in pieces of about `piece` values, whole
// chunks of the file. Chunks that deflate compressed (shuffled first or
// not), of values stored as this machine holds them, are read as stored
// and inflated (by libdeflate, or zlib) on `threads` workers, the chunks
// of about `batch` values at a time (builds with zlib); others are read by
// HDF5 itself.
BodyResult rs_read_stretches(const std::string& path, const std::string& dataset,
                             const std::vector<double>& first, const std::vector<double>& width,
                             const std::vector<double>& to_start, SEXP to,
                             const std::vector<double>& limits, std::int32_t threads);

// How the one-dimensional dataset `dataset` of the HDF5 file `path` is
// stored, for the checks made before a read: a list of `external` (the
// first file of its external storage that is not a regular file, or ""),
// `external_files` (how many files that storage has), `chunked`, the chunks its extent `needed`, the chunks `written` (NA where
// HDF5 cannot say) and the `bytes` it stores.
BodyResult rs_hdf5_storage(const std::string& path, const std::string& dataset);

}  // namespace pairsieve::rlib
