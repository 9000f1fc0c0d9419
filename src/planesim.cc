// planesim: a plane bundle-adjustment simulation. Reads a camera trajectory and a set of planes, keeps
// the planes every camera sees, records them in each camera, perturbs copies of planes and poses,
// reports how far the copies lie from the truth and runs a pose–plane bundle adjustment from them.
#include "planesim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "geometry/plane_representations.h"
#include "geometry/structure_error.h"
#include "planarkit/planar.h"
#include "standard_descriptors.h"

namespace planesim {

namespace {

// Three points name a plane only when the two edge vectors from the third point enclose a real angle:
// |N| = |a|·|b|·sin(angle) must exceed this sine times |a|·|b|, which does not depend on the scale.
constexpr double kMinEdgeSine = 1e-9;

// A plane closer to the world origin than this fraction of its points' coordinate size counts as passing
// through the origin.
constexpr double kMinRelativeOriginDistance = 1e-9;

// Each label is 42 characters; the value follows it directly.
constexpr char kStructureLabel[] = "RMSE for the structure is:                ";
constexpr char kRotationLabel[] = "RMSE for the rotation of camera is:       ";
constexpr char kTranslationLabel[] = "RMSE for the translation of camera is:    ";
// sizeof counts the terminating null as well, so a label of 42 characters measures 43.
static_assert(sizeof(kStructureLabel) == 43 && sizeof(kRotationLabel) == 43 &&
                  sizeof(kTranslationLabel) == 43,
              "report labels are 42 characters");

// "1 complete record", "3 complete records".
std::string CompleteRecords(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " complete record" : " complete records");
}

// Reads only the rotation block and the translation column. The bottom row comes from the
// identity, whatever the frame's matrix holds there. AddNoise and ComputeErrorSums both read
// frames through this.
Eigen::Isometry3d PoseOfFrame(const sFrame& frame) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = frame.Tcw_.topLeftCorner<3, 3>();
  T.translation() = frame.Tcw_.topRightCorner<3, 1>();
  return T;
}

}  // namespace

// ---- Input files -------------------------------------------------------------------------------------

std::vector<TrajectoryRecord> readTrajectoryRecords(std::istream& trajFile) {
  std::vector<TrajectoryRecord> records;
  // One pass reads an id, which is dropped, and then the record's numbers. A newline after the
  // last record leaves the stream good, so one more pass starts, fails on the id and adds nothing.
  // Text that is not a number sets the fail state for good: the records before it are kept and
  // everything after it is ignored.
  while (trajFile.good()) {
    int id = 0;
    trajFile >> id;
    TrajectoryRecord curPose = TrajectoryRecord::Zero();
    for (int k = 0; k < curPose.size(); ++k) {
      double value = 0.0;
      trajFile >> value;
      if (!trajFile.fail()) {
        curPose[k] = value;
      }
    }
    // Kept when its last number was read in full: the end of the file may stop that number.
    if (!trajFile.fail()) {
      records.push_back(curPose);
    }
  }
  return records;
}

std::vector<PlaneRecord> readPlaneRecords(std::istream& planesFile) {
  std::vector<PlaneRecord> records;
  // The same scheme as readTrajectoryRecords: an id that is dropped, then three coordinates for
  // each point. A record cut short by the end of the file or by unreadable text is discarded
  // whole, and reading stops there.
  while (planesFile.good()) {
    int id = 0;
    planesFile >> id;
    PlaneRecord curPlane;
    for (Eigen::Vector3d& curPoint : curPlane) {
      curPoint.setZero();
      for (int c = 0; c < 3; ++c) {
        double value = 0.0;
        planesFile >> value;
        if (!planesFile.fail()) {
          curPoint[c] = value;
        }
      }
    }
    if (!planesFile.fail()) {
      records.push_back(curPlane);
    }
  }
  return records;
}

// A file that cannot be opened leaves the stream in its failed state, so the reader's loop never
// starts and the result is an empty list, with no message.
std::vector<PlaneRecord> readPlaneFile() {
  std::ifstream planesFile(kPlanePath);
  return readPlaneRecords(planesFile);
}

// Turns one record (translation x, y, z, then quaternion x, y, z, w) into a world-to-camera pose.
// Returns nullopt for a value that is not finite, an all-zero quaternion or a camera centre that
// overflows. The quaternion may have any other length, as it is normalised here.
std::optional<Eigen::Isometry3d> PoseFromRecord(const TrajectoryRecord& camPose) {
  if (!camPose.allFinite()) {
    return std::nullopt;
  }
  Eigen::Quaterniond q(camPose[6], camPose[3], camPose[4], camPose[5]);  // (w, x, y, z)
  if (q.coeffs().cwiseAbs().maxCoeff() == 0.0) {
    return std::nullopt;
  }
  // Scaled to a largest component of 1 before the norm is taken, so that neither huge components (whose
  // squares overflow) nor subnormal ones (whose squares vanish, and whose norm carries too few digits to
  // divide by) lose the rotation.
  q.coeffs() /= q.coeffs().cwiseAbs().maxCoeff();
  // For example (0, 0, 3e200, 4e200) was scaled to (0, 0, 0.75, 1), whose norm is 1.25, and
  // becomes (0, 0, 0.6, 0.8). Squaring the original components would have given infinity.
  q.normalize();

  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = q.toRotationMatrix();
  T.translation() = camPose.head<3>();
  // The inverse's translation is the camera centre, −Rᵀ·t. Each component is a sum of three
  // products, so it can overflow although every component of t is finite.
  if (!T.inverse(Eigen::Isometry).translation().allFinite()) {
    return std::nullopt;
  }
  return T;
}

// All or nothing: either nCams frames and poses are appended, or a message goes to errors and both
// lists stay as they were. Records beyond the first nCams are not examined, and nCams ≤ 0 succeeds
// without adding anything.
bool CreateCameras(const std::vector<TrajectoryRecord>& records, const std::string& source,
                   FrameList& vFrames, PoseList& gtpose, int nCams, std::ostream& errors) {
  // The clamp has to come before the cast: −1 converted to size_t would become a huge count that
  // no file could satisfy.
  const std::size_t needed = static_cast<std::size_t>(std::max(nCams, 0));
  if (records.size() < needed) {
    errors << "planesim: trajectory file " << source << " holds " << CompleteRecords(records.size()) << ", "
           << needed << " needed" << std::endl;
    return false;
  }

  // Poses are gathered here first, so that a bad record in the middle of the file cannot leave the
  // caller's lists half filled.
  PoseList poses;
  for (std::size_t i = 0; i < needed; ++i) {
    const std::optional<Eigen::Isometry3d> pose = PoseFromRecord(records[i]);
    if (!pose) {
      errors << "planesim: trajectory file " << source << " (" << CompleteRecords(records.size())
             << "): record " << i + 1
             << " is not a pose (quaternion of length zero, a value that is not finite, or a camera centre"
                " beyond the range of doubles)"
             << std::endl;
      return false;
    }
    poses.push_back(*pose);
  }

  // Frame and pose are appended in pairs. ComputeErrorSums later matches the two lists by index,
  // so they have to stay in step.
  for (const Eigen::Isometry3d& pose : poses) {
    vFrames.emplace_back(pose.matrix());
    gtpose.push_back(pose);
  }
  return true;
}

bool CreateCameras(FrameList& vFrames, PoseList& gtpose, int nCams) {
  std::ifstream trajFile(kTrajectoryPath);
  // Checked separately because an unopened stream would otherwise read as zero records and be
  // reported as a file that is too short.
  if (!trajFile.is_open()) {
    std::cerr << "planesim: cannot open trajectory file " << kTrajectoryPath << " (" << CompleteRecords(0)
              << ", " << std::max(nCams, 0) << " needed)" << std::endl;
    return false;
  }
  return CreateCameras(readTrajectoryRecords(trajFile), kTrajectoryPath, vFrames, gtpose, nCams,
                       std::cerr);
}

// ---- Scene planes ------------------------------------------------------------------------------------

std::optional<Eigen::Vector4d> FitScenePlane(const PlaneRecord& curPlane) {
  const Eigen::Vector3d& p1 = curPlane[0];
  const Eigen::Vector3d& p2 = curPlane[1];
  const Eigen::Vector3d& p3 = curPlane[2];
  // Only the three points that span the edge vectors are tested here. The later test on the fitted
  // result catches a plane that is not finite for another reason.
  if (!p1.allFinite() || !p2.allFinite() || !p3.allFinite()) {
    return std::nullopt;
  }

  // The same edge vectors CreatePlanebyPoints builds its normal from.
  const Eigen::Vector3d a = p1 - p3;
  const Eigen::Vector3d b = p2 - p3;
  // Written as a negated "greater than" so that NaN and coincident points (0 > 0) are refused too.
  // With a = (1, 0, 0) and b = (1, 1e-10, 0), |N| is 1e-10, below the limit of about 1e-9, so the
  // points count as collinear.
  if (!(a.cross(b).norm() > kMinEdgeSine * a.norm() * b.norm())) {
    return std::nullopt;
  }
  // Edges so short (below about 1e-77) that |N|² falls among the subnormal numbers leave N / |N| short
  // of unit length.
  if (!(a.cross(b).squaredNorm() >= std::numeric_limits<double>::min())) {
    return std::nullopt;
  }

  const Eigen::Vector4d curPlane_hesse =
      geometry::CreatePlanebyPoints(p1.homogeneous(), p2.homogeneous(), p3.homogeneous(),
                                    curPlane[3].homogeneous());
  if (!curPlane_hesse.allFinite()) {
    return std::nullopt;
  }

  const double scale = std::max({p1.norm(), p2.norm(), p3.norm()});
  // The scene stores a plane as n·d, which loses the normal as d goes to zero, and
  // FeatureDetection divides by its length. The limit grows with the coordinates: points about 10
  // from the origin need |d| above about 1e-8.
  if (!(std::abs(curPlane_hesse[3]) > kMinRelativeOriginDistance * scale)) {
    return std::nullopt;
  }
  return curPlane_hesse;
}

// Moves the plane into each of the first nCameras frames and counts those in which its signed
// distance is not negative. The sign depends on which way the fitted normal points, so the Hesse
// form has to be passed as fitted, not rebuilt from n·d.
bool SeenByEveryFrame(const Eigen::Vector4d& curPlane_hesse, const FrameList& vFrames) {
  Eigen::Vector4d homo_para_w;
  geometry::HesseToHomogenous(curPlane_hesse.head<3>(), curPlane_hesse[3], homo_para_w);

  const std::size_t nFrames = std::min(static_cast<std::size_t>(nCameras), vFrames.size());
  int n_obervation_times = 0;
  for (std::size_t j = 0; j < nFrames; ++j) {
    const Eigen::Vector4d homo_para_c = geometry::PlaneCameraFromWorld(vFrames[j].Tcw_, homo_para_w);
    // The homogeneous vector is (n, −d) up to scale: the minus sign recovers d, and dividing by
    // the length of the first three components removes the scale.
    const double d_c = -homo_para_c[3] / homo_para_c.head<3>().norm();
    // Only a negative distance hides the plane: a camera centre on the plane counts as seeing it.
    if (d_c < 0.0) {
      continue;
    }
    ++n_obervation_times;
  }
  // Compared with nCameras and not with nFrames, so a list with fewer frames than nCameras accepts
  // no plane at all.
  return n_obervation_times == nCameras;
}

// Walks the records in order and appends those that fit a plane and are seen by every frame,
// stopping once nMapplanes have been added. Refused records are skipped without a message. A
// plane's position in the list matters later: FeatureDetection uses it as the plane's key.
void CreateSceneFeatures(const FrameList& vFrames, const std::vector<PlaneRecord>& planesPoints,
                         PlaneList& PlaneFeature) {
  int cnt = 0;
  for (const PlaneRecord& curPlane : planesPoints) {
    const std::optional<Eigen::Vector4d> curPlane_hesse = FitScenePlane(curPlane);
    if (curPlane_hesse && SeenByEveryFrame(*curPlane_hesse, vFrames)) {
      // Stores the closest-point vector n·d. (n, d) and (−n, −d) give the same vector, so the sign
      // chosen by the fit is not kept.
      PlaneFeature.push_back(curPlane_hesse->head<3>() * (*curPlane_hesse)[3]);
      ++cnt;
    }
    if (cnt == nMapplanes) {
      break;
    }
  }
}

void CreateSceneFeatures(const FrameList& vFrames, PlaneList& PlaneFeature) {
  CreateSceneFeatures(vFrames, readPlaneFile(), PlaneFeature);
}

// ---- Observation -------------------------------------------------------------------------------------

void FeatureDetection(const PlaneList& scenefeatures, FrameList& vframes) {
  // The index in the list becomes the observation key, and BuildPlaneBAGraph looks observations up
  // by the same index. Planes must therefore not be reordered or removed between the two calls.
  for (std::size_t planeID = 0; planeID < scenefeatures.size(); ++planeID) {
    const Eigen::Vector3d& v_w = scenefeatures[planeID];
    const double d_w = v_w.norm();
    Eigen::Vector4d homo_para_w;
    // Splits n·d into (n, −d) with d positive: (0, 0, 4) becomes (0, 0, 1, −4). A zero vector
    // would divide by zero; FitScenePlane keeps such planes out of the scene.
    homo_para_w << v_w / d_w, -d_w;

    for (sFrame& frame : vframes) {
      const Eigen::Vector4d homo_para_c = geometry::PlaneCameraFromWorld(frame.Tcw_, homo_para_w);
      Eigen::Vector3d n_c;
      double d_c = 0.0;
      planarkit::QuatPlane::HomogeneousToHesse(homo_para_c, n_c, d_c);
      // try_emplace leaves an existing entry alone, so a second run over the same frames does not
      // replace measurements already recorded.
      frame.per_plane_feature_.try_emplace(static_cast<int>(planeID), n_c * d_c);
    }
  }
}

// ---- Noise -------------------------------------------------------------------------------------------

void AddNoise(FrameList& vFrames, PlaneList& vpGeometryFeatures, double gs_noise, double cam_noise,
              cv::RNG& rng) {
  // One statement per draw: the order of the draws is part of the behaviour.
  for (Eigen::Vector3d& plane : vpGeometryFeatures) {
    // As constructor arguments the three calls could run in any order the compiler picks, and the
    // same seed could then give different noise.
    const double nx = rng.gaussian(gs_noise);
    const double ny = rng.gaussian(gs_noise);
    const double nz = rng.gaussian(gs_noise);
    plane += Eigen::Vector3d(nx, ny, nz);
  }

  // Frame 0 is left exact. It is also the pose that BuildPlaneBAGraph holds fixed, so the
  // adjustment is anchored to the true pose.
  for (std::size_t i = 1; i < vFrames.size(); ++i) {
    // Rotation angles are drawn first, in the order z, y, x, then the translation in the order x,
    // y, z. cam_noise is the standard deviation of both, in radians for the angles and in scene
    // units for the translation.
    const double tz = rng.gaussian(cam_noise);
    const double ty = rng.gaussian(cam_noise);
    const double tx = rng.gaussian(cam_noise);
    const double x = rng.gaussian(cam_noise);
    const double y = rng.gaussian(cam_noise);
    const double z = rng.gaussian(cam_noise);

    Eigen::Isometry3d noise = Eigen::Isometry3d::Identity();
    noise.linear() = Eigen::AngleAxisd(tz, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                     Eigen::AngleAxisd(ty, Eigen::Vector3d::UnitY()).toRotationMatrix() *
                     Eigen::AngleAxisd(tx, Eigen::Vector3d::UnitX()).toRotationMatrix();
    noise.translation() = Eigen::Vector3d(x, y, z);

    Eigen::Matrix4d& Tcw = vFrames[i].Tcw_;
    // The noise multiplies from the right, so it acts on world points before the true pose does:
    // the new translation is R·(x, y, z) + t. The frame's recorded observations are not touched.
    const Eigen::Isometry3d noisy = PoseOfFrame(vFrames[i]) * noise;
    Tcw.topLeftCorner<3, 3>() = noisy.linear();
    Tcw.topRightCorner<3, 1>() = noisy.translation();
  }
}

// Seeds from the tick counter, so the noise differs from run to run. Pass a generator to the other
// overload for repeatable noise.
void AddNoise(FrameList& vFrames, PlaneList& vpGeometryFeatures, double gs_noise, double cam_noise) {
  cv::RNG rng(static_cast<uint64_t>(cv::getTickCount()));
  AddNoise(vFrames, vpGeometryFeatures, gs_noise, cam_noise, rng);
}

// ---- Error report ------------------------------------------------------------------------------------

ErrorSums ComputeErrorSums(const PlaneList& PlaneFeature, const PlaneList& vNoisyGeomeryPlaneFeatures,
                           const PoseList& gt_cam_pose, const FrameList& vNoisyCameras) {
  ErrorSums sums;
  // Planes are paired by index, and entries without a partner in the other list are left out of
  // the sum.
  const std::size_t nPlanes = std::min(vNoisyGeomeryPlaneFeatures.size(), PlaneFeature.size());
  for (std::size_t i = 0; i < nPlanes; ++i) {
    sums.error_structure += geometry::PlaneStructureError(vNoisyGeomeryPlaneFeatures[i], PlaneFeature[i]);
  }

  const std::size_t nFrames = std::min(vNoisyCameras.size(), gt_cam_pose.size());
  for (std::size_t i = 0; i < nFrames; ++i) {
    const Eigen::Isometry3d noise_cam = PoseOfFrame(vNoisyCameras[i]);
    const Eigen::Isometry3d& gt_cam = gt_cam_pose[i];
    // For a pose disturbed by AddNoise, gt⁻¹ · (gt · noise) gives back the noise itself. A noise
    // of 0.1 rad about Z with translation (3, 0, 4) adds 0.1 to the rotation sum and 5 to the
    // translation sum.
    const Eigen::Isometry3d pose_err = gt_cam.inverse(Eigen::Isometry) * noise_cam;
    sums.error_cam_rotation += Eigen::AngleAxisd(pose_err.linear()).angle();
    sums.error_cam_translation += pose_err.translation().norm();
  }
  return sums;
}

// Turns the sums into per-plane and per-camera values. The divisors are the configured nMapplanes
// and nCameras, not the number of entries that were summed.
void PrintErrorReport(std::ostream& os, const ErrorSums& sums) {
  os << kStructureLabel << sums.error_structure / static_cast<double>(nMapplanes) << std::endl;
  os << kRotationLabel << sums.error_cam_rotation / static_cast<double>(nCameras) << std::endl;
  os << kTranslationLabel << sums.error_cam_translation / static_cast<double>(nCameras) << std::endl;
}

// ---- Plane bundle adjustment -------------------------------------------------------------------------

void BuildPlaneBAGraph(const FrameList& vNoisyCameras, const PlaneList& vpNoiseGeometryFeatures,
                       planarkit::PlaneBAGraph& graph) {
  const int nPoses = static_cast<int>(std::min(static_cast<std::size_t>(nCameras), vNoisyCameras.size()));
  for (int i = 0; i < nPoses; ++i) {
    const Eigen::Matrix4d& Tcw = vNoisyCameras[i].Tcw_;
    // A skipped pose leaves a gap in the ids instead of shifting the later ones, so a pose id is
    // still its frame index.
    if (!Tcw.allFinite()) {
      std::cerr << "planesim: pose of frame " << i << " is not finite; left out of the graph" << std::endl;
      continue;
    }
    auto pose = std::make_unique<planarkit::VertexSE3Pose>();
    pose->setId(i);
    // The observations depend only on how planes and cameras lie relative to each other. Without
    // one fixed pose the whole scene could be moved rigidly at no change in cost.
    pose->setFixed(i == 0);
    pose->setEstimate(Eigen::Quaterniond(Eigen::Matrix3d(Tcw.topLeftCorner<3, 3>())),
                      Tcw.topRightCorner<3, 1>());
    graph.addVertex(std::move(pose));
  }

  for (std::size_t i = 0; i < vpNoiseGeometryFeatures.size(); ++i) {
    const int plane_index = static_cast<int>(i);
    // The offset keeps plane ids apart from pose ids, which holds as long as it is not smaller
    // than nPoses.
    const int plane_id = plane_index + kPlaneVertexIdOffset;
    if (!vpNoiseGeometryFeatures[i].allFinite()) {
      std::cerr << "planesim: plane " << plane_index << " is not finite; left out of the graph" << std::endl;
      continue;
    }
    auto plane = std::make_unique<planarkit::VertexSBAPlaneomg>();
    plane->setId(plane_id);
    plane->setFixed(false);
    plane->setEstimate(vpNoiseGeometryFeatures[i]);
    graph.addVertex(std::move(plane));

    for (int j = 0; j < nPoses; ++j) {
      // A pose left out above has no vertex, so no edge may refer to it: NonFiniteInitialResidual
      // dereferences both ends of an edge without a null check.
      if (graph.poseVertex(j) == nullptr) {
        continue;
      }
      const auto& observations = vNoisyCameras[j].per_plane_feature_;
      // Looked up by the plane's list index, not by its vertex id, because that is the key
      // FeatureDetection stored. A frame without an entry simply gets no edge.
      const auto observation = observations.find(plane_index);
      if (observation == observations.end()) {
        continue;
      }
      if (!observation->second.allFinite()) {
        std::cerr << "planesim: observation of plane " << plane_index << " in frame " << j
                  << " is not finite; left out of the graph" << std::endl;
        continue;
      }
      auto edge = std::make_unique<planarkit::EdgeSE3ProjectPlane>();
      edge->setVertices(plane_id, j);
      edge->setMeasurement(observation->second);
      // The identity weights the three components of the closest-point difference equally, for
      // every observation.
      edge->setInformation(Eigen::Matrix3d::Identity());
      graph.addEdge(std::move(edge));
    }
  }
}

planarkit::SolverOptions PlaneBASolverOptions() {
  planarkit::SolverOptions options;
  options.max_iterations = 10;
  // Solves the normal equations as one dense matrix. Its storage grows with the square of the
  // number of unknowns, which suits a small scene but not a large one.
  options.linear_solver = ceres::DENSE_NORMAL_CHOLESKY;
  options.verbose = true;
  return options;
}

// Evaluates each edge once at the starting estimates and returns a message for the first one that
// cannot be used, or nullopt if the solver can start. Naming the plane and frame tells the user
// more than a failed solve would.
std::optional<std::string> NonFiniteInitialResidual(const planarkit::PlaneBAGraph& graph) {
  for (const auto& edge : graph.edges()) {
    // Both lookups must succeed. BuildPlaneBAGraph guarantees this by adding an edge only after
    // its plane vertex and only for a pose that is present.
    const planarkit::VertexSBAPlaneomg* plane = graph.planeVertex(edge->planeId());
    const planarkit::VertexSE3Pose* pose = graph.poseVertex(edge->poseId());
    // The residual and its derivatives as the solver will first evaluate them (blocks: plane, pose).
    const std::unique_ptr<ceres::CostFunction> cost(edge->createCostFunction());
    Eigen::Vector3d residual;
    // Ceres writes Jacobians row by row, hence the explicit RowMajor. The pose has seven columns
    // because the derivative is taken over all stored parameters, not over its six degrees of
    // freedom.
    Eigen::Matrix<double, 3, 3, Eigen::RowMajor> residual_H_plane;
    Eigen::Matrix<double, 3, 7, Eigen::RowMajor> residual_H_pose;
    const double* parameters[] = {plane->data(), pose->data()};
    double* jacobians[] = {residual_H_plane.data(), residual_H_pose.data()};
    const bool evaluated = cost->Evaluate(parameters, residual.data(), jacobians);
    // The cost squares the residual: one beyond about 1e154 is as unusable as an infinite one.
    if (!evaluated || !residual.allFinite() || !std::isfinite(residual.squaredNorm()) ||
        !residual_H_plane.allFinite() || !residual_H_pose.allFinite()) {
      return "the initial residual of plane " + std::to_string(edge->planeId() - kPlaneVertexIdOffset) +
             " in frame " + std::to_string(edge->poseId()) +
             " or its derivative is not finite: a pose or plane beyond the range the adjustment can use";
    }
  }
  // Squares that are finite one by one can still overflow as a sum: ten of 1e308 make 1e309,
  // beyond the largest double.
  if (!std::isfinite(graph.cost())) return "the initial cost is not finite";
  return std::nullopt;
}

// Returns whether the adjustment gave a usable result; on failure the reason has gone to standard
// error. The inputs are not modified: the refined estimates live in the local graph and go with it
// on return.
bool SolveBA(const FrameList& vNoisyCameras, const PlaneList& vpNoiseGeometryFeatures) {
  planarkit::PlaneBAGraph optimizer;
  BuildPlaneBAGraph(vNoisyCameras, vpNoiseGeometryFeatures, optimizer);
  if (const std::optional<std::string> problem = NonFiniteInitialResidual(optimizer)) {
    std::cerr << "planesim: " << *problem << std::endl;
    return false;
  }
  const planarkit::SolveSummary summary = optimizer.optimize(PlaneBASolverOptions());
  if (!summary.usable) {
    std::cerr << "planesim: the bundle adjustment failed: " << summary.termination << std::endl;
    return false;
  }
  return true;
}

// std::cout and C stdio keep separate error states, and output may still wait in stdio's buffer
// after cout is flushed. Both are flushed and then tested, so this has to run after the last
// output.
bool StandardOutputWritten() {
  std::cout.flush();
  std::fflush(stdout);
  return std::cout.good() && std::ferror(stdout) == 0;
}

}  // namespace planesim

#ifndef PLANARKIT_PROGRAM_NO_MAIN
// The steps depend on each other: poses are needed to choose the planes, and the chosen planes to
// record observations. The exit status is 0 only if the cameras load, the adjustment is usable and
// all output was written.
int main() {
  if (!planarkit::OpenClosedStandardDescriptors()) return 1;
  using namespace planesim;

  FrameList vGTCameras;
  PoseList gt_cam_pose;
  PlaneList PlaneFeature;

  if (!CreateCameras(vGTCameras, gt_cam_pose, nCameras)) {
    return 1;
  }
  CreateSceneFeatures(vGTCameras, PlaneFeature);
  FeatureDetection(PlaneFeature, vGTCameras);

  // The copies are taken after the observations were recorded, so they carry exact measurements.
  PlaneList vNoisyGeomeryPlaneFeatures = PlaneFeature;
  // The poses in gt_cam_pose and the planes in PlaneFeature stay untouched as the truth against
  // which the copies are measured.
  FrameList vNoisyCameras = vGTCameras;

  // With both deviations at zero every draw is zero, so the copies equal the truth, the reported
  // errors are zero up to rounding and the adjustment starts at its solution. Raise these to give
  // it something to correct.
  const double cam_noise = 0.0;
  const double gs_noise = 0.0;
  AddNoise(vNoisyCameras, vNoisyGeomeryPlaneFeatures, gs_noise, cam_noise);

  const ErrorSums sums = ComputeErrorSums(PlaneFeature, vNoisyGeomeryPlaneFeatures, gt_cam_pose,
                                          vNoisyCameras);
  PrintErrorReport(std::cout, sums);

  const bool solved = SolveBA(vNoisyCameras, vNoisyGeomeryPlaneFeatures);
  // Tested before the solver's result is returned, so lost output is reported even when the
  // adjustment failed as well.
  if (!StandardOutputWritten()) {
    std::cerr << "planesim: cannot write to standard output" << std::endl;
    return 1;
  }
  return solved ? 0 : 1;
}
#endif
