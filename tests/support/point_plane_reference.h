// Small depth-point scenes for the point-to-plane adjustment, and the plain
// reference formulation it is checked against: a Ceres problem with one
// residual per point, r_i = (n·x_w,i − d)/σ_i, x_w,i the point moved to the
// world by its pose (point_plane_pairs.h states the conventions). For tests and
// benchmarks only; it is what the compacted pairs must reproduce.
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <memory>
#include <random>
#include <vector>

#include "planarkit/point_plane_pairs.h"
#include "planarkit/se3_left_manifold.h"

namespace test_support {

// One (pose, plane) pair's points as measured, camera frame.
struct PointPairPoints {
  int pose = -1;
  int plane = -1;
  std::vector<planarkit::RayPoint> points;
};

struct PointPlaneScene {
  planarkit::PointPlaneProblem truth;  // pairs compacted from `points`
  std::vector<PointPairPoints> points;
};

struct PointSceneRecipe {
  unsigned seed = 1;
  int poses = 4;
  int points_per_pair = 40;
  double sigma_m = 0.01;  // along each ray
  // Every pose and plane moved by this, metres, along (1, 1, 1)/√3.
  double offset_m = 0.0;
};

// Cameras on a small arc looking at three walls of a box corner, so that every
// pose sees every plane and the normals span space (poses are fixed by their
// points; pose 0 fixes the gauge). Points are drawn on a 2 m square of each
// wall about its centre and moved along their rays by N(0, σ²).
inline PointPlaneScene MakePointPlaneScene(const PointSceneRecipe& recipe) {
  std::mt19937 rng(recipe.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const Eigen::Vector3d offset = recipe.offset_m * Eigen::Vector3d::Ones().normalized();
  PointPlaneScene scene;
  const Eigen::Vector3d normals[3] = {Eigen::Vector3d(1, 0.1, 0).normalized(), Eigen::Vector3d(0, 1, 0.05).normalized(),
                                      Eigen::Vector3d(0.1, 0, 1).normalized()};
  const double distances[3] = {-3.0, -2.5, -4.0};
  for (int k = 0; k < 3; ++k) scene.truth.AddPlane(normals[k], distances[k] + normals[k].dot(offset));
  for (int i = 0; i < recipe.poses; ++i) {
    const double a = 0.3 * i;
    const Eigen::Vector3d centre_w = offset + Eigen::Vector3d(0.5 * std::cos(a), 0.4 * std::sin(a), 0.2 * i);
    // Looking from the centre towards the corner at (−3, −2.5, −4) on average.
    const Eigen::Vector3d forward = (offset + Eigen::Vector3d(-3, -2.5, -4) - centre_w).normalized();
    const Eigen::Quaterniond q_wc = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), forward);
    scene.truth.AddPose(planarkit::SE3Pose::FromCameraToWorld(q_wc, centre_w), i == 0);
  }
  for (int i = 0; i < recipe.poses; ++i) {
    const planarkit::SE3Pose& T_cw = scene.truth.poses[static_cast<std::size_t>(i)].T_cw;
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector3d n = scene.truth.planes[static_cast<std::size_t>(k)].block.head<3>();
      const Eigen::Vector3d e1 = n.unitOrthogonal();
      const Eigen::Vector3d e2 = n.cross(e1);
      const Eigen::Vector3d wall_centre = offset + n * distances[k] + 1.5 * e1 - 1.0 * e2;
      PointPairPoints pair{i, k, {}};
      for (int j = 0; j < recipe.points_per_pair; ++j) {
        // One draw a statement: the order of draws inside one expression is the compiler's.
        const double along_e1 = uniform(rng);
        const double along_e2 = uniform(rng);
        const Eigen::Vector3d x_w = wall_centre + along_e1 * e1 + along_e2 * e2;
        const Eigen::Vector3d x_c = T_cw * x_w;
        planarkit::RayPoint point;
        point.u_c = x_c.normalized();
        point.sigma_m = recipe.sigma_m * (1.0 + 0.5 * j / recipe.points_per_pair);
        point.p_c = x_c + point.sigma_m * normal(rng) * point.u_c;
        pair.points.push_back(point);
      }
      scene.truth.AddPair(i, k, planarkit::CompactRayPoints(pair.points));
      scene.points.push_back(pair);
    }
  }
  return scene;
}

// The problem with every free pose moved by a rotation of about rotation_rad
// and a translation of about translation_m, and every plane tilted by about
// tilt_rad and shifted by shift_m (seeded draws).
inline planarkit::PointPlaneProblem Perturbed(planarkit::PointPlaneProblem problem, unsigned seed, double rotation_rad,
                                              double translation_m, double tilt_rad = 0.0, double shift_m = 0.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (auto& pose : problem.poses) {
    if (pose.fixed) continue;
    planarkit::Vector6d delta;
    for (int j = 0; j < 6; ++j) delta[j] = normal(rng) * (j < 3 ? rotation_rad : translation_m);
    pose.T_cw = pose.T_cw.LeftPlus(delta);
  }
  for (auto& plane : problem.planes) {
    Eigen::Vector3d tilt;
    for (int j = 0; j < 3; ++j) tilt[j] = normal(rng) * tilt_rad;  // in order, whatever the compiler
    plane.block.head<3>() = planarkit::SO3Exp(tilt) * Eigen::Vector3d(plane.block.head<3>());
    plane.block[3] += normal(rng) * shift_m;
  }
  return problem;
}

// r = (n·x_w − d)/σ, the pose block [qx qy qz qw tx ty tz] (quaternion read
// normalised), the plane block (n, d) with n as stored.
struct PointToPlaneResidual {
  PointToPlaneResidual(const Eigen::Vector3d& p_c, double sigma_m) : p_c_(p_c), inverse_sigma_(1.0 / sigma_m) {}

  template <typename T>
  bool operator()(const T* pose, const T* plane, T* residual) const {
    const Eigen::Quaternion<T> q_cw(pose[3], pose[0], pose[1], pose[2]);
    const Eigen::Matrix<T, 3, 1> t_cw(pose[4], pose[5], pose[6]);
    const Eigen::Matrix<T, 3, 1> x_w = q_cw.normalized().conjugate() * (p_c_.cast<T>() - t_cw);
    const Eigen::Matrix<T, 3, 1> n(plane[0], plane[1], plane[2]);
    residual[0] = (n.dot(x_w) - plane[3]) * T(inverse_sigma_);
    return true;
  }

  static ceres::CostFunction* Create(const Eigen::Vector3d& p_c, double sigma_m) {
    return new ceres::AutoDiffCostFunction<PointToPlaneResidual, 1, 7, 4>(new PointToPlaneResidual(p_c, sigma_m));
  }

 private:
  Eigen::Vector3d p_c_;
  double inverse_sigma_;
};

// The per-point Ceres problem over the blocks of `estimate` (poses 7 doubles,
// planes 4), which it reads and writes: poses on the library's SE(3) left
// manifold, planes on Ceres' sphere × line (the Hesse form's update). Fixed
// poses and planes are held constant.
class PerPointCeresProblem {
 public:
  PerPointCeresProblem(const planarkit::PointPlaneProblem& estimate, const std::vector<PointPairPoints>& points) {
    for (const auto& pose : estimate.poses) {
      std::array<double, 7> block{};
      Eigen::Map<Eigen::Vector4d>(block.data()) = pose.T_cw.rotation().coeffs();
      Eigen::Map<Eigen::Vector3d>(block.data() + 4) = pose.T_cw.translation();
      poses_.push_back(block);
    }
    for (const auto& plane : estimate.planes) {
      planes_.push_back({plane.block[0], plane.block[1], plane.block[2], plane.block[3]});
    }
    for (const PointPairPoints& pair : points) {
      for (const planarkit::RayPoint& point : pair.points) {
        problem_.AddResidualBlock(PointToPlaneResidual::Create(point.p_c, point.sigma_m), nullptr,
                                  poses_[static_cast<std::size_t>(pair.pose)].data(),
                                  planes_[static_cast<std::size_t>(pair.plane)].data());
      }
    }
    for (std::size_t i = 0; i < poses_.size(); ++i) {
      problem_.SetManifold(poses_[i].data(), new planarkit::SE3LeftManifold);
      if (estimate.poses[i].fixed) problem_.SetParameterBlockConstant(poses_[i].data());
    }
    for (std::size_t k = 0; k < planes_.size(); ++k) {
      problem_.SetManifold(planes_[k].data(),
                           new ceres::ProductManifold<ceres::SphereManifold<3>, ceres::EuclideanManifold<1>>());
      if (estimate.planes[k].fixed) problem_.SetParameterBlockConstant(planes_[k].data());
    }
  }

  ceres::Problem& problem() { return problem_; }
  // The free blocks, free poses first then free planes, in problem order (the
  // fast solver's layout).
  std::vector<double*> FreeBlocks(const planarkit::PointPlaneProblem& estimate) {
    std::vector<double*> blocks;
    for (std::size_t i = 0; i < poses_.size(); ++i) {
      if (!estimate.poses[i].fixed) blocks.push_back(poses_[i].data());
    }
    for (std::size_t k = 0; k < planes_.size(); ++k) {
      if (!estimate.planes[k].fixed) blocks.push_back(planes_[k].data());
    }
    return blocks;
  }

  ceres::Solver::Summary Solve(int max_iterations, double tolerance) {
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_SCHUR;
    options.max_num_iterations = max_iterations;
    options.function_tolerance = tolerance;
    options.gradient_tolerance = 0.0;
    options.parameter_tolerance = tolerance;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem_, &summary);
    return summary;
  }

  // The estimates written into `estimate`.
  void CopyTo(planarkit::PointPlaneProblem& estimate) const {
    for (std::size_t i = 0; i < poses_.size(); ++i) {
      estimate.poses[i].T_cw = planarkit::SE3Pose::FromBlock(poses_[i].data());
    }
    for (std::size_t k = 0; k < planes_.size(); ++k) {
      estimate.planes[k].block = Eigen::Map<const Eigen::Vector4d>(planes_[k].data());
    }
  }

 private:
  std::vector<std::array<double, 7>> poses_;
  std::vector<std::array<double, 4>> planes_;
  ceres::Problem problem_;
};

}  // namespace test_support
