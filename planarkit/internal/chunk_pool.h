// The worker threads of one solver: a job runs over chunks 0 .. n − 1 with a fixed chunk → thread map.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace planarkit {
namespace internal {

// Worker threads that run a job over chunks 0 .. n − 1, the caller taking part as thread 0. Thread t first
// runs the chunks c with c mod n_threads = t, in order: every phase of an iteration then finds the poses,
// observations and blocks of its chunks in the caches of the core that wrote them in the phase before
// (handing them from core to core each phase costs more than the balance that taking chunks in turn would
// buy). A thread done with its own chunks then takes any chunk no thread has started: a thread that is
// late to wake, or whose core the system gave to another program, leaves its chunks to the others instead
// of holding up the job. Each chunk writes only its own outputs, combined in chunk order afterwards, and a
// thread's scratch serves one chunk at a time, so results depend on the chunks and never on which thread
// ran which chunk or finished first.
//
// Hand-written rather than built on oneTBB. A TBB arena with a static partitioner gives the same
// results (outputs are per chunk, scratch per thread slot), but its scheduler picks which thread takes
// which range, so the chunk → core map above, and with it the caches each phase finds warm, is not kept.
// Side by side on bench/solver_paths_bench (four threads, alternated runs) TBB was not clearly faster
// (faster on one scene, slower on another; doc/performance.md), so the pool stays.
class ChunkPool {
 public:
  explicit ChunkPool(int num_threads);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  int size() const { return num_threads_; }

  // Runs job(chunk, thread) for every chunk and returns when all have finished. The job must not throw.
  void Run(int num_chunks, const std::function<void(int, int)>& job);

 private:
  // Runs the chunks this thread claims: its own, then any not yet started.
  void Drain(const std::function<void(int, int)>& job, int thread);
  bool Claim(int chunk);
  // Joins the job of a generation other than `seen` while it is open; false on stop. Sets *seen.
  bool AwaitJob(std::uint64_t* seen);
  void WorkerLoop(int thread);

  // The job's state in one word, so that a worker joins only a job still open: the generation in the low
  // 32 bits, bit 32 set while the job is open, the count of workers inside the job above it.
  static constexpr std::uint64_t kGenerationMask = 0xffffffffu;
  static constexpr std::uint64_t kOpen = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kOneWorker = std::uint64_t{1} << 33;

  const int num_threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void(int, int)>* job_ = nullptr;
  int num_chunks_ = 0;
  std::unique_ptr<std::atomic<bool>[]> claimed_;  // per chunk, reset by Run before the job opens
  int claimed_capacity_ = 0;
  std::atomic<int> unfinished_{0};                // chunks of the job not yet finished
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> stop_{false};
};

// Runs job(chunk, thread) for chunks 0 .. num_chunks − 1: on the pool when there is one, otherwise in
// order on the calling thread (thread 0). A template, so that the calling thread's loop calls the job
// directly: wrapping it in a std::function would allocate on every call for a job of more than two
// captures, several times a step.
template <typename Job>
void RunChunks(ChunkPool* pool, int num_chunks, const Job& job) {
  if (pool == nullptr) {
    for (int chunk = 0; chunk < num_chunks; ++chunk) {
      job(chunk, 0);
    }
  } else {
    pool->Run(num_chunks, std::function<void(int, int)>(std::cref(job)));  // holds a reference: no allocation
  }
}

}  // namespace internal
}  // namespace planarkit
