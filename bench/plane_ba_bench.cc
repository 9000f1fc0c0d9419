// Plane bundle adjustment through planarkit::PlaneBAGraph on synthetic scenes of cameras × planes, every
// plane observed exactly in every camera and the optimisation started from perturbed poses and planes.
//
// Each run is ten Levenberg–Marquardt iterations with every stopping tolerance at zero, so all ten run
// and the time per solve compares like with like across sizes and linear solvers. The scenes are built
// once per size with a fixed seed, outside the timed loop; each solve gets a fresh graph, also built
// outside the timed part. Counters: the cost before and after the ten iterations (½ Σ |r|²). The final
// costs lie near 1e-27, where the console table prints counters without their exponent (1.57542 for
// 1.57542e-27); --benchmark_format=json shows the values as they are.
#include <benchmark/benchmark.h>
#include <ceres/types.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "geometry/plane_observation.h"
#include "planarkit/plane_bundle_adjustment.h"

namespace {

constexpr unsigned kSceneSeed = 20240611;
constexpr int kIterations = 10;

// Noise on the starting estimates (radians, metres). Pose 0 is held fixed and keeps its true value.
constexpr double kRotationNoise = 0.01;
constexpr double kTranslationNoise = 0.05;
constexpr double kPlaneNoise = 0.05;

using PoseVector = std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>;

struct SyntheticScene {
  PoseVector start_poses;                  // world-to-camera, perturbed (pose 0 exact)
  std::vector<Eigen::Vector3d> start_planes;  // world closest-point vectors, perturbed
  std::vector<Eigen::Vector3d> observations;  // camera c, plane p at c·P + p; exact
};

Eigen::Vector3d GaussianVector(std::mt19937_64& rng, double sigma) {
  std::normal_distribution<double> gaussian(0.0, sigma);
  const double x = gaussian(rng);
  const double y = gaussian(rng);
  const double z = gaussian(rng);
  return Eigen::Vector3d(x, y, z);
}

Eigen::Vector3d UnitVector(std::mt19937_64& rng) {
  Eigen::Vector3d v;
  do {
    v = GaussianVector(rng, 1.0);
  } while (v.norm() < 1e-3);
  return v.normalized();
}

// Camera centres within 3 m of the origin, turned at random; planes 6 to 12 m from the origin with
// random normals, so every camera is at least 3 m from every plane and no plane passes the origin.
SyntheticScene MakeScene(int cameras, int planes) {
  std::mt19937_64 rng(kSceneSeed);
  std::uniform_real_distribution<double> unit_interval(0.0, 1.0);

  PoseVector true_poses;
  for (int c = 0; c < cameras; ++c) {
    const Eigen::Vector3d centre_w = 3.0 * std::cbrt(unit_interval(rng)) * UnitVector(rng);
    const double angle = EIGEN_PI * unit_interval(rng);
    Eigen::Isometry3d T_cw = Eigen::Isometry3d::Identity();
    T_cw.linear() = Eigen::AngleAxisd(angle, UnitVector(rng)).toRotationMatrix();
    T_cw.translation() = -T_cw.linear() * centre_w;
    true_poses.push_back(T_cw);
  }
  std::vector<Eigen::Vector3d> true_planes;
  for (int p = 0; p < planes; ++p) {
    true_planes.push_back((6.0 + 6.0 * unit_interval(rng)) * UnitVector(rng));
  }

  SyntheticScene scene;
  for (int c = 0; c < cameras; ++c) {
    for (int p = 0; p < planes; ++p) {
      scene.observations.push_back(geometry::ClosestPointCameraFromWorld(
          true_planes[p], true_poses[c].linear(), true_poses[c].translation()));
    }
  }
  for (int c = 0; c < cameras; ++c) {
    Eigen::Isometry3d start = true_poses[c];
    if (c > 0) {
      const Eigen::Vector3d omega = GaussianVector(rng, kRotationNoise);
      start.linear() = Eigen::AngleAxisd(omega.norm(), omega.normalized()).toRotationMatrix() * start.linear();
      start.translation() += GaussianVector(rng, kTranslationNoise);
    }
    scene.start_poses.push_back(start);
  }
  for (const Eigen::Vector3d& plane : true_planes) {
    scene.start_planes.push_back(plane + GaussianVector(rng, kPlaneNoise));
  }
  return scene;
}

// One scene per size, made on first use.
const SyntheticScene& Scene(int cameras, int planes) {
  static std::map<std::pair<int, int>, SyntheticScene> scenes;
  const auto key = std::make_pair(cameras, planes);
  auto found = scenes.find(key);
  if (found == scenes.end()) {
    found = scenes.emplace(key, MakeScene(cameras, planes)).first;
  }
  return found->second;
}

// Pose vertices 0 .. C − 1 (0 fixed), plane vertices C .. C + P − 1, one edge per camera and plane.
std::unique_ptr<planarkit::PlaneBAGraph> BuildGraph(const SyntheticScene& scene) {
  auto graph = std::make_unique<planarkit::PlaneBAGraph>();
  const int cameras = static_cast<int>(scene.start_poses.size());
  const int planes = static_cast<int>(scene.start_planes.size());
  for (int c = 0; c < cameras; ++c) {
    auto pose = std::make_unique<planarkit::VertexSE3Pose>();
    pose->setId(c);
    pose->setFixed(c == 0);
    pose->setEstimate(scene.start_poses[c]);
    graph->addVertex(std::move(pose));
  }
  for (int p = 0; p < planes; ++p) {
    auto plane = std::make_unique<planarkit::VertexSBAPlaneomg>();
    plane->setId(cameras + p);
    plane->setEstimate(scene.start_planes[p]);
    graph->addVertex(std::move(plane));
  }
  for (int c = 0; c < cameras; ++c) {
    for (int p = 0; p < planes; ++p) {
      auto edge = std::make_unique<planarkit::EdgeSE3ProjectPlane>();
      edge->setVertices(cameras + p, c);
      edge->setMeasurement(scene.observations[static_cast<std::size_t>(c * planes + p)]);
      edge->setInformation(Eigen::Matrix3d::Identity());
      graph->addEdge(std::move(edge));
    }
  }
  return graph;
}

// Arguments: cameras, planes, ceres::LinearSolverType.
void BM_PlaneBundleAdjustment(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const int planes = static_cast<int>(state.range(1));
  const auto linear_solver = static_cast<ceres::LinearSolverType>(state.range(2));
  const SyntheticScene& scene = Scene(cameras, planes);

  planarkit::SolverOptions options;
  options.max_iterations = kIterations;
  options.linear_solver = linear_solver;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  options.num_threads = 1;
  options.verbose = false;

  std::unique_ptr<planarkit::PlaneBAGraph> graph;
  planarkit::SolveSummary summary;
  for (auto _ : state) {
    state.PauseTiming();
    graph = BuildGraph(scene);
    state.ResumeTiming();
    // An external call whose result is read below, so nothing for the compiler to drop. DoNotOptimize is
    // not applied to summary.final_cost: with GCC 12 its "+m,r" constraint on a double lvalue left a
    // wrong value in it.
    summary = graph->optimize(options);
  }

  state.SetLabel(ceres::LinearSolverTypeToString(linear_solver));
  state.counters["initial_cost"] = summary.initial_cost;
  state.counters["final_cost"] = summary.final_cost;
  state.counters["iterations"] = summary.steps_taken;
  if (!summary.usable) {
    state.SkipWithError(summary.termination.c_str());
  }
}

void SceneSizes(benchmark::internal::Benchmark* bench) {
  const std::pair<int, int> sizes[] = {{5, 2}, {50, 10}, {200, 20}, {1000, 50}};
  for (const auto& [cameras, planes] : sizes) {
    if (cameras <= 200) {
      bench->Args({cameras, planes, ceres::DENSE_NORMAL_CHOLESKY});
    }
    bench->Args({cameras, planes, ceres::SPARSE_SCHUR});
    bench->Args({cameras, planes, ceres::SPARSE_NORMAL_CHOLESKY});
  }
}

BENCHMARK(BM_PlaneBundleAdjustment)
    ->ArgNames({"cameras", "planes", "solver"})
    ->Apply(SceneSizes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
