// Plane extraction on one 640 × 480 depth image of a room (the tests' caster, the sensor model's depth
// noise), per frame. Run pinned to one core: taskset -c 0 build/bench/plane_extraction_bench
#include <benchmark/benchmark.h>

#include "planelab/depth_render_support.h"
#include "planarkit/lab/sequences/plane_extraction.h"

namespace {

void BM_ExtractPlanes(benchmark::State& state) {
  using planarkit::lab::testing_support::LookAt;
  const planarkit::lab::testing_support::RenderedFrame frame = planarkit::lab::testing_support::RenderFrame(
      planarkit::lab::testing_support::Fr1Intrinsics(), 640, 480,
      LookAt(Eigen::Vector3d(0.8, 0.8, 1.6), Eigen::Vector3d(4.5, 3.5, 0.8)),
      planarkit::lab::testing_support::RoomSurfaces(), {0.0012, 0.0019, 1});
  const planarkit::lab::PlaneExtractionOptions options;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        planarkit::lab::ExtractPlanes(frame.depth, planarkit::lab::testing_support::Fr1Intrinsics(), options));
  }
}
BENCHMARK(BM_ExtractPlanes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
