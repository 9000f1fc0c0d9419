// planelab's loaders on large files: a trajectory of up to one million records and a plane file of up
// to one hundred thousand, read from disk as the program reads them.
//
// Time should grow linearly with the number of records (the complexity fit reports it), and the memory
// a load needs at its peak should stay close to the size of what it returns. Every heap allocation of
// this process is counted, so each run reports, per record:
//   file_B        bytes of the file;
//   result_B      bytes of the loaded result (its vectors and the stamps' characters);
//   peak_B        the most heap bytes in use at once during the load, above what was in use before.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "planarkit/lab/scenes/scene_files.h"

// ---- Heap meter ----------------------------------------------------------------------------------------
// The C allocation functions are replaced by ones that count usable bytes and forward to the C library's
// own. Everything allocates through them: operator new, std::string, Eigen's aligned allocator.

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::int64_t> heap_in_use{0};
std::atomic<std::int64_t> heap_peak{0};

void* Counted(void* pointer) {
  if (pointer != nullptr) {
    const auto size = static_cast<std::int64_t>(malloc_usable_size(pointer));
    const std::int64_t now = heap_in_use.fetch_add(size) + size;
    std::int64_t peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return pointer;
}

void Uncount(void* pointer) {
  if (pointer != nullptr) heap_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept { return Counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) noexcept { return Counted(__libc_calloc(count, size)); }
void* realloc(void* pointer, std::size_t size) noexcept {
  Uncount(pointer);
  return Counted(__libc_realloc(pointer, size));
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return Counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return Counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  void* pointer = Counted(__libc_memalign(alignment, size));
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) noexcept {
  Uncount(pointer);
  __libc_free(pointer);
}
}

namespace {

namespace lab = planarkit::lab;

// The peak heap use above the level at its start, over a scope.
class PeakHeapScope {
 public:
  PeakHeapScope() : start_(heap_in_use.load()) { heap_peak.store(start_); }
  std::int64_t PeakAbove() const { return heap_peak.load() - start_; }

 private:
  std::int64_t start_;
};

// ---- Input files ---------------------------------------------------------------------------------------

// A directory of its own for the generated files, removed with them when the program ends.
const std::filesystem::path& ScratchDir() {
  struct Dir {
    Dir() : path(std::filesystem::temp_directory_path() / ("planarkit_large_input_" + std::to_string(getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static const Dir dir;
  return dir.path;
}

std::filesystem::path ScratchFile(const std::string& name) { return ScratchDir() / name; }

// A project-format trajectory of n records: a camera walking a helix, quaternions slightly off unit, in
// the digits a tracker writes.
const std::filesystem::path& TrajectoryFile(int n) {
  static std::map<int, std::filesystem::path> files;
  std::filesystem::path& path = files[n];
  if (!path.empty()) return path;
  path = ScratchFile("trajectory_" + std::to_string(n) + ".txt");
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> jitter(-1e-3, 1e-3);
  FILE* file = std::fopen(path.c_str(), "w");
  for (int i = 0; i < n; ++i) {
    const double a = 1e-4 * i;
    std::fprintf(file, "%d %.6f %.6f %.6f %.9f %.9f %.9f %.9f\n", i, 3 * std::cos(a), 3 * std::sin(a), 1e-5 * i,
                 jitter(random), jitter(random), std::sin(a / 2) + jitter(random), std::cos(a / 2));
  }
  std::fclose(file);
  return path;
}

// A plane file of n records: small square patches on planes of every orientation, off the origin.
const std::filesystem::path& PlaneFile(int n) {
  static std::map<int, std::filesystem::path> files;
  std::filesystem::path& path = files[n];
  if (!path.empty()) return path;
  path = ScratchFile("planes_" + std::to_string(n) + ".txt");
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
  FILE* file = std::fopen(path.c_str(), "w");
  for (int i = 0; i < n; ++i) {
    const double x = coordinate(random), y = coordinate(random), z = coordinate(random) + 100.0;
    std::fprintf(file, "%d %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", i, x, y, z, x + 1, y, z,
                 x + 1, y + 1, z + 0.5, x, y + 1, z + 0.5);
  }
  std::fclose(file);
  return path;
}

std::int64_t ResultBytes(const lab::Trajectory& trajectory) {
  std::int64_t bytes = static_cast<std::int64_t>(trajectory.poses.capacity() * sizeof(planarkit::SE3Pose) +
                                                 trajectory.stamps.capacity() * sizeof(std::string));
  for (const std::string& stamp : trajectory.stamps) {
    if (stamp.capacity() > 15) bytes += static_cast<std::int64_t>(stamp.capacity() + 1);  // beyond the inline buffer
  }
  return bytes;
}

std::int64_t ResultBytes(const std::vector<lab::ScenePlane>& planes) {
  return static_cast<std::int64_t>(planes.capacity() * sizeof(lab::ScenePlane));
}

template <typename Load>
void RunLoad(benchmark::State& state, const std::filesystem::path& path, Load load) {
  const auto n = static_cast<double>(state.range(0));
  std::int64_t peak = 0;
  std::int64_t result_bytes = 0;
  for (auto _ : state) {
    PeakHeapScope scope;
    const auto loaded = load(path.string());
    if (!loaded) {
      state.SkipWithError(loaded.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(&loaded.value());
    peak = scope.PeakAbove();
    result_bytes = ResultBytes(loaded.value());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
  state.counters["file_B"] = static_cast<double>(std::filesystem::file_size(path)) / n;
  state.counters["result_B"] = static_cast<double>(result_bytes) / n;
  state.counters["peak_B"] = static_cast<double>(peak) / n;
}

void BM_LoadTrajectory(benchmark::State& state) {
  RunLoad(state, TrajectoryFile(static_cast<int>(state.range(0))), [](const std::string& path) {
    return lab::ReadTrajectoryFile(path, lab::TrajectoryFormat::kAuto);
  });
}
BENCHMARK(BM_LoadTrajectory)
    ->Arg(125000)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_LoadPlanes(benchmark::State& state) {
  RunLoad(state, PlaneFile(static_cast<int>(state.range(0))),
          [](const std::string& path) { return lab::ReadPlaneFile(path); });
}
BENCHMARK(BM_LoadPlanes)
    ->Arg(12500)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
