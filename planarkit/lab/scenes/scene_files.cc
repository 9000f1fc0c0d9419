#include "planarkit/lab/scenes/scene_files.h"


#include <Eigen/Cholesky>
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "geometry/plane_representations.h"
#include "planarkit/internal/text_lines.h"
#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

constexpr std::size_t kTrajectoryFields = 8;
// An integer first field this large (seconds since 1970 from 2001 on, or any finer unit) reads as a
// timestamp rather than an id: a file of such records is read as ids with a warning.
constexpr double kStampLikeId = 1e9;
constexpr std::size_t kPlaneFields = 13;
// A plane whose closest point lies nearer the origin than this has no usable closest-point vector.
constexpr double kMinPlaneDistance_m = 1e-9;
// The first three points of a plane record count as collinear when |(p1−p3)×(p2−p3)| is below this
// fraction of |p1−p3|·|p2−p3| (the sine of the angle at p3).
constexpr double kMinSineAtThirdPoint = 1e-9;
// Coordinates, translations and quaternion components beyond this magnitude are refused, so that the
// products of up to six of them that the planes, poses, costs and figures are made of stay finite
// (the squared norm of a cross product of two edges already multiplies four).
constexpr double kMaxMagnitude = 1e50;

// `v` times the power of two that brings its largest |component| into [1, 2), or `v` itself when it is
// zero. Norms, cross products and quotients of the scaled vector are those of `v`, scaled, bit for bit,
// wherever `v`'s own arithmetic neither underflows nor overflows; where it would (components below about
// 1e-154, whose squares fall among the subnormal numbers and leave v / |v| short of unit length), the
// scaled vector keeps every digit. A quaternion is scaled so before it is normalised.
template <typename Vector>
Vector ScaledToUnitOrder(const Vector& v) {
  const double largest = v.cwiseAbs().maxCoeff();
  if (!(largest > 0.0) || !std::isfinite(largest)) return v;
  // ldexp on each component: 2^1074, the factor for the smallest subnormal, is not a double.
  const int exponent = std::ilogb(largest);
  return v.unaryExpr([exponent](double x) { return std::ldexp(x, -exponent); });
}

// One record line of a file: its number and its fields. Comment and blank lines are not records.
struct RecordLine {
  int number = 0;
  std::vector<std::string_view> fields;  // views into the line being read
};

bool IsComment(const std::vector<std::string_view>& fields) {
  return !fields.empty() && fields.front().front() == '#';
}

// Reads the stream as ScanTextLines does (text_lines.h) and hands every record line to `on_record`. A line
// too long or holding a NUL, a read error, and a byte-order mark before the first line end the scan with their
// error at once: they come before the error of any record, wherever in the file that is.
// `on_comment`, when given, sees the fields of every comment line.
struct IgnoreComments {
  void operator()(const std::vector<std::string_view>&) const {}
};

template <typename OnRecord, typename OnComment = IgnoreComments>
Expected<bool> ScanLines(std::istream& is, const std::string& source, OnRecord on_record,
                         OnComment on_comment = IgnoreComments{}) {
  RecordLine record;
  bool marked = false;
  const internal::LineScan scan = internal::ScanTextLines(is, [&](std::string_view line, int number) {
    if (number == 1 && internal::StartsWithByteOrderMark(line)) {
      marked = true;
      return false;
    }
    internal::SplitTextFields(line, record.fields);
    if (IsComment(record.fields)) on_comment(record.fields);
    if (!record.fields.empty() && !IsComment(record.fields)) {
      record.number = number;
      on_record(record);
    }
    return true;
  });
  if (marked) return InputError{source, 1, internal::kByteOrderMarkText};
  if (scan.fault != internal::LineFault::kNone) {
    return InputError{source, scan.line, internal::LineFaultText(scan.fault)};
  }
  return true;
}

Expected<std::int64_t> ParseId(std::string_view token) {
  return ParseIntegerInRange(token, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
}

bool LooksLikeInteger(std::string_view token) { return ParseInteger(token).ok(); }

Expected<bool> ParseNumbers(const RecordLine& record, std::size_t first, std::size_t count, double* out,
                            const std::string& source) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view field = record.fields[first + i];
    const Expected<double> value = ParseDouble(field);
    const std::string where = "field " + std::to_string(first + i + 1) + ": ";
    if (!value) return InputError{source, record.number, where + value.error().message};
    if (std::abs(value.value()) > kMaxMagnitude) {
      return InputError{source, record.number,
                        where + "'" + std::string(field.substr(0, 40)) + "' is beyond the largest magnitude, " +
                            FormatDouble(kMaxMagnitude)};
    }
    out[i] = value.value();
  }
  return true;
}

// The record's pose as the project format reads it: R_cw from the normalised quaternion, t_cw = t.
Expected<SE3Pose> ParseProjectPose(const RecordLine& record, const std::string& source) {
  double values[7];
  const Expected<bool> parsed = ParseNumbers(record, 1, 7, values, source);
  if (!parsed) return parsed.error();
  Eigen::Quaterniond q(values[6], values[3], values[4], values[5]);  // constructed w, x, y, z
  q.coeffs() = ScaledToUnitOrder(Eigen::Vector4d(q.coeffs()));
  const double q_norm = q.norm();
  if (!(q_norm > 0.0) || !std::isfinite(q_norm)) {
    return InputError{source, record.number, "the quaternion has no usable length"};
  }
  q.coeffs() /= q_norm;
  return SE3Pose::FromUnitRotation(q, Eigen::Vector3d(values[0], values[1], values[2]));
}

// A format a trajectory file may be read in, and the first error of the file in that format.
struct FormatCandidate {
  TrajectoryFormat format;
  bool considered;
  std::optional<InputError> error;

  bool open() const { return considered && !error; }
};

std::optional<InputError> FirstFieldError(const RecordLine& record, TrajectoryFormat format,
                                          const std::string& source) {
  if (format == TrajectoryFormat::kProject) {
    const Expected<std::int64_t> id = ParseId(record.fields[0]);
    if (!id) return InputError{source, record.number, "id: " + id.error().message};
  } else {
    const Expected<double> stamp = ParseDouble(record.fields[0]);
    if (!stamp) return InputError{source, record.number, "timestamp: " + stamp.error().message};
  }
  return std::nullopt;
}

// A record's key (an id, a timestamp) given before: the error names both records' lines. `seen` holds the
// line of each key so far.
std::optional<InputError> RepeatedKey(double value, const char* key, std::string_view text, int line,
                                      const std::string& source, std::map<double, int>& seen) {
  const auto [at, inserted] = seen.emplace(value, line);
  if (inserted) return std::nullopt;
  return InputError{source, line,
                    std::string(key) + " " + std::string(text.substr(0, 40)) + " given twice: also on line " +
                        std::to_string(at->second)};
}

}  // namespace

// An automatic format is known only at the end of the file, so the records are checked in each format
// still possible, and the first error of each is kept. The poses are kept as the project format reads
// them (the fields after the first are read the same in both) and inverted at the end for TUM.
Expected<Trajectory> ReadTrajectory(std::istream& is, const std::string& source, TrajectoryFormat format) {
  std::array<FormatCandidate, 2> candidates = {
      FormatCandidate{TrajectoryFormat::kProject, format != TrajectoryFormat::kTum, std::nullopt},
      FormatCandidate{TrajectoryFormat::kTum, format != TrajectoryFormat::kProject, std::nullopt}};
  const auto any_open = [&] { return candidates[0].open() || candidates[1].open(); };
  bool non_integer_first_field = false;
  bool tum_header = false;
  bool seen_record = false;
  double largest_id = 0.0;
  const auto on_comment = [&](const std::vector<std::string_view>& fields) {
    if (seen_record) return;
    // "# timestamp ..." or "#timestamp ...".
    const std::string_view first = fields.front().size() > 1 ? fields.front().substr(1)
                                   : fields.size() > 1       ? fields[1]
                                                             : std::string_view();
    if (first == "timestamp") tum_header = true;
  };

  Trajectory trajectory;
  std::vector<int> lines;  // of each pose's record
  const Expected<bool> scan = ScanLines(is, source, [&](const RecordLine& record) {
    seen_record = true;
    if (!LooksLikeInteger(record.fields.front())) {
      non_integer_first_field = true;
    } else {
      const Expected<double> id = ParseDouble(record.fields.front());
      if (id) largest_id = std::max(largest_id, std::abs(id.value()));
    }
    if (!any_open()) return;
    for (FormatCandidate& candidate : candidates) {
      if (!candidate.open()) continue;
      if (record.fields.size() != kTrajectoryFields) {
        candidate.error = InputError{
            source, record.number,
            "expected 8 fields (" +
                std::string(candidate.format == TrajectoryFormat::kTum ? "timestamp" : "id") +
                " tx ty tz qx qy qz qw), found " + std::to_string(record.fields.size())};
      } else {
        candidate.error = FirstFieldError(record, candidate.format, source);
      }
    }
    if (!any_open()) return;
    const Expected<SE3Pose> pose = ParseProjectPose(record, source);
    if (!pose) {
      for (FormatCandidate& candidate : candidates) {
        if (candidate.open()) candidate.error = pose.error();
      }
      return;
    }
    trajectory.poses.push_back(pose.value());
    trajectory.stamps.emplace_back(record.fields[0]);
    lines.push_back(record.number);
  }, on_comment);
  if (!scan) return scan.error();

  if (format == TrajectoryFormat::kAuto) {
    format = non_integer_first_field || tum_header ? TrajectoryFormat::kTum : TrajectoryFormat::kProject;
    if (format == TrajectoryFormat::kProject && largest_id >= kStampLikeId) {
      trajectory.detection_note = "read as the project format (id tx ty tz qx qy qz qw, world-to-camera) since "
                                  "every record starts with an integer, but ids as large as " +
                                  FormatDouble(largest_id) +
                                  " look like timestamps: give --trajectory-format tum if they are";
    }
  }
  const FormatCandidate& chosen = candidates[format == TrajectoryFormat::kProject ? 0 : 1];
  std::map<double, int> seen;  // line by id or timestamp
  if (chosen.error) return *chosen.error;
  trajectory.format = format;
  const char* const key = format == TrajectoryFormat::kTum ? "timestamp" : "id";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Both parse: the chosen format's records were checked.
    const std::string_view first = trajectory.stamps[i];
    const double value = format == TrajectoryFormat::kTum ? ParseDouble(first).value()
                                                          : static_cast<double>(ParseId(first).value());
    if (const std::optional<InputError> repeated = RepeatedKey(value, key, first, lines[i], source, seen)) {
      return *repeated;
    }
  }
  if (format == TrajectoryFormat::kTum) {
    // Read as a TUM line, each pose holds q_wc and c_w until here.
    for (SE3Pose& pose : trajectory.poses) pose = SE3Pose::FromCameraToWorld(pose.rotation(), pose.translation());
  }
  return trajectory;
}

Eigen::Vector3d ClosestPointOfPatch(const PlanePatch& patch) {
  const Eigen::Vector3d n = patch.OrientedNormal().normalized();
  return n * n.dot(patch.corners_w[2]);
}

Eigen::Vector3d PatchCentreOnPlane(const PlanePatch& patch, const Eigen::Vector3d& v_w) {
  const Eigen::Vector3d centre = (patch.corners_w[0] + patch.corners_w[1] + patch.corners_w[2] + patch.corners_w[3]) / 4.0;
  const Eigen::Vector3d n_w = v_w.normalized();
  return centre - (n_w.dot(centre) - v_w.norm()) * n_w;
}

namespace {

Expected<ScenePlane> ParsePlane(const RecordLine& record, const std::string& source) {
  if (record.fields.size() != kPlaneFields) {
    return InputError{source, record.number,
                      "expected 13 fields (id x1 y1 z1 x2 y2 z2 x3 y3 z3 x4 y4 z4), found " +
                          std::to_string(record.fields.size())};
  }
  const Expected<std::int64_t> id = ParseId(record.fields[0]);
  if (!id) return InputError{source, record.number, "id: " + id.error().message};
  double values[12];
  const Expected<bool> parsed = ParseNumbers(record, 1, 12, values, source);
  if (!parsed) return parsed.error();

  ScenePlane plane;
  plane.id = static_cast<int>(id.value());
  for (int k = 0; k < 4; ++k) {
    plane.patch.corners_w[k] = Eigen::Vector3d(values[3 * k], values[3 * k + 1], values[3 * k + 2]);
  }
  // Each edge scaled on its own: the sine at the third point does not change, and keeps every digit.
  const PlanePatch& patch = plane.patch;
  const Eigen::Vector3d a = ScaledToUnitOrder(Eigen::Vector3d(patch.corners_w[0] - patch.corners_w[2]));
  const Eigen::Vector3d b = ScaledToUnitOrder(Eigen::Vector3d(patch.corners_w[1] - patch.corners_w[2]));
  const double cross = a.cross(b).norm();
  if (!(cross > kMinSineAtThirdPoint * a.norm() * b.norm()) || !std::isfinite(cross)) {
    return InputError{source, record.number, "the first three points are collinear: they define no plane"};
  }
  // The patch's normal is normalised unscaled wherever the scene is used: its squared length must be a
  // normal double.
  if (!(patch.OrientedNormal().squaredNorm() >= std::numeric_limits<double>::min())) {
    return InputError{source, record.number,
                      "the first three points lie too close together (edges of about 1e-77 or less): the "
                      "normal of their plane underflows"};
  }
  plane.v_w = ClosestPointOfPatch(plane.patch);
  if (!(plane.v_w.norm() >= kMinPlaneDistance_m) || !plane.v_w.allFinite()) {
    return InputError{source, record.number,
                      "the plane passes through the world origin: its closest-point vector has no normal"};
  }
  return plane;
}

}  // namespace

Expected<std::vector<ScenePlane>> ReadPlanes(std::istream& is, const std::string& source) {
  std::vector<ScenePlane> planes;
  std::optional<InputError> error;
  std::map<double, int> seen;  // line by id
  const Expected<bool> scan = ScanLines(is, source, [&](const RecordLine& record) {
    if (error) return;
    Expected<ScenePlane> plane = ParsePlane(record, source);
    if (!plane) {
      error = plane.error();
      return;
    }
    error = RepeatedKey(plane.value().id, "id", record.fields[0], record.number, source, seen);
    planes.push_back(std::move(plane).value());
  });
  if (!scan) return scan.error();
  if (error) return *error;
  return planes;
}

namespace {

constexpr std::size_t kObservationFields = 6;
constexpr std::size_t kObservationFieldsWithCovariance = 12;

std::string FieldPrefix(std::size_t index) { return "field " + std::to_string(index + 1) + ": "; }

constexpr std::size_t kObservationFieldsWithHesseCovariance = 16;

// A closest-point covariance, `what` as the messages name it: it must be positive definite, with a finite
// inverse.
Expected<Eigen::Matrix3d> UsableCovariance(const Eigen::Matrix3d& covariance, const RecordLine& record,
                                           const std::string& source, const std::string& what) {
  const Eigen::LLT<Eigen::Matrix3d> llt(covariance);
  if (llt.info() != Eigen::Success || !(llt.matrixL().toDenseMatrix().diagonal().minCoeff() > 0.0)) {
    return InputError{source, record.number, FieldPrefix(kObservationFields) + what + " is not positive definite"};
  }
  // Positive definite, yet so near singular that its inverse overflows: no weight to give the measurement.
  const Eigen::Matrix3d information = covariance.inverse();
  if (!information.allFinite() || information.llt().info() != Eigen::Success ||
      !SqrtInformationOf(covariance).allFinite()) {
    return InputError{source, record.number,
                      FieldPrefix(kObservationFields) + what +
                          " is too near singular: its inverse, the information, is not finite"};
  }
  return covariance;
}

// The covariance's six fields "xx xy xz yy yz zz", from fields[6].
Expected<Eigen::Matrix3d> ParseCovariance(const RecordLine& record, const std::string& source) {
  double c[6];
  const Expected<bool> parsed = ParseNumbers(record, kObservationFields, 6, c, source);
  if (!parsed) return parsed.error();
  Eigen::Matrix3d covariance;
  covariance << c[0], c[1], c[2], c[1], c[3], c[4], c[2], c[4], c[5];
  return UsableCovariance(covariance, record, source, "the covariance (fields 7 to 12)");
}

// The Hesse form's ten fields, the upper triangle of the 4×4 covariance of (nx, ny, nz, d) row by row
// (nxnx nxny nxnz nxd nyny nynz nyd nznz nzd dd), from fields[6], converted to the closest-point vector's
// to first order (ClosestPointCovarianceFromHesse) at the line's unit normal n_c and distance d_c.
Expected<Eigen::Matrix3d> ParseHesseCovariance(const RecordLine& record, const std::string& source,
                                               const Eigen::Vector3d& n_c, double d_c) {
  double c[10];
  const Expected<bool> parsed = ParseNumbers(record, kObservationFields, 10, c, source);
  if (!parsed) return parsed.error();
  Eigen::Matrix4d hesse;
  hesse << c[0], c[1], c[2], c[3],  //
      c[1], c[4], c[5], c[6],       //
      c[2], c[5], c[7], c[8],       //
      c[3], c[6], c[8], c[9];
  return UsableCovariance(geometry::ClosestPointCovarianceFromHesse(n_c, d_c, hesse), record, source,
                          "the closest-point covariance of the Hesse form's (fields 7 to 16)");
}

Expected<PlaneObservationRecord> ParseObservation(const RecordLine& record, const std::string& source) {
  const std::size_t count = record.fields.size();
  if (count != kObservationFields && count != kObservationFieldsWithCovariance &&
      count != kObservationFieldsWithHesseCovariance) {
    return InputError{source, record.number,
                      "expected 6 fields (frame plane_id a b c d), 12 (with covariance xx xy xz yy yz zz) or 16 "
                      "(with the Hesse form's covariance), found " +
                          std::to_string(count)};
  }
  const Expected<double> frame = ParseDouble(record.fields[0]);
  if (!frame) return InputError{source, record.number, FieldPrefix(0) + "frame: " + frame.error().message};
  const Expected<std::int64_t> id = ParseId(record.fields[1]);
  if (!id) return InputError{source, record.number, FieldPrefix(1) + "plane_id: " + id.error().message};
  double abcd[4];
  const Expected<bool> parsed = ParseNumbers(record, 2, 4, abcd, source);
  if (!parsed) return parsed.error();

  PlaneObservationRecord observation;
  observation.frame = std::string(record.fields[0]);
  observation.plane_id = static_cast<int>(id.value());
  observation.line = record.number;
  // (a, b, c) scaled to unit order on its own, by a power of two, and d by the same power: n keeps every
  // digit whatever the file's scale, and so does d unless the plane lies so far or so near that it is
  // refused below (scaled with d, a normal far smaller than d would lose its digits to underflow).
  const Eigen::Vector3d abc(abcd[0], abcd[1], abcd[2]);
  const double largest = abc.cwiseAbs().maxCoeff();
  if (!(largest > 0.0)) return InputError{source, record.number, FieldPrefix(2) + "the normal (a, b, c) is zero"};
  const Eigen::Vector3d scaled = ScaledToUnitOrder(abc);
  const double length = scaled.norm();
  const Eigen::Vector3d n_c = scaled / length;
  const double d_c = -std::ldexp(abcd[3], -std::ilogb(largest)) / length;
  observation.m_c = n_c * d_c;
  // A normal so small beside d that their quotient overflows puts the plane beyond any distance, not
  // through the camera.
  if (std::isinf(d_c)) {
    return InputError{source, record.number,
                      FieldPrefix(5) + "the plane lies too far to be represented: |d| / |(a, b, c)| overflows"};
  }
  if (!(std::abs(d_c) >= kMinPlaneDistance_m) || !observation.m_c.allFinite()) {
    return InputError{source, record.number,
                      FieldPrefix(5) + "the plane passes through the camera centre: its closest-point vector has "
                                       "no normal"};
  }
  if (count != kObservationFields) {
    const Expected<Eigen::Matrix3d> covariance = count == kObservationFieldsWithCovariance
                                                     ? ParseCovariance(record, source)
                                                     : ParseHesseCovariance(record, source, n_c, d_c);
    if (!covariance) return covariance.error();
    observation.has_covariance = true;
    observation.covariance = covariance.value();
  }
  return observation;
}

}  // namespace

Expected<std::vector<PlaneObservationRecord>> ReadObservations(std::istream& is, const std::string& source) {
  std::vector<PlaneObservationRecord> observations;
  std::optional<InputError> error;
  const Expected<bool> scan = ScanLines(is, source, [&](const RecordLine& record) {
    if (error) return;
    Expected<PlaneObservationRecord> observation = ParseObservation(record, source);
    if (observation) {
      observations.push_back(std::move(observation).value());
    } else {
      error = observation.error();
    }
  });
  if (!scan) return scan.error();
  if (error) return *error;
  return observations;
}

Eigen::Matrix3d SqrtInformationOf(const Eigen::Matrix3d& covariance) {
  // Σ⁻¹ = Uᵀ·U, its Cholesky factor U upper triangular.
  const Eigen::Matrix3d information = covariance.inverse();
  return information.llt().matrixU();
}

namespace {

// Parses the contents of `path`, read once through `inputs`, with `read(stream, source)`.
template <typename Reader>
auto ReadStoredFile(const std::string& path, std::string_view kind, InputStore& inputs, Reader read)
    -> decltype(read(std::declval<std::istream&>(), path)) {
  const Expected<const InputContents*> contents = inputs.Read(path, kind);
  if (!contents) return contents.error();
  std::istringstream is(contents.value()->bytes);
  return read(is, path);
}

}  // namespace

Expected<Trajectory> ReadTrajectoryFile(const std::string& path, TrajectoryFormat format, InputStore& inputs) {
  return ReadStoredFile(path, "trajectory file", inputs,
                        [format](std::istream& is, const std::string& source) {
                          return ReadTrajectory(is, source, format);
                        });
}

Expected<std::vector<PlaneObservationRecord>> ReadObservationFile(const std::string& path, InputStore& inputs) {
  return ReadStoredFile(path, "observation file", inputs, ReadObservations);
}

Expected<std::vector<ScenePlane>> ReadPlaneFile(const std::string& path, InputStore& inputs) {
  return ReadStoredFile(path, "plane file", inputs, ReadPlanes);
}

Expected<Trajectory> ReadTrajectoryFile(const std::string& path, TrajectoryFormat format) {
  InputStore inputs;
  return ReadTrajectoryFile(path, format, inputs);
}

Expected<std::vector<PlaneObservationRecord>> ReadObservationFile(const std::string& path) {
  InputStore inputs;
  return ReadObservationFile(path, inputs);
}

Expected<std::vector<ScenePlane>> ReadPlaneFile(const std::string& path) {
  InputStore inputs;
  return ReadPlaneFile(path, inputs);
}

namespace {

// An integer stamp (a project-format id, a synthetic scene's index) gets a decimal point, so that the
// written file reads back as TUM under the automatic format; any other stamp stays as it was read.
std::string TumStamp(const std::string& stamp) { return LooksLikeInteger(stamp) ? stamp + ".0" : stamp; }

}  // namespace

void WriteTumTrajectory(std::ostream& os, const PoseList& poses, const std::vector<std::string>& stamps) {
  os << "# timestamp tx ty tz qx qy qz qw\n";
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const Eigen::Quaterniond q_wc = poses[i].rotation().conjugate().normalized();
    const Eigen::Vector3d c_w = poses[i].Centre();
    const std::string stamp = TumStamp(i < stamps.size() ? stamps[i] : std::to_string(i));
    os << stamp << ' ' << FormatDouble(c_w.x()) << ' ' << FormatDouble(c_w.y()) << ' '
       << FormatDouble(c_w.z()) << ' ' << FormatDouble(q_wc.x()) << ' ' << FormatDouble(q_wc.y()) << ' '
       << FormatDouble(q_wc.z()) << ' ' << FormatDouble(q_wc.w()) << '\n';
  }
}

void WritePlanes(std::ostream& os, const std::vector<ScenePlane>& planes) {
  for (const ScenePlane& plane : planes) {
    os << plane.id;
    for (const Eigen::Vector3d& p : plane.patch.corners_w) {
      os << ' ' << FormatDouble(p.x()) << ' ' << FormatDouble(p.y()) << ' ' << FormatDouble(p.z());
    }
    os << '\n';
  }
}

}  // namespace planarkit::lab
