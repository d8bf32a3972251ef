#include "pairsieve_core/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <csignal>
#include <pthread.h>
#define PAIRSIEVE_POSIX_SIGNALS 1
#endif

namespace pairsieve {

namespace {

// A parallel map's pieces are at most 1 / (pieces_per_worker * workers) of
// its range: between them, workers check whether the pool was cancelled.
constexpr std::size_t pieces_per_worker = 64;

// One parallel_for in progress: a cursor over the index range that every
// participating worker advances, and the first exception any piece threw.
struct ParallelJob {
  std::size_t n;
  std::size_t n_workers;
  const std::function<void(std::size_t, std::size_t)>* body;
  const std::atomic<bool>* cancelled;
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr error;

  // Takes pieces until the range is exhausted or the pool is cancelled.
  // Pieces shrink as the range drains (a share of what is left, down to
  // single indices) so that late pieces balance the load between workers;
  // none exceeds a small share of the whole, so that a cancelled pool stops
  // handing out work soon.
  void work() {
    const std::size_t largest = std::max<std::size_t>(1, n / (pieces_per_worker * n_workers));
    for (;;) {
      if (cancelled->load(std::memory_order_relaxed)) {
        next.store(n, std::memory_order_relaxed);
        return;
      }
      std::size_t begin = next.load(std::memory_order_relaxed);
      std::size_t take;
      do {
        if (begin >= n) return;
        take = std::clamp<std::size_t>((n - begin) / (2 * n_workers), 1, largest);
      } while (!next.compare_exchange_weak(begin, begin + take, std::memory_order_relaxed));
      try {
        (*body)(begin, begin + take);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
        next.store(n, std::memory_order_relaxed);  // hand out no further pieces
      }
    }
  }
};

std::atomic<std::ptrdiff_t> failing_start{-1};

std::atomic<std::size_t> live_worker_count{0};

// Blocks the signals a terminal or another process sends while it lives, so
// that threads started meanwhile inherit the mask: such signals then reach
// the thread that started the pool, whose handlers expect them, and never a
// worker.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() {
#if defined(PAIRSIEVE_POSIX_SIGNALS)
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGCHLD, SIGUSR1, SIGUSR2, SIGPROF}) {
      sigaddset(&block, sig);
    }
    pthread_sigmask(SIG_BLOCK, &block, &previous_);
#endif
  }
  ~AsyncSignalsBlocked() {
#if defined(PAIRSIEVE_POSIX_SIGNALS)
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
#endif
  }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
#if defined(PAIRSIEVE_POSIX_SIGNALS)
  sigset_t previous_;
#endif
};

}  // namespace

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;      // workers wait here for work or stop
  std::condition_variable finished;  // the task's caller and job owners wait here
  bool stopping = false;
  std::atomic<bool> cancelled{false};  // read by workers without the lock

  const std::function<void()>* task = nullptr;  // set while a task waits for a worker
  bool task_done = false;
  std::exception_ptr task_error;

  ParallelJob* job = nullptr;       // the parallel_for that workers may join
  std::uint64_t job_generation = 0;  // tells consecutive jobs apart
  std::size_t job_helpers = 0;       // workers inside `job` besides its owner

  std::vector<std::thread> threads;

  void worker_loop();
};

namespace {
thread_local WorkerPool::Shared* current_pool = nullptr;
thread_local bool inside_parallel_for = false;
}  // namespace

void WorkerPool::Shared::worker_loop() {
  current_pool = this;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || task != nullptr || job != nullptr; });
    if (stopping) return;
    if (task != nullptr) {
      const std::function<void()>* mine = task;
      task = nullptr;
      lock.unlock();
      std::exception_ptr error;
      try {
        (*mine)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      task_error = error;
      task_done = true;
      finished.notify_all();
      continue;
    }
    ParallelJob* joined = job;
    const std::uint64_t generation = job_generation;
    ++job_helpers;
    lock.unlock();
    inside_parallel_for = true;
    joined->work();
    inside_parallel_for = false;
    lock.lock();
    if (--job_helpers == 0) finished.notify_all();
    // The owner withdraws the job once its range is exhausted; until then a
    // woken worker would only find it empty, so wait for that before looping.
    finished.wait(lock, [&] { return stopping || job == nullptr || job_generation != generation; });
  }
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::size_t n_workers) {
  // The caller has checked and capped the count (run_in_worker_pool); one
  // outside the range here is the caller's fault.
  if (n_workers < 1 || n_workers > max_workers) throw InternalFault("worker count out of range");
  auto shared = std::make_unique<Shared>();
  shared->threads.reserve(n_workers);
  const AsyncSignalsBlocked blocked;
  for (std::size_t i = 0; i < n_workers; ++i) {
    try {
      if (static_cast<std::ptrdiff_t>(i) == failing_start.load()) {
        throw std::system_error(EAGAIN, std::generic_category());
      }
      Shared* s = shared.get();
      live_worker_count.fetch_add(1);
      try {
        shared->threads.emplace_back([s] {
          s->worker_loop();
          live_worker_count.fetch_sub(1);
        });
      } catch (...) {
        live_worker_count.fetch_sub(1);
        throw;
      }
    } catch (const std::system_error& e) {
      WorkerPool partial(std::move(shared));  // its destructor ends the started workers
      return CoreError::invalid_argument(std::string("could not start thread pool: ") +
                                         e.code().message());
    }
  }
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(shared)));
}

WorkerPool::WorkerPool(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  shared_->finished.notify_all();
  for (std::thread& t : shared_->threads) t.join();
}

std::size_t WorkerPool::size() const { return shared_->threads.size(); }

void WorkerPool::cancel() { shared_->cancelled.store(true, std::memory_order_relaxed); }

void WorkerPool::run_erased(const std::function<void()>& task, const std::function<bool()>* poll,
                            std::chrono::milliseconds interval) {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.task != nullptr || current_pool == &s) {
    throw InternalFault("a pool runs one task at a time, from outside the pool");
  }
  s.cancelled.store(false, std::memory_order_relaxed);
  s.task = &task;
  s.task_done = false;
  s.task_error = nullptr;
  s.wake.notify_one();
  if (poll != nullptr) {
    // Once poll has asked for cancellation it is not called again; the task
    // still has to end before this returns, since it uses the caller's data.
    bool asked = false;
    while (!s.task_done) {
      if (!asked) {
        lock.unlock();
        bool stop = false;
        try {
          stop = (*poll)();
        } catch (...) {
          // The task must end before the exception leaves: cancel, wait, then rethrow.
          cancel();
          lock.lock();
          s.finished.wait(lock, [&] { return s.task_done; });
          s.task_error = nullptr;
          throw;
        }
        lock.lock();
        if (stop) {
          asked = true;
          cancel();
          continue;
        }
      }
      s.finished.wait_for(lock, interval, [&] { return s.task_done; });
    }
  } else {
    s.finished.wait(lock, [&] { return s.task_done; });
  }
  if (s.task_error) std::rethrow_exception(std::exchange(s.task_error, nullptr));
}

bool cancellation_requested() {
  const WorkerPool::Shared* pool = current_pool;
  return pool != nullptr && pool->cancelled.load(std::memory_order_relaxed);
}

void stop_if_cancelled() {
  if (cancellation_requested()) throw Cancelled{};
}

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
  WorkerPool::Shared* pool = current_pool;
  if (n == 0) return;
  if (pool == nullptr || inside_parallel_for) {
    body(0, n);
    return;
  }
  stop_if_cancelled();
  if (pool->threads.size() < 2 || n < 2) {
    // One worker: the same pieces in order on this thread, checking between them.
    const std::size_t piece = std::max<std::size_t>(1, n / pieces_per_worker);
    inside_parallel_for = true;
    try {
      for (std::size_t begin = 0; begin < n; begin += piece) {
        stop_if_cancelled();
        body(begin, std::min(n, begin + piece));
      }
    } catch (...) {
      inside_parallel_for = false;
      throw;
    }
    inside_parallel_for = false;
    return;
  }
  ParallelJob job;
  job.n = n;
  job.n_workers = pool->threads.size();
  job.body = &body;
  job.cancelled = &pool->cancelled;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->job = &job;
    ++pool->job_generation;
    pool->job_helpers = 0;
  }
  pool->wake.notify_all();
  inside_parallel_for = true;
  job.work();
  inside_parallel_for = false;
  {
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->job = nullptr;  // no worker joins from here on
    pool->finished.notify_all();
    pool->finished.wait(lock, [&] { return pool->job_helpers == 0; });
  }
  if (job.error) std::rethrow_exception(job.error);
  stop_if_cancelled();
}

std::size_t live_workers() { return live_worker_count.load(); }

void fail_thread_start_for_testing(std::optional<std::size_t> start_number) {
  failing_start.store(start_number ? static_cast<std::ptrdiff_t>(*start_number) : -1);
}

}  // namespace pairsieve
