// planesim's records and stages: the trajectory and plane files, the scene planes, their observation in
// every camera, the noise on the copies, the error report and the plane bundle adjustment.
//
// Conventions, stated once for the whole program:
//  * Tcw_ is a world-to-camera rigid pose, x_c = Tcw_·(x_w, 1): rotation block R (top left 3×3),
//    translation block t (top right 3×1), bottom row (0, 0, 0, 1). The ground-truth poses hold the same
//    transform as Eigen::Isometry3d.
//  * A plane is kept as its closest-point vector n·d (Hesse form n·x = d, n unit): the point of the plane
//    nearest to the origin of the frame it is written in. Planes move with π_c = (Tcwᵀ)⁻¹ π_w, π = (n, −d).
//  * A plane's index is its position in the scene-plane list. It keys per_plane_feature_ and numbers the
//    plane's vertex in the graph (index + nCameras); the id written in the plane file is discarded.
//  * Text input is white-space-separated tokens, record by record; a record is kept when its last number
//    was read in full: the stream still good after it, or at the end of the file right after it.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>
#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "planarkit/plane_bundle_adjustment.h"

namespace planesim {

constexpr int nCameras = 5;    // frames taken from the trajectory file; divisor of both camera errors
constexpr int nMapplanes = 2;  // scene planes kept; divisor of the structure error

constexpr const char* kTrajectoryPath = "../res/groundtruth.txt";
constexpr const char* kPlanePath = "../res/planes.txt";

// Plane vertices are numbered after the pose vertices 0 .. nCameras − 1.
constexpr int kPlaneVertexIdOffset = nCameras;

// One camera frame: its pose and what it observes.
struct sFrame {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  explicit sFrame(Eigen::Matrix4d Tcw) : Tcw_(Tcw) {}

  Eigen::Matrix4d Tcw_;
  // plane index → that plane's closest-point vector in this camera's coordinates.
  std::unordered_map<int, Eigen::Vector3d> per_plane_feature_;
};

using FrameList = std::vector<sFrame, Eigen::aligned_allocator<sFrame>>;
using PoseList = std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>;
using PlaneList = std::vector<Eigen::Vector3d>;  // closest-point vectors

// One trajectory record without its id: tx ty tz qx qy qz qw (quaternion scalar last, not yet normalised).
using TrajectoryRecord = Eigen::Matrix<double, 7, 1>;
// One plane record without its id: four points in world coordinates.
using PlaneRecord = std::array<Eigen::Vector3d, 4>;

// ---- Input files -------------------------------------------------------------------------------------

// Trajectory records, 8 tokens each: int id (discarded), then tx ty tz qx qy qz qw. Reading stops at the
// first token that cannot be read as expected or at end of file; the record in progress is dropped
// unless its last number was read (a file need not end in white space).
std::vector<TrajectoryRecord> readTrajectoryRecords(std::istream& trajFile);

// Plane records, 13 tokens each: int id (discarded), then x y z of four points. Same stopping rule.
std::vector<PlaneRecord> readPlaneRecords(std::istream& planesFile);

// The records of kPlanePath; none when the file is missing or unreadable.
std::vector<PlaneRecord> readPlaneFile();

// The pose of a record: t as it stands and the rotation of the normalised quaternion. Empty when the
// record is not a pose: a value that is not finite, a quaternion of length zero, or a translation so
// large that the camera centre −Rᵀt overflows (the pose then has no finite inverse).
std::optional<Eigen::Isometry3d> PoseFromRecord(const TrajectoryRecord& camPose);

// Appends nCams frames and nCams ground-truth poses built from records 0 .. nCams − 1, in file order.
// Returns false, appends nothing and writes one line to `errors` (naming `source` and how many records it
// holds) when there are fewer records or one of those used is not a pose. Later records are not checked.
bool CreateCameras(const std::vector<TrajectoryRecord>& records, const std::string& source,
                   FrameList& vFrames, PoseList& gtpose, int nCams, std::ostream& errors);

// The same from kTrajectoryPath, with the message on standard error.
bool CreateCameras(FrameList& vFrames, PoseList& gtpose, int nCams);

// ---- Scene planes ------------------------------------------------------------------------------------

// The Hesse 4-vector (n, d) of the plane through the record's first three points (the fourth is not
// read), or nothing when the record names no usable scene plane: points collinear or coincident, edges
// too short for the normal to be normalised, a plane that is not finite, or a plane through the world
// origin (|d| within a small tolerance relative to the
// size of the points' coordinates), whose closest-point vector would carry no normal.
std::optional<Eigen::Vector4d> FitScenePlane(const PlaneRecord& curPlane);

// True when each of the first nCameras frames sees the plane: its camera-frame distance d_c is not
// negative, i.e. the camera centre lies on the plane or on the side away from which n points. The
// orientation of n, and so the answer, follows from the order of the record's points.
bool SeenByEveryFrame(const Eigen::Vector4d& curPlane_hesse, const FrameList& vFrames);

// Appends to PlaneFeature, as closest-point vectors n·d in file order, the planes of `planesPoints` that
// FitScenePlane accepts and every frame sees; stops once nMapplanes have been kept.
void CreateSceneFeatures(const FrameList& vFrames, const std::vector<PlaneRecord>& planesPoints,
                         PlaneList& PlaneFeature);

// The same over readPlaneFile().
void CreateSceneFeatures(const FrameList& vFrames, PlaneList& PlaneFeature);

// ---- Observation -------------------------------------------------------------------------------------

// Records plane k of `scenefeatures` in every frame's per_plane_feature_ under key k, as the frame's
// camera sees it. A key already present keeps its value. The planes must lie off the world origin.
void FeatureDetection(const PlaneList& scenefeatures, FrameList& vframes);

// ---- Noise -------------------------------------------------------------------------------------------

// Zero-mean Gaussian noise drawn from `rng`, in this order: for each plane in list order three draws
// with σ = gs_noise added to x, y, z; then for each frame but the first, three angles with σ = cam_noise
// (tz about z, ty about y, tx about x), then three translation components x, y, z with σ = cam_noise.
// Each frame becomes Tcw_ · (Rz·Ry·Rx, t): the noise acts on world coordinates before Tcw_. The first
// frame, bottom rows and per_plane_feature_ are untouched. 3·P + 6·(F − 1) draws for P planes and
// F ≥ 1 frames.
void AddNoise(FrameList& vFrames, PlaneList& vpGeometryFeatures, double gs_noise, double cam_noise,
              cv::RNG& rng);

// The same with a generator of its own, seeded from the tick counter: every call draws differently.
void AddNoise(FrameList& vFrames, PlaneList& vpGeometryFeatures, double gs_noise, double cam_noise);

// ---- Error report ------------------------------------------------------------------------------------

struct ErrorSums {
  double error_structure = 0.0;        // Σ over planes of geometry::PlaneStructureError(noisy, true)
  double error_cam_rotation = 0.0;     // Σ over frames of the rotation angle of gt⁻¹·noisy, radians
  double error_cam_translation = 0.0;  // Σ over frames of |translation of gt⁻¹·noisy|
};

// The three sums, over index i of the perturbed lists (each matched with entry i of its true list).
ErrorSums ComputeErrorSums(const PlaneList& PlaneFeature, const PlaneList& vNoisyGeomeryPlaneFeatures,
                           const PoseList& gt_cam_pose, const FrameList& vNoisyCameras);

// The three report lines: the structure sum over nMapplanes, the camera sums over nCameras.
void PrintErrorReport(std::ostream& os, const ErrorSums& sums);

// ---- Plane bundle adjustment -------------------------------------------------------------------------

// Fills the empty `graph`: pose vertices 0 .. nCameras − 1 from the frames' Tcw_ (vertex 0 fixed), one
// plane vertex per plane (id index + kPlaneVertexIdOffset), and one edge per plane and posed frame whose
// measurement is that frame's recorded observation, information identity. Anything that is not finite,
// and every edge that would need it, is left out with a message on standard error.
void BuildPlaneBAGraph(const FrameList& vNoisyCameras, const PlaneList& vpNoiseGeometryFeatures,
                       planarkit::PlaneBAGraph& graph);

// Levenberg–Marquardt, dense normal Cholesky, at most 10 iterations, per-iteration log on.
planarkit::SolverOptions PlaneBASolverOptions();

// The first edge whose residual at the graph's current estimates, its square or its Jacobians are not
// finite, or a cost that is not; nothing when the adjustment can start.
std::optional<std::string> NonFiniteInitialResidual(const planarkit::PlaneBAGraph& graph);

// Builds the graph and optimises it; the estimates stay in the graph and are discarded with it. False,
// with one line on standard error, when an initial residual is not finite (nothing is solved) or Ceres
// reports no usable solution.
bool SolveBA(const FrameList& vNoisyCameras, const PlaneList& vpNoiseGeometryFeatures);

// Flushes standard output (the stream and C stdio, which Ceres' log may use); false when writing failed.
bool StandardOutputWritten();

}  // namespace planesim
