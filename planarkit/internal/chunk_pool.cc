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

// Waits, polling, until done() holds: the chunks of a job run for microseconds, so a waiting caller polls
// rather than sleeps, yielding its core after a while in case the thread it waits for needs it.
template <typename Done>
void PollUntil(const Done& done) {
  for (int polls = 0; !done(); ++polls) {
    if (polls < 4096) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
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
  if (num_chunks > claimed_capacity_) {
    claimed_ = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(num_chunks));
    claimed_capacity_ = num_chunks;
  }
  for (int chunk = 0; chunk < num_chunks; ++chunk) {
    claimed_[static_cast<std::size_t>(chunk)].store(false, std::memory_order_relaxed);
  }
  job_ = &job;
  num_chunks_ = num_chunks;
  unfinished_.store(num_chunks, std::memory_order_relaxed);
  const std::uint64_t generation = ((state_.load(std::memory_order_relaxed) & kGenerationMask) + 1) & kGenerationMask;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.store(generation | kOpen, std::memory_order_release);
  }
  wake_.notify_all();
  Drain(job, 0);
  PollUntil([this] { return unfinished_.load(std::memory_order_acquire) == 0; });
  // Closed, no worker joins any more; those inside find nothing left to claim and leave.
  state_.fetch_and(~kOpen, std::memory_order_acq_rel);
  PollUntil([this] { return state_.load(std::memory_order_acquire) < kOneWorker; });
  job_ = nullptr;
}

bool ChunkPool::Claim(int chunk) {
  std::atomic<bool>& claimed = claimed_[static_cast<std::size_t>(chunk)];
  return !claimed.load(std::memory_order_relaxed) && !claimed.exchange(true, std::memory_order_acq_rel);
}

void ChunkPool::Drain(const std::function<void(int, int)>& job, int thread) {
  const auto run = [&](int chunk) {
    if (Claim(chunk)) {
      job(chunk, thread);
      unfinished_.fetch_sub(1, std::memory_order_release);
    }
  };
  for (int chunk = thread; chunk < num_chunks_; chunk += num_threads_) {
    run(chunk);
  }
  for (int chunk = 0; chunk < num_chunks_; ++chunk) {
    run(chunk);
  }
}

bool ChunkPool::AwaitJob(std::uint64_t* seen) {
  Clock::time_point start = Clock::now();
  bool yielding = false;
  for (int polls = 0;; ++polls) {
    if (stop_.load()) {
      return false;
    }
    std::uint64_t state = state_.load(std::memory_order_acquire);
    if ((state & kGenerationMask) != *seen) {
      if ((state & kOpen) == 0) {
        *seen = state & kGenerationMask;  // finished without this thread
        start = Clock::now();
        yielding = false;
        continue;
      }
      if (state_.compare_exchange_weak(state, state + kOneWorker, std::memory_order_acq_rel)) {
        *seen = state & kGenerationMask;
        return true;
      }
      continue;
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
        wake_.wait(lock, [&] { return stop_.load() || (state_.load() & kGenerationMask) != *seen; });
      }
    }
  }
}

void ChunkPool::WorkerLoop(int thread) {
  std::uint64_t seen = 0;
  while (AwaitJob(&seen)) {
    Drain(*job_, thread);
    state_.fetch_sub(kOneWorker, std::memory_order_release);
  }
}

}  // namespace internal
}  // namespace planarkit
