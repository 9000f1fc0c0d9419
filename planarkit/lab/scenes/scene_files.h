// planelab's trajectory and plane files: stream readers with a clear error result, and writers.
//
// Both readers are line based: one record a line, fields separated by blanks (spaces, tabs; a trailing
// carriage return is ignored), blank lines and lines starting with '#' skipped. A record with the wrong
// number of fields, a field that is not a number, a non-finite number or one beyond ±1e50 (where
// products of coordinates would overflow), an id outside the 32-bit range or a zero quaternion is an
// error naming the line; so is a trajectory id, TUM timestamp (by value) or plane id given twice, with the
// line of the first. A file that starts with a UTF-8 byte-order mark is refused. A file is read one line at a time: the memory a load needs is about that of
// its result.
//
// Trajectory formats (eight fields each):
//   project  "id tx ty tz qx qy qz qw", the world-to-camera pose (R_cw from q, t_cw = t), id an integer;
//   tum      "timestamp tx ty tz qx qy qz qw", the camera-to-world pose by that format's convention
//            (t the camera centre c_w, q the camera's orientation q_wc); converted on reading to
//            q_cw = q_wcᵀ and t_cw = −R_cw·c_w.
// Quaternions need not be unit: they are normalised on reading.
//
// Plane file: "id x1 y1 z1 x2 y2 z2 x3 y3 z3 x4 y4 z4", the plane through the first three points with
// normal (p1 − p3) × (p2 − p3); the four points are its patch. Collinear first points and planes through
// the world origin are errors.
//
// Observation file, a front end's planes: "frame plane_id a b c d", optionally followed by the covariance
// of the closest-point vector "xx xy xz yy yz zz" (metres²), 6 or 12 fields. The plane is
// a·x + b·y + c·z + d = 0 in the camera frame, at any scale: n = (a, b, c)/|(a, b, c)| and, in the
// n·x = d form used everywhere else, d = −d_file/|(a, b, c)|. `frame` is a trajectory id or a TUM
// timestamp (any number), kept as written; plane_id an integer. A zero (a, b, c), a plane through the
// camera centre (whose closest-point vector has no normal) and a covariance that is not positive definite
// (or whose inverse, the information, is not finite) are errors naming the line and field.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/config/input_store.h"
#include "planarkit/lab/scenes/scene.h"

namespace planarkit::lab {

enum class TrajectoryFormat { kAuto, kProject, kTum };

struct Trajectory {
  PoseList poses;                   // world-to-camera
  std::vector<std::string> stamps;  // the first field of each record, as written
  TrajectoryFormat format = TrajectoryFormat::kProject;  // the format read (never kAuto)
  // kAuto only: why the choice was close, for a warning (empty when it was not): records that all start
  // with an integer, read as ids, though some are as large as timestamps.
  std::string detection_note;
};

// kAuto decides, since both formats have eight fields: TUM when a comment line before the first record
// is TUM's header (its first word after '#' is "timestamp", as in "# timestamp tx ty tz qx qy qz qw"), or
// when a record's first field is not an integer; the project format when all records start with an integer
// and no such header comes first. Other comment lines decide nothing. A TUM file with integer timestamps
// and no header needs kTum (detection_note says when its ids look like stamps). `source` names the stream
// in errors.
Expected<Trajectory> ReadTrajectory(std::istream& is, const std::string& source,
                                    TrajectoryFormat format = TrajectoryFormat::kAuto);
Expected<std::vector<ScenePlane>> ReadPlanes(std::istream& is, const std::string& source);

// One record of an observation file.
struct PlaneObservationRecord {
  std::string frame;  // the first field, as written
  int plane_id = 0;
  Eigen::Vector3d m_c = Eigen::Vector3d::Zero();  // closest-point vector n·d, camera frame (metres)
  bool has_covariance = false;
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity();  // of m_c (metres²) when given
  int line = 0;                                              // in the file, from 1
};
Expected<std::vector<PlaneObservationRecord>> ReadObservations(std::istream& is, const std::string& source);
Expected<std::vector<PlaneObservationRecord>> ReadObservationFile(const std::string& path, InputStore& inputs);
Expected<std::vector<PlaneObservationRecord>> ReadObservationFile(const std::string& path);

// The upper-triangular S with Sᵀ·S = covariance⁻¹, the square-root information a PlaneMeasurement weighs
// its residual with. Precondition: covariance positive definite (as ReadObservations checks).
Eigen::Matrix3d SqrtInformationOf(const Eigen::Matrix3d& covariance);

// The file's records, its bytes read once through `inputs` (or a store of the call's own); a file that
// cannot be opened is an error naming it.
Expected<Trajectory> ReadTrajectoryFile(const std::string& path, TrajectoryFormat format, InputStore& inputs);
Expected<std::vector<ScenePlane>> ReadPlaneFile(const std::string& path, InputStore& inputs);
Expected<Trajectory> ReadTrajectoryFile(const std::string& path, TrajectoryFormat format);
Expected<std::vector<ScenePlane>> ReadPlaneFile(const std::string& path);

// TUM records "timestamp tx ty tz qx qy qz qw" of the camera-to-world poses, eight fields separated by
// single spaces, numbers in their shortest round-trip form, after one '#' header line naming the fields.
// `stamps` holds one entry per pose; an integer stamp is written with ".0" appended, so that kAuto reads
// the file back as TUM.
void WriteTumTrajectory(std::ostream& os, const PoseList& poses, const std::vector<std::string>& stamps);

// Plane-file records "id x1 y1 z1 ... x4 y4 z4", one per plane.
void WritePlanes(std::ostream& os, const std::vector<ScenePlane>& planes);

// The closest-point vector of the plane through a patch's first three points.
Eigen::Vector3d ClosestPointOfPatch(const PlanePatch& patch);

// The mean of a patch's four corners put back on its plane v_w (a file's fourth corner need not lie on it).
Eigen::Vector3d PatchCentreOnPlane(const PlanePatch& patch, const Eigen::Vector3d& v_w);

}  // namespace planarkit::lab
