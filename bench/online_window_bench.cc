// The sliding window's cost per frame against the trajectory's length: 200, 1000 and 5000 frames, a window
// of 10 poses, 5 Levenberg–Marquardt steps a frame, one thread, each marginalisation. The trajectory is
// the default room's loop of 200 cameras (one noisy draw) run 1, 5 and 25 times over, so that every length
// holds the same frames, only more of them. The counters give the mean time per frame of the whole online
// solve (frames added, solved, slid, and the newest pose's covariance taken) and the median of the
// frames' own times (without the covariance); doc/online.md holds the table. A flat cost gives the same
// figures at every length. Run it on one core (taskset -c N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "planarkit/lab/methods/online_solver.h"
#include "planarkit/lab/studies/experiment.h"

namespace {

using planarkit::lab::ExperimentConfig;
using planarkit::lab::Marginalisation;
using planarkit::lab::PreparedScene;
using planarkit::lab::TrialProblem;

constexpr int kLapFrames = 200;

struct Draw {
  planarkit::lab::PlaneBAProblem problem;
  planarkit::lab::SceneEstimate initial;
  planarkit::lab::SceneEstimate truth;
};

// The loop's draw run `frames` / kLapFrames times over: lap l's frame k is frame k of the draw, its
// measurements and initial guess the draw's.
Draw TiledDraw(int frames) {
  ExperimentConfig config;
  config.cameras = kLapFrames;
  config.noise.measurement_m = 0.01;
  config.noise.rotation_rad = 0.01;
  config.noise.translation_m = 0.02;
  config.noise.plane_m = 0.02;
  const PreparedScene prepared = planarkit::lab::PrepareScene(config).value();
  const TrialProblem lap = planarkit::lab::MakeTrialProblem(prepared, config, 0);
  Draw draw;
  draw.problem = lap.problem;
  draw.problem.num_poses = frames;
  draw.problem.measurements.clear();
  draw.initial.planes = lap.initial.planes;
  draw.truth.planes = prepared.truth.planes;
  for (int l = 0; l < frames / kLapFrames; ++l) {
    for (const auto& measurement : lap.problem.measurements) {
      draw.problem.measurements.push_back(measurement);
      draw.problem.measurements.back().camera += l * kLapFrames;
    }
    draw.initial.poses.insert(draw.initial.poses.end(), lap.initial.poses.begin(), lap.initial.poses.end());
    draw.truth.poses.insert(draw.truth.poses.end(), prepared.truth.poses.begin(), prepared.truth.poses.end());
  }
  // In frame order, as a trial's measurements are.
  std::stable_sort(draw.problem.measurements.begin(), draw.problem.measurements.end(),
                   [](const auto& a, const auto& b) { return a.camera < b.camera; });
  return draw;
}

const Draw& DrawOf(int frames) {
  static std::map<int, Draw> draws;
  auto found = draws.find(frames);
  if (found == draws.end()) found = draws.emplace(frames, TiledDraw(frames)).first;
  return found->second;
}

void BM_OnlineFrame(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const auto marginal = static_cast<Marginalisation>(state.range(1));
  const Draw& draw = DrawOf(cameras);
  planarkit::lab::OnlineOptions options;
  options.window = 10;
  options.iterations = 5;
  options.marginal = marginal;
  options.covariance_scale = 1e-4;
  std::vector<double> frame_ms;
  double total_ms = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const planarkit::lab::OnlineResult online = planarkit::lab::SolveOnline(
        planarkit::lab::PlaneParametrisation::kClosestPoint, draw.problem, draw.initial, &draw.truth, options);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (const auto& step : online.steps) frame_ms.push_back(1e3 * step.frame_seconds);
    benchmark::DoNotOptimize(online.solved.estimate.poses.data());
  }
  std::nth_element(frame_ms.begin(), frame_ms.begin() + static_cast<std::ptrdiff_t>(frame_ms.size() / 2),
                   frame_ms.end());
  state.counters["frame_ms_median"] = frame_ms[frame_ms.size() / 2];
  state.counters["ms_per_frame"] = total_ms / static_cast<double>(state.iterations() * cameras);
}

BENCHMARK(BM_OnlineFrame)
    ->ArgsProduct({{200, 1000, 5000}, {static_cast<int>(Marginalisation::kDrop), static_cast<int>(Marginalisation::kSchur),
                                        static_cast<int>(Marginalisation::kFirstEstimates)}})
    ->ArgNames({"frames", "marginal"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
