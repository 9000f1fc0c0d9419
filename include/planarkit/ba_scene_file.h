// Pose–plane bundle-adjustment scene files: a whole problem (true and initial poses and planes, and the
// observations) in one text file, so that every solver can be run on exactly the same work.
//
// Format: one record a line, fields separated by blanks (spaces, tabs; a trailing carriage return is
// ignored); blank lines and lines whose first non-blank character is '#' are skipped.
//   SIZE C P                             the first record, once: C ≥ 1 cameras, P ≥ 0 planes
//   GT_POSE i qw qx qy qz tx ty tz       true pose of camera i, world-to-camera (x_c = R·x_w + t),
//   INIT_POSE i qw qx qy qz tx ty tz     and its initial guess; the quaternion is written scalar FIRST
//   GT_PLANE k vx vy vz                  true plane k as its world closest-point vector v = n·d,
//   INIT_PLANE k vx vy vz                and its initial guess
//   OBS i k mx my mz                     plane k observed in camera i: the camera-frame closest-point
//                                        vector m = n_c·d_c, n_c = R·n, d_c = d + n_c·t
//   OBS i k mx my mz w00 w01 … w22       the same, with the square-root information W of m (1/metres),
//                                        row by row: the residual is weighed as W·(m − predicted), so the
//                                        information is Ω = WᵀW. An OBS without W weighs with the identity.
// The cost of a solution is ½ Σ |W·(m − predicted)|² over the OBS records (W = I when not given).
// Every camera and plane has exactly one INIT_ record; the GT_ records are all present or all absent.
// Indices are 0-based and within SIZE. Quaternions need not be unit (they are normalised on reading,
// unless unit to rounding already) but must not be zero; planes must lie off the world origin; a W must
// be invertible; every number must be finite. Pose 0 is the gauge: the problems built from a scene
// (ba_scene_problem.h) hold it fixed at its initial value.
//
// Errors name the source and the 1-based line: "scene.txt:12: OBS: camera 7 out of range [0, 5)".
#pragma once

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <iosfwd>
#include <string>
#include <vector>

#include "planarkit/export.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

struct BASceneObservation {
  int camera = 0;
  int plane = 0;
  Eigen::Vector3d m_c = Eigen::Vector3d::Zero();
  bool whitened = false;  // sqrt_information is written and used only when set
  Eigen::Matrix3d sqrt_information = Eigen::Matrix3d::Identity();
};

struct BAScene {
  int num_cameras = 0;
  int num_planes = 0;
  bool has_ground_truth = false;
  std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> true_poses;  // T_cw; empty without ground truth
  std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> initial_poses;
  std::vector<Eigen::Vector3d> true_planes;
  std::vector<Eigen::Vector3d> initial_planes;
  std::vector<BASceneObservation> observations;  // in file order
};

// Reads a scene from a stream; `source` names it in errors. On failure returns false, sets *error (when
// not null) and leaves *scene unspecified.
PLANARKIT_EXPORT bool ReadBAScene(std::istream& is, const std::string& source, BAScene* scene, std::string* error);
// Opens the file and reads it; a file that cannot be opened is an error naming it.
PLANARKIT_EXPORT bool LoadBAScene(const std::string& path, BAScene* scene, std::string* error);

// Writes the format above, numbers with 17 significant digits (read back to the same doubles). False,
// with the reason in *error (when not null), when the stream fails.
PLANARKIT_EXPORT bool WriteBAScene(std::ostream& os, const BAScene& scene, std::string* error = nullptr);

}  // namespace planarkit
