/*
 * Drives a pool of worker threads from outside: tasks are handed to run, split their index ranges
 * with parallel_for, and send results or exceptions back to the calling thread. Work is tallied in
 * atomics or in slots that one piece alone writes, and compared once run has returned.
 * Cancellation enters through a poll function given to run and shows up inside the task as a
 * Cancelled exception. The later tests lean on a count of live workers shared by every pool, so
 * each pool has to be gone before the next check for zero.
 */
#include "pairsieve_core/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "pairsieve_core/knn.hpp"
#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/score.hpp"
#include "pairsieve_core/simulate.hpp"
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pairsieve {
namespace {

std::unique_ptr<WorkerPool> started(std::size_t n) {
  auto pool = WorkerPool::start(n);
  // A start that fails with an error value becomes an exception carrying its text, so a test stops
  // there instead of going on without a pool.
  if (!pool) throw std::runtime_error(pool.error().display());
  return std::move(pool).value();
}

TEST(WorkerPool, StartsExactlyTheRequestedWorkersAndRunsTheTaskOnOne) {
  // A count outside 1 to max_workers is refused, never silently changed.
  EXPECT_THROW(WorkerPool::start(0), InternalFault);
  EXPECT_THROW(WorkerPool::start(WorkerPool::max_workers + 1), InternalFault);
  for (std::size_t n : {1u, 2u, 8u}) {
    auto pool = started(n);
    EXPECT_EQ(pool->size(), n);
    const auto caller = std::this_thread::get_id();
    // Holds for one worker too: even then the task runs on the pool's own thread, not on the
    // caller's.
    EXPECT_NE(pool->run([] { return std::this_thread::get_id(); }), caller);
  }
}

TEST(WorkerPool, ParallelForCoversEveryIndexOnceAndUsesSeveralWorkers) {
  auto pool = started(4);
  constexpr std::size_t n = 20000;
  // Atomic because several workers write at once; a plain int could lose a second hit on the same
  // index and hide it.
  std::vector<std::atomic<int>> hits(n);
  std::mutex m;
  std::set<std::thread::id> workers;
  pool->run([&] {
    parallel_for(n, [&](std::size_t begin, std::size_t end) {
      {
        std::lock_guard<std::mutex> lock(m);
        workers.insert(std::this_thread::get_id());
      }
      for (std::size_t i = begin; i < end; ++i) hits[i]++;
      // Keeps a worker busy for a moment so that others get to take pieces. Without it one worker
      // might finish the whole range alone, and the check for more than one thread id would fail.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  });
  // Exactly 1 rules out both a skipped index and one covered by two overlapping pieces.
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  EXPECT_GT(workers.size(), 1u);
}

TEST(WorkerPool, ConsecutiveParallelMapsInOneTaskAllComplete) {
  auto pool = started(3);
  std::vector<long> sums = pool->run([] {
    std::vector<long> out;
    for (int round = 0; round < 200; ++round) {
      // Fresh zeroed slots each round: if parallel_for returned before its last piece was done,
      // the sum below would come out short.
      std::vector<long> slot(97);
      parallel_for(slot.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) slot[i] = static_cast<long>(i) * round;
      });
      long s = 0;
      for (long v : slot) s += v;
      out.push_back(s);
    }
    return out;
  });
  // The indices 0 to 96 add up to 96 * 97 / 2 = 4656, and each was multiplied by the round, so
  // round 2 gives 9312.
  for (int round = 0; round < 200; ++round) EXPECT_EQ(sums[round], 4656L * round);
}

TEST(WorkerPool, ExceptionsReachTheCallerWithTheirText) {
  struct Case {
    const char* name;
    std::size_t workers;
    bool in_parallel_piece;
  };
  for (const Case& c : {Case{"task, 1 worker", 1, false}, Case{"task, 4 workers", 4, false},
                        Case{"piece, 1 worker", 1, true}, Case{"piece, 4 workers", 4, true}}) {
    SCOPED_TRACE(c.name);
    auto pool = started(c.workers);
    try {
      pool->run([&] {
        if (!c.in_parallel_piece) throw std::runtime_error("boom in task");
        parallel_for(1000, [](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            // Only the piece holding index 777 throws, so one failing piece among many must be
            // enough to fail the whole run.
            if (i == 777) throw std::runtime_error("boom in task");
          }
        });
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom in task");
    }
    // The pool stays usable after a failed task.
    EXPECT_EQ(pool->run([] { return 5; }), 5);
  }
}

// A poll that asks for cancellation on its n-th call (1-based); 0 never.
std::function<bool()> cancel_on_poll(std::size_t n, std::atomic<std::size_t>& calls) {
  // The counter belongs to the caller, must outlive the poll and is not reset here. The equality
  // holds for a single call, so the poll says yes once and no again afterwards.
  return [n, &calls] { return ++calls == n; };
}

TEST(WorkerPool, ACancelledMapStopsEarlyThrowsCancelledAndThePoolGoesOn) {
  using namespace std::chrono_literals;
  for (std::size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    auto pool = started(workers);
    constexpr std::size_t n = 4000000;
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> polls{0};
    std::atomic<std::size_t> polls_after_cancel{0};
    bool cancelled = false;
    const auto slow_map = [&] {
      parallel_for(n, [&](std::size_t b, std::size_t e) {
        // One microsecond per index ties the time spent to the indices covered: the bound of n / 4
        // below stands for one second of sleep summed over the workers.
        std::this_thread::sleep_for(std::chrono::microseconds(e - b));
        done += e - b;
      });
    };
    // Cancelled at the first poll that sees some work done; the whole range
    // would take four seconds of work.
    const std::function<bool()> poll = [&] {
      ++polls;
      // Must come before the assignment below: here the flag still holds the previous poll's
      // answer, so this counts polls made after one has already said yes.
      if (cancelled) ++polls_after_cancel;
      cancelled = done.load() > 0;
      return cancelled;
    };
    EXPECT_THROW(pool->run(slow_map, poll, 5ms), Cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(polls_after_cancel.load(), 0u);
    EXPECT_LT(done.load(), n / 4);
    // The next task starts uncancelled and covers its whole range.
    done = 0;
    pool->run([&] { parallel_for(1000, [&](std::size_t b, std::size_t e) { done += e - b; }); },
              cancel_on_poll(0, polls), 1ms);
    EXPECT_EQ(done.load(), 1000u);
  }
}

TEST(WorkerPool, APollThatThrowsEndsTheTaskFirstThenRethrows) {
  using namespace std::chrono_literals;
  auto pool = started(3);
  std::atomic<bool> task_over{false};
  const auto task = [&] {
    try {
      // The loop has no exit of its own. The task can end only by an exception out of
      // parallel_for, so the test finishes only if the failing poll also cancels the task.
      for (;;) {
        parallel_for(64, [](std::size_t, std::size_t) { std::this_thread::sleep_for(100us); });
      }
    } catch (const Cancelled&) {
      // Set while the task unwinds and read after run has thrown, which shows that the poll's
      // exception waited for the task to end.
      task_over = true;
      throw;
    }
  };
  std::atomic<std::size_t> polls{0};
  const std::function<bool()> poll = [&]() -> bool {
    if (++polls == 3) throw std::runtime_error("poll failed");
    return false;
  };
  EXPECT_THROW(pool->run(task, poll, 2ms), std::runtime_error);
  EXPECT_TRUE(task_over.load());
  EXPECT_EQ(pool->run([] { return 7; }), 7);
}

// The neighbour search, the sweep and the doublet builder check for
// cancellation between blocks: cancelled at once they stop with Cancelled,
// and a poll that never cancels leaves their results unchanged.
TEST(WorkerPool, SearchSweepAndDoubletsStopWhenCancelledAndAreUnchangedOtherwise) {
  using namespace std::chrono_literals;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  constexpr std::uint64_t n = 3000, dims = 5, n_real = 2400;
  std::vector<double> values(n * dims);
  for (double& v : values) v = normal(rng);
  const Embedding e = Embedding::create(values, n, dims).value();
  const std::vector<std::uint64_t> ks{5, 50, 500};

  // Column 0 holds 1 and 2 in rows 0 and 2, column 1 holds 3 in row 1, and column 2 holds 4 and 5
  // in rows 0 and 3.
  const std::vector<std::int32_t> indptr{0, 2, 3, 5};
  const std::vector<std::int32_t> rows{0, 2, 1, 0, 3};
  const std::vector<double> counts{1, 2, 3, 4, 5};
  const CscMatrix m = CscMatrix::create(4, 3, indptr, rows, counts).value();
  std::vector<ParentPair> pairs;
  for (std::uint32_t d = 0; d < 5000; ++d) pairs.emplace_back(d % 3, (d + 1) % 3);

  // All steps return doubles so that one loop can compare them; the neighbour indices are small
  // enough to convert exactly.
  const std::function<std::vector<double>()> steps[] = {
      [&] {
        const std::vector<std::uint64_t> idx = find_neighbors(e, n_real, 20).value().indices;
        return std::vector<double>(idx.begin(), idx.end());
      },
      [&] { return pann_sweep(e, n_real, ks).value()[2]; },
      [&] { return build_doublets(m, pairs).value().values; },
  };
  for (std::size_t workers : {1u, 2u}) {
    for (std::size_t s = 0; s < std::size(steps); ++s) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, step " << s);
      auto pool = started(workers);
      const std::vector<double> plain = pool->run(steps[s]);
      std::atomic<std::size_t> polls{0};
      EXPECT_EQ(pool->run(steps[s], cancel_on_poll(0, polls), 1ms), plain);
      // The step starts only once the pool is cancelled, so it cannot finish first.
      const auto after_cancel = [&] {
        while (!cancellation_requested()) std::this_thread::yield();
        return steps[s]();
      };
      // The run before this one may have advanced the counter. Without the reset the poll could
      // miss its first call, never cancel, and leave after_cancel spinning for ever.
      polls = 0;
      EXPECT_THROW(pool->run(after_cancel, cancel_on_poll(1, polls), 1ms), Cancelled);
    }
  }
}

TEST(WorkerPool, ParallelForOutsideAPoolRunsOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::size_t covered = 0;
  parallel_for(10, [&](std::size_t b, std::size_t e) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // A plain counter is enough, since every piece runs on this one thread.
    covered += e - b;
  });
  EXPECT_EQ(covered, 10u);
}

TEST(WorkerPool, AThreadThatCannotStartFailsTheStartWithTheSystemReason) {
  for (std::size_t failing : {0u, 3u}) {
    fail_thread_start_for_testing(failing);
    auto pool = WorkerPool::start(6);
    // The setting outlasts the start call. It is cleared before the assertion because a failed
    // ASSERT leaves the test at once, and later pools would then fail to start.
    fail_thread_start_for_testing(std::nullopt);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().display(),
              "invalid argument: could not start thread pool: Resource temporarily unavailable");
    // the workers started before the failure were ended
    EXPECT_EQ(live_workers(), 0u);
  }
}

TEST(WorkerPool, LiveWorkersCountsEveryWorkerUntilItsPoolEndsWhateverTheTaskDid) {
  ASSERT_EQ(live_workers(), 0u);
  for (std::size_t n : {1u, 3u}) {
    {
      // The inner block ends both pools before the count is checked for zero.
      auto pool = started(n);
      EXPECT_EQ(pool->run([] { return live_workers(); }), n);
      EXPECT_THROW(pool->run([]() -> int { throw std::runtime_error("fault"); }), std::runtime_error);
      // A task that throws must not cost the pool its worker.
      EXPECT_EQ(live_workers(), n);
      auto other = started(2);
      EXPECT_EQ(live_workers(), n + 2);
    }
    EXPECT_EQ(live_workers(), 0u);
  }
}

}  // namespace
}  // namespace pairsieve
