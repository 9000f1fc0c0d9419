// Random draws of one trial: the perturbed initial guess and the noisy measurements.
//
// Each trial owns one std::mt19937_64 seeded with std::seed_seq{seed, trial}. Normal draws use the
// Box–Muller transform on the engine's raw output (std::normal_distribution is implementation-defined),
// two engine outputs per draw, so a trial's numbers depend on (seed, trial) alone. Draw order, fixed:
//   1. plane noise, plane after plane, x, y, z;
//   2. pose noise, every pose but the fixed one in order: rotation x, y, z, then translation x, y, z;
//   3. measurement noise, observation after observation, x, y, z;
//   4. outliers, observation after observation, six uniform draws each (see ReplaceWithOutliers).
// Every draw is made even when its deviation (or the outlier fraction) is 0, so changing one level leaves
// the others' draws alone.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/methods/solver.h"
#include "planarkit/lab/scenes/visibility.h"

namespace planarkit::lab {

struct NoiseLevels {
  double plane_m = 0.0;        // on each component of the initial closest-point vectors
  double rotation_rad = 0.0;   // on each component of the initial camera rotation vector
  double translation_m = 0.0;  // on each component of the initial camera centre
  double measurement_m = 0.0;  // on each component of each observed closest-point vector
};

class NoiseSource {
 public:
  NoiseSource(std::uint32_t seed, std::uint32_t trial);

  double Uniform();              // in [0, 1), 53 random bits
  double Normal();               // standard normal
  Eigen::Vector3d Normal3(double sigma);

 private:
  std::mt19937_64 engine_;
};

// The initial guess: the truth with plane noise on each closest-point vector and, for every pose but
// `fixed_pose`, the camera turned about its own centre, R_cw ← Exp(ω)·R_cw, and its centre moved,
// c_w ← c_w + τ (ω, τ drawn per component with the rotation and translation deviations).
SceneEstimate PerturbInitialGuess(const SceneEstimate& truth, int fixed_pose, const NoiseLevels& levels,
                                  NoiseSource& noise);

// The measurements: each observed plane's closest-point vector in the camera frame, plus noise.
PlaneBAProblem SimulateMeasurements(const SceneEstimate& truth, const std::vector<Observation>& observations,
                                    double measurement_sigma_m, NoiseSource& noise);

// Outlying measurements are at least this far (metres) from the origin of their camera when drawn as a
// random plane.
constexpr double kMinOutlierDistance_m = 0.5;
constexpr double kMaxOutlierDistance_m = 5.0;

// Replaces a fraction of the measurements with wrong ones, in place, and returns the indices replaced.
// Each measurement takes six uniform draws u1 … u6, whatever the fraction: it is replaced when
// u1 < fraction, so a larger fraction replaces a superset. The wrong observation keeps the measurement's
// noise, m − (true closest-point vector), and swaps the true vector for
//   u2 < ½: another plane's true closest-point vector in the same camera, the plane picked by u3 among the
//           problem's others (a wrong association);
//   else:   a random plane in the camera frame, its normal uniform on the sphere (u4, u5) and its distance
//           uniform in [kMinOutlierDistance_m, kMaxOutlierDistance_m] (u6).
// A problem with one plane has no other plane to take, and draws a random one instead.
std::vector<int> ReplaceWithOutliers(const SceneEstimate& truth, double fraction, NoiseSource& noise,
                                     PlaneBAProblem& problem);

}  // namespace planarkit::lab
