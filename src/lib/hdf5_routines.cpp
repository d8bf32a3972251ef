// The routines that read HDF5 files: their arguments converted and checked,
// the read handed to ../reader/, its failures raised as R errors.
#include "hdf5_routines.hpp"

#include <cstddef>

#include "count_buffers.hpp"

#ifdef PAIRSIEVE_HDF5
#include <chrono>
#include <functional>
#include <optional>

#include "pairsieve_core/pool.hpp"
#include "reader/hdf5_dataset.hpp"
#include "worker_pool.hpp"
#endif

namespace pairsieve::rlib {

#ifdef PAIRSIEVE_HDF5

namespace {

// Looks for a user interrupt (see interrupt_poll()) before the first piece
// of a read and then at most every interrupt_poll_interval, so that Ctrl-C
// is heard between two pieces however long the whole read. Throws as the
// poll does; Interrupted for the tests' simulated interrupt.
class PiecePoll {
 public:
  void operator()() {
    const auto now = std::chrono::steady_clock::now();
    if (polled_ && now - last_ < interrupt_poll_interval) return;
    polled_ = true;
    last_ = now;
    if (poll_()) throw Interrupted{};
  }

 private:
  std::function<bool()> poll_ = interrupt_poll();
  std::chrono::steady_clock::time_point last_;
  bool polled_ = false;
};

// What a read borrows from the package: polls between its pieces, `threads`
// workers of a pool that R's main thread watches (none: HDF5 inflates), and
// scratch space from the count buffers' pool, so the next sample reuses its
// pages.
reader::ReadServices read_services(std::uint64_t threads) {
  reader::ReadServices services;
  services.between_pieces = PiecePoll{};
  if (threads > 0) {
    services.in_parallel = [threads](std::size_t n, const std::function<void(std::size_t, std::size_t)>& body)
        -> std::optional<std::string> {
      auto done = run_in_worker_pool(threads, [&]() -> Result<bool> {
        parallel_for(n, body);
        return true;
      });
      if (!done) return done.error().display();
      return std::nullopt;
    };
  }
  services.scratch = [](std::size_t bytes) {
    auto block = std::make_shared<const ScratchBlock>(bytes);
    return reader::Scratch(block, block->data());
  };
  return services;
}

}  // namespace

BodyResult rs_reads_hdf5() {
  return RObject(r_call([] { return Rf_ScalarLogical(TRUE); }));
}

BodyResult rs_read_stretches(const std::string& path, const std::string& dataset,
                             const std::vector<double>& first, const std::vector<double>& width,
                             const std::vector<double>& to_start, SEXP to, const std::vector<double>& limits,
                             std::int32_t threads) {
  auto workers = check_non_negative(threads, "threads");
  if (!workers) return workers.error();
  if (limits.size() != 3 || !(limits[0] >= 0) || !(limits[1] >= 1) || !(limits[2] >= 1)) {
    return Failure("`limits` must hold a gap of at least 0, a piece and a batch of at least 1");
  }
  // Beyond 2^53 values nothing is smaller: Inf means no limit.
  const auto values = [](double v) { return v > 9.0e15 ? std::size_t{1} << 53 : static_cast<std::size_t>(v); };
  const reader::ReadLimits split{values(limits[0]), values(limits[1]), values(limits[2])};
  auto target = writable_buffer(to);
  if (!target) return target.error();
  auto stretches = stretches_of(first, to_start, width, target.value().length);
  if (!stretches) return stretches.error();
  auto read = reader::read_stretches(path, dataset, stretches.value(), target.value(), split,
                                     read_services(workers.value()));
  if (!read) return Failure(read.error().message);
  return RObject();
}

BodyResult rs_hdf5_storage(const std::string& path, const std::string& dataset) {
  auto storage = reader::dataset_storage(path, dataset);
  if (!storage) return Failure(storage.error().message);
  const reader::DatasetStorage& s = storage.value();
  const double written = s.written ? *s.written : NA_REAL;
  const char* names[] = {"external", "external_files", "chunked", "needed", "written", "bytes", ""};
  return RObject(r_call([&] {
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_mkString(s.external.c_str()));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(s.external_files));
    SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(s.chunked ? TRUE : FALSE));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(s.needed));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(written));
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(s.bytes));
    UNPROTECT(1);
    return out;
  }));
}

#else

BodyResult rs_reads_hdf5() {
  return RObject(r_call([] { return Rf_ScalarLogical(FALSE); }));
}

BodyResult rs_read_stretches(const std::string&, const std::string&, const std::vector<double>&,
                             const std::vector<double>&, const std::vector<double>&, SEXP,
                             const std::vector<double>&, std::int32_t) {
  return Failure("this build of pairsieve reads no HDF5 file itself (HDF5 was not found when it was built)");
}

BodyResult rs_hdf5_storage(const std::string&, const std::string&) {
  return Failure("this build of pairsieve reads no HDF5 file itself (HDF5 was not found when it was built)");
}

#endif

}  // namespace pairsieve::rlib
