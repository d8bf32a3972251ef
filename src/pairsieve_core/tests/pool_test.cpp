#include "pairsieve_core/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pairsieve {
namespace {

std::unique_ptr<WorkerPool> started(std::size_t n) {
  auto pool = WorkerPool::start(n);
  if (!pool) throw std::runtime_error(pool.error().display());
  return std::move(pool).value();
}

TEST(WorkerPool, StartsExactlyTheRequestedWorkersAndRunsTheTaskOnOne) {
  for (std::size_t n : {1u, 2u, 8u}) {
    auto pool = started(n);
    EXPECT_EQ(pool->size(), n);
    const auto caller = std::this_thread::get_id();
    EXPECT_NE(pool->run([] { return std::this_thread::get_id(); }), caller);
  }
}

TEST(WorkerPool, ParallelForCoversEveryIndexOnceAndUsesSeveralWorkers) {
  auto pool = started(4);
  constexpr std::size_t n = 20000;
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
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  EXPECT_GT(workers.size(), 1u);
}

TEST(WorkerPool, ConsecutiveParallelMapsInOneTaskAllComplete) {
  auto pool = started(3);
  std::vector<long> sums = pool->run([] {
    std::vector<long> out;
    for (int round = 0; round < 200; ++round) {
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

TEST(WorkerPool, ParallelForOutsideAPoolRunsOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::size_t covered = 0;
  parallel_for(10, [&](std::size_t b, std::size_t e) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    covered += e - b;
  });
  EXPECT_EQ(covered, 10u);
}

TEST(WorkerPool, AThreadThatCannotStartFailsTheStartWithTheSystemReason) {
  for (std::size_t failing : {0u, 3u}) {
    fail_thread_start_for_testing(failing);
    auto pool = WorkerPool::start(6);
    fail_thread_start_for_testing(std::nullopt);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().display(),
              "invalid argument: could not start thread pool: Resource temporarily unavailable");
  }
}

}  // namespace
}  // namespace pairsieve
