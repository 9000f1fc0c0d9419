// Scenes for the solver tests: random pose–plane scenes with partial visibility, the same scene as a
// fast-solver problem and as a Ceres graph, and comparisons of their estimates.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "planarkit/se3_pose.h"
#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_plane_solver.h"

namespace solver_test {

// The camera-frame closest-point vector, straight from the observation model of the scene files:
// m = n_c·d_c with n_c = R·n, d_c = d + n_c·t, for the plane v = n·d.
inline Eigen::Vector3d ObservePlane(const Eigen::Vector3d& v_w, const Eigen::Quaterniond& q_cw,
                                    const Eigen::Vector3d& t_cw) {
  const double d = v_w.norm();
  const Eigen::Vector3d n_c = q_cw * (v_w / d);
  return n_c * (d + n_c.dot(t_cw));
}

struct RandomSceneSpec {
  unsigned seed = 1;
  int cameras = 10;
  int planes = 6;
  int min_visible = 3;  // planes each camera sees, drawn uniformly in [min_visible, max_visible]
  int max_visible = 6;
  double measurement_noise = 0.0;  // σ of the observations, metres
  double rotation_noise = 0.01;    // σ of the initial guess (radians, metres, metres)
  double translation_noise = 0.05;
  double plane_noise = 0.05;
  int repeated_observations = 0;  // this many observations measured a second time, at the end of the list
};

// Cameras on a ring of radius 6 m with random orientations, planes with random normals at 3–10 m from
// the origin; each camera sees a random subset of the planes, every plane at least one camera. Pose 0's
// initial guess is its true pose.
// A recipe of `cameras` × `planes`, each camera seeing min_visible … max_visible planes, with measurement
// noise `noise` (metres) and `repeated` observations made twice.
inline RandomSceneSpec Recipe(unsigned seed, int cameras, int planes, int min_visible, int max_visible, double noise,
                              int repeated = 0) {
  RandomSceneSpec recipe;
  recipe.seed = seed;
  recipe.cameras = cameras;
  recipe.planes = planes;
  recipe.min_visible = min_visible;
  recipe.max_visible = max_visible;
  recipe.measurement_noise = noise;
  recipe.repeated_observations = repeated;
  return recipe;
}

inline planarkit::BAScene MakeRandomScene(const RandomSceneSpec& recipe) {
  std::mt19937 rng(recipe.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  auto random_vector = [&] { return Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)); };

  planarkit::BAScene scene;
  scene.num_cameras = recipe.cameras;
  scene.num_planes = recipe.planes;
  scene.has_ground_truth = true;
  for (int i = 0; i < recipe.cameras; ++i) {
    const double angle = 2.0 * M_PI * i / recipe.cameras;
    const Eigen::Vector3d centre_w(6.0 * std::cos(angle), 6.0 * std::sin(angle), 0.5 * gauss(rng));
    const Eigen::Quaterniond q_cw = Eigen::Quaterniond(gauss(rng), gauss(rng), gauss(rng), gauss(rng)).normalized();
    scene.true_poses.push_back(planarkit::SE3Pose::FromUnitRotation(q_cw, -(q_cw * centre_w)));
  }
  for (int k = 0; k < recipe.planes; ++k) {
    scene.true_planes.push_back(random_vector().normalized() * (3.0 + 7.0 * uniform(rng)));
  }
  for (int i = 0; i < recipe.cameras; ++i) {
    planarkit::SE3Pose pose = scene.true_poses[static_cast<std::size_t>(i)];
    if (i > 0) {
      const Eigen::Quaterniond q_cw =
          (planarkit::SO3Exp(recipe.rotation_noise * random_vector()) * pose.rotation()).normalized();
      const Eigen::Vector3d t_cw = pose.translation() + recipe.translation_noise * random_vector();
      pose = planarkit::SE3Pose::FromUnitRotation(q_cw, t_cw);
    }
    scene.initial_poses.push_back(pose);
  }
  for (int k = 0; k < recipe.planes; ++k) {
    scene.initial_planes.push_back(scene.true_planes[static_cast<std::size_t>(k)] + recipe.plane_noise * random_vector());
  }

  std::vector<std::vector<int>> visible(static_cast<std::size_t>(recipe.cameras));
  std::vector<int> order(static_cast<std::size_t>(recipe.planes));
  std::iota(order.begin(), order.end(), 0);
  for (int i = 0; i < recipe.cameras; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    const int count = std::uniform_int_distribution<int>(recipe.min_visible, recipe.max_visible)(rng);
    visible[static_cast<std::size_t>(i)].assign(order.begin(), order.begin() + std::min(count, recipe.planes));
  }
  for (int k = 0; k < recipe.planes; ++k) {  // no plane left unseen
    bool seen = false;
    for (const auto& planes : visible) {
      seen = seen || std::find(planes.begin(), planes.end(), k) != planes.end();
    }
    if (!seen) {
      visible[static_cast<std::size_t>(k % recipe.cameras)].push_back(k);
    }
  }
  for (int i = 0; i < recipe.cameras; ++i) {
    std::vector<int>& planes = visible[static_cast<std::size_t>(i)];
    std::sort(planes.begin(), planes.end());
    for (const int k : planes) {
      const planarkit::SE3Pose& pose = scene.true_poses[static_cast<std::size_t>(i)];
      planarkit::BASceneObservation observation;
      observation.camera = i;
      observation.plane = k;
      observation.m_c =
          ObservePlane(scene.true_planes[static_cast<std::size_t>(k)], pose.rotation(), pose.translation()) +
          recipe.measurement_noise * random_vector();
      scene.observations.push_back(observation);
    }
  }
  for (int o = 0; o < recipe.repeated_observations; ++o) {
    planarkit::BASceneObservation again =
        scene.observations[static_cast<std::size_t>(3 * o) % scene.observations.size()];
    again.m_c += recipe.measurement_noise * random_vector();
    scene.observations.push_back(again);
  }
  return scene;
}

// A random symmetric positive definite information matrix per observation (eigenvalues 0.5–4).
inline std::vector<Eigen::Matrix3d> RandomInformations(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> eigenvalue(0.5, 4.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<Eigen::Matrix3d> informations;
  for (std::size_t o = 0; o < count; ++o) {
    const Eigen::Matrix3d Q =
        Eigen::Quaterniond(gauss(rng), gauss(rng), gauss(rng), gauss(rng)).normalized().toRotationMatrix();
    const Eigen::Vector3d lambda(eigenvalue(rng), eigenvalue(rng), eigenvalue(rng));
    informations.push_back(Q * lambda.asDiagonal() * Q.transpose());
  }
  return informations;
}

// The scene's problem; observation o whitened by the upper Cholesky factor S of informations[o]
// (SᵀS = Λ) when informations is not empty.
inline planarkit::PosePlaneProblem MakeProblem(const planarkit::BAScene& scene,
                                               const std::vector<Eigen::Matrix3d>& informations = {}) {
  planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  for (std::size_t o = 0; o < informations.size(); ++o) {
    problem.observations[o].whitened = true;
    problem.observations[o].sqrt_information = informations[o].llt().matrixU();
  }
  return problem;
}

// The same scene as a Ceres graph (pose ids 0 .. C − 1, plane k id C + k), informations as for MakeProblem.
inline std::unique_ptr<planarkit::PlaneBAGraph> MakeGraph(const planarkit::BAScene& scene,
                                                          const std::vector<Eigen::Matrix3d>& informations = {}) {
  auto graph = std::make_unique<planarkit::PlaneBAGraph>();
  EXPECT_TRUE(planarkit::AddBASceneToGraph(scene, *graph));
  if (!informations.empty()) {
    const auto& edges = graph->edges();
    for (std::size_t o = 0; o < informations.size(); ++o) {
      EXPECT_TRUE(edges[o]->setInformation(informations[o]));
    }
  }
  return graph;
}

// Ten iterations run in full, as the benchmark runs them.
inline planarkit::SchurSolverOptions FullIterations(int iterations = 10) {
  planarkit::SchurSolverOptions options;
  options.max_iterations = iterations;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  return options;
}

inline planarkit::SolverOptions CeresFullIterations(int iterations = 10) {
  planarkit::SolverOptions options;
  options.max_iterations = iterations;
  options.linear_solver = ceres::DENSE_SCHUR;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  return options;
}

// The rotation angle between two orientations, radians.
inline double AngleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return planarkit::SO3Log(a * b.conjugate()).norm();
}

// Every pose and plane of the problem within `tolerance` (radians, metres) of the graph's.
inline void ExpectSameEstimates(const planarkit::PlaneBAGraph& graph, const planarkit::PosePlaneProblem& problem,
                                double tolerance) {
  const int cameras = static_cast<int>(problem.poses.size());
  for (int i = 0; i < cameras; ++i) {
    const planarkit::VertexSE3Pose* vertex = graph.poseVertex(i);
    ASSERT_NE(vertex, nullptr);
    const planarkit::PosePlaneProblem::Pose& pose = problem.poses[static_cast<std::size_t>(i)];
    EXPECT_LT(AngleBetween(vertex->rotation(), pose.T_cw.rotation()), tolerance) << "pose " << i;
    EXPECT_LT((vertex->translation() - pose.T_cw.translation()).norm(), tolerance) << "pose " << i;
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    const planarkit::VertexSBAPlaneomg* vertex = graph.planeVertex(cameras + static_cast<int>(k));
    ASSERT_NE(vertex, nullptr);
    EXPECT_LT((vertex->estimate() - problem.planes[k].v_w).norm(), tolerance) << "plane " << k;
  }
}

// Every pose and plane of the problem within `tolerance` of the scene's truth.
inline void ExpectAtTruth(const planarkit::BAScene& scene, const planarkit::PosePlaneProblem& problem,
                          double tolerance) {
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    EXPECT_LT(AngleBetween(scene.true_poses[i].rotation(), problem.poses[i].T_cw.rotation()), tolerance) << "pose " << i;
    EXPECT_LT((scene.true_poses[i].translation() - problem.poses[i].T_cw.translation()).norm(), tolerance) << "pose " << i;
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    EXPECT_LT((scene.true_planes[k] - problem.planes[k].v_w).norm(), tolerance) << "plane " << k;
  }
}

// The goal's rule for "the same final cost": relative difference below 1e-9, or both below 1e-20.
inline bool SameFinalCost(double a, double b) {
  if (a < 1e-20 && b < 1e-20) {
    return true;
  }
  return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

}  // namespace solver_test
