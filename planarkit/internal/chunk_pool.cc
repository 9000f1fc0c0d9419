#include "planarkit/internal/chunk_pool.h"

#include <chrono>

namespace planarkit {
namespace internal {

namespace {

using Clock = std::chrono::steady_clock;

// How an idle worker waits for the next job: it polls for kWorkerSpin, then polls yielding its core to
// any other runnable thread until kWorkerYield, then sleeps. The jobs of one solve follow each other with
// short serial gaps, and a sleeping thread can take longer than a whole job to wake; yielding keeps a
// waiting thread from holding a core that a thread with work (possibly the one it waits for) needs.
constexpr std::chrono::microseconds kWorkerSpin(50);
constexpr std::chrono::microseconds kWorkerYield(2000);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

ChunkPool::ChunkPool(int num_threads) : num_threads_(num_threads) {
  for (int thread = 1; thread < num_threads_; ++thread) {
    workers_.emplace_back([this, thread] { WorkerLoop(thread); });
  }
}

ChunkPool::~ChunkPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

void ChunkPool::Run(int num_chunks, const std::function<void(int, int)>& job) {
  job_ = &job;
  num_chunks_ = num_chunks;
  pending_.store(num_threads_ - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  Drain(job, 0);
  for (int polls = 0; pending_.load(std::memory_order_acquire) != 0; ++polls) {
    if (polls < 4096) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  job_ = nullptr;
}

void ChunkPool::Drain(const std::function<void(int, int)>& job, int thread) {
  for (int chunk = thread; chunk < num_chunks_; chunk += num_threads_) {
    job(chunk, thread);
  }
}

bool ChunkPool::AwaitJob(std::uint64_t seen) {
  const Clock::time_point start = Clock::now();
  bool yielding = false;
  for (int polls = 0; generation_.load(std::memory_order_acquire) == seen; ++polls) {
    if (stop_.load()) {
      return false;
    }
    if (yielding) {
      std::this_thread::yield();
    } else {
      CpuRelax();
    }
    if ((polls & 255) == 255) {
      const Clock::duration waited = Clock::now() - start;
      yielding = waited > kWorkerSpin;
      if (waited > kWorkerYield) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
        break;
      }
    }
  }
  return !stop_.load();
}

void ChunkPool::WorkerLoop(int thread) {
  std::uint64_t seen = 0;
  while (AwaitJob(seen)) {
    seen = generation_.load(std::memory_order_acquire);
    Drain(*job_, thread);
    pending_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace internal
}  // namespace planarkit
