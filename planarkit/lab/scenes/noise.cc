/*
 * Draws the random parts of a trial: the perturbed initial guess, the noisy plane measurements and
 * the outliers. The functions advance one shared NoiseSource, so what each receives depends on the
 * calls made before it. ReplaceWithOutliers edits a problem whose measurements already carry
 * noise, and needs the same truth they were made from to separate that noise again.
 */
#include "planarkit/lab/scenes/noise.h"

#include <algorithm>
#include <cmath>

#include "geometry/plane_observation.h"

namespace planarkit::lab {
namespace {

constexpr double kTwoPi = 6.28318530717958647692;

// The rotation by |ω| about ω / |ω|.
Eigen::Quaterniond RotationFromVector(const Eigen::Vector3d& omega) {
  const double angle = omega.norm();
  // Avoids dividing zero by zero for the axis when the rotation deviation is 0.
  if (angle == 0.0) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, omega / angle));
}

}  // namespace

NoiseSource::NoiseSource(std::uint32_t seed, std::uint32_t trial) {
  std::seed_seq sequence{seed, trial};
  engine_.seed(sequence);
}

// The shift keeps the top 53 bits, which a double holds exactly, so the largest result is 1 − 2⁻⁵³
// and never 1.
double NoiseSource::Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

double NoiseSource::Normal() {
  // Box–Muller with u1 in (0, 1], so the logarithm is finite.
  const double u1 = 1.0 - Uniform();
  const double u2 = Uniform();
  // The transform's sine partner is discarded, so no spare value is carried between calls.
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

Eigen::Vector3d NoiseSource::Normal3(double sigma) {
  // Separate statements fix the order x, y, z; draws placed in an argument list could be evaluated
  // in any order.
  const double x = Normal();
  const double y = Normal();
  const double z = Normal();
  return sigma * Eigen::Vector3d(x, y, z);
}

SceneEstimate PerturbInitialGuess(const SceneEstimate& truth, int fixed_pose, const NoiseLevels& levels,
                                  NoiseSource& noise) {
  SceneEstimate guess = truth;
  for (Eigen::Vector3d& v_w : guess.planes) v_w += noise.Normal3(levels.plane_m);
  for (std::size_t j = 0; j < guess.poses.size(); ++j) {
    if (static_cast<int>(j) == fixed_pose) continue;
    SE3Pose& pose = guess.poses[j];
    const Eigen::Vector3d omega = noise.Normal3(levels.rotation_rad);
    const Eigen::Vector3d tau_w = noise.Normal3(levels.translation_m);
    const Eigen::Vector3d c_w = pose.Centre() + tau_w;
    const Eigen::Quaterniond q_cw = (RotationFromVector(omega) * pose.rotation()).normalized();
    // The translation is rebuilt from the moved centre. Keeping the old one would make the
    // rotation shift the centre as well.
    pose = SE3Pose::FromUnitRotation(q_cw, -(q_cw * c_w));
  }
  return guess;
}

PlaneBAProblem SimulateMeasurements(const SceneEstimate& truth, const std::vector<Observation>& observations,
                                    double measurement_sigma_m, NoiseSource& noise) {
  PlaneBAProblem problem;
  problem.num_poses = static_cast<int>(truth.poses.size());
  problem.num_planes = static_cast<int>(truth.planes.size());
  problem.fixed_pose = 0;
  problem.measurements.reserve(observations.size());
  for (const Observation& observation : observations) {
    const SE3Pose& pose = truth.poses[observation.camera];
    PlaneMeasurement measurement;
    measurement.plane = observation.plane;
    measurement.camera = observation.camera;
    measurement.m_c = geometry::ClosestPointCameraFromWorld(truth.planes[observation.plane],
                                                            pose.rotationMatrix(), pose.translation()) +
                      noise.Normal3(measurement_sigma_m);
    problem.measurements.push_back(measurement);
  }
  return problem;
}

std::vector<int> ReplaceWithOutliers(const SceneEstimate& truth, double fraction, NoiseSource& noise,
                                     PlaneBAProblem& problem) {
  std::vector<int> replaced;
  const int planes = static_cast<int>(truth.planes.size());
  for (std::size_t i = 0; i < problem.measurements.size(); ++i) {
    double u[6];
    // All six are drawn before the test, so a skipped measurement uses as many as a replaced one.
    for (double& draw : u) draw = noise.Uniform();
    if (!(u[0] < fraction)) continue;

    PlaneMeasurement& measurement = problem.measurements[i];
    const SE3Pose& pose = truth.poses[measurement.camera];
    const Eigen::Matrix3d R_cw = pose.rotationMatrix();
    auto observed = [&](int plane) {
      return geometry::ClosestPointCameraFromWorld(truth.planes[plane], R_cw, pose.translation());
    };
    const Eigen::Vector3d measurement_noise = measurement.m_c - observed(measurement.plane);
    Eigen::Vector3d wrong;
    if (u[1] < 0.5 && planes > 1) {
      // The step lies between 1 and planes − 1, so the sum never wraps back to the same plane.
      // With 4 planes and u[2] = 0.7 the step is 1 + 2 = 3, and plane 2 becomes plane 1. The
      // minimum guards against the product rounding up.
      const int step = 1 + std::min(static_cast<int>(u[2] * (planes - 1)), planes - 2);
      wrong = observed((measurement.plane + step) % planes);
    } else {
      // A uniform cosine, not a uniform angle, spreads normals evenly over the sphere; uniform
      // angles would crowd the poles.
      const double cos_polar = 2.0 * u[3] - 1.0;
      const double sin_polar = std::sqrt(std::max(0.0, 1.0 - cos_polar * cos_polar));
      const double azimuth = kTwoPi * u[4];
      const Eigen::Vector3d n_c(sin_polar * std::cos(azimuth), sin_polar * std::sin(azimuth), cos_polar);
      wrong = n_c * (kMinOutlierDistance_m + (kMaxOutlierDistance_m - kMinOutlierDistance_m) * u[5]);
    }
    measurement.m_c = wrong + measurement_noise;
    replaced.push_back(static_cast<int>(i));
  }
  return replaced;
}

}  // namespace planarkit::lab
