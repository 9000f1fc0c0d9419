/*
 * Reads camera trajectories and plane lists from whitespace-separated text and writes them back in
 * the same layouts. Both readers load the whole stream into lines and split records first, then
 * check and convert one record at a time, and stop at the first bad one with an error that carries
 * its source and line number. Poses are held as world-to-camera, so a camera-to-world trajectory
 * is inverted on reading and inverted again on writing. The functions that take a path open the
 * file and hand the stream on.
 */
#include "planarkit/lab/scene_files.h"

#include <cmath>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <string_view>

#include "planarkit/lab/number_text.h"

namespace planarkit::lab {
namespace {

// One id or timestamp and seven numbers. The readers compare the field count with this before
// indexing, since ParseNumbers does no bounds check.
constexpr std::size_t kTrajectoryFields = 8;
constexpr std::size_t kPlaneFields = 13;
// A plane whose closest point lies nearer the origin than this has no usable closest-point vector.
constexpr double kMinPlaneDistance_m = 1e-9;
// The first three points of a plane record count as collinear when |(p1−p3)×(p2−p3)| is below this
// fraction of |p1−p3|·|p2−p3| (the sine of the angle at p3).
constexpr double kMinSineAtThirdPoint = 1e-9;
// Lines longer than this are refused rather than buffered without bound.
constexpr std::size_t kMaxLineLength = 1 << 16;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The returned views point into the caller's characters, so the buffer behind the line must
// outlive them.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // Trailing blanks leave start at the end of the line and add nothing, so a field is never
    // empty. IsComment relies on this when it reads the first character of the first field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// One record line of a file: its number and its fields. Comment and blank lines are not records.
struct RecordLine {
  int number = 0;
  std::vector<std::string_view> fields;
};

// Only the first field is examined: an indented "# note" is a comment, while a '#' after data is
// an ordinary field.
bool IsComment(const std::vector<std::string_view>& fields) {
  return !fields.empty() && fields.front().front() == '#';
}

// Moving this struct keeps the views valid, because a moved vector hands over its strings in
// place. A copy would carry records that still point into the original's text.
struct FileLines {
  std::vector<std::string> text;  // owns the characters the records' fields point into
  std::vector<RecordLine> records;
  bool has_comment = false;
};

Expected<FileLines> ReadLines(std::istream& is, const std::string& source) {
  FileLines lines;
  std::string line;
  int number = 0;
  while (std::getline(is, line)) {
    // Tested before the increment, so the counter cannot overflow and the cast of the index to int
    // further down stays in range.
    if (number == std::numeric_limits<int>::max()) return InputError{source, number, "too many lines"};
    ++number;
    if (line.size() > kMaxLineLength) return InputError{source, number, "line too long"};
    if (line.find('\0') != std::string::npos) return InputError{source, number, "NUL character in line"};
    // Splitting waits for a second pass because growing this vector can relocate its strings, and
    // a short string may store its characters inside itself, which would leave earlier views
    // dangling.
    lines.text.push_back(line);
  }
  // Reaching the end of the stream also ends the loop but does not set the bad state, so only a
  // real read failure is reported. Line number 0 marks an error that belongs to no single line.
  if (is.bad()) return InputError{source, 0, "read error"};
  // The fields are views into lines.text, which is complete now and is not changed again.
  for (std::size_t i = 0; i < lines.text.size(); ++i) {
    std::vector<std::string_view> fields = SplitFields(lines.text[i]);
    if (fields.empty()) continue;
    if (IsComment(fields)) {
      lines.has_comment = true;
      continue;
    }
    // Blank and comment lines also occupy a place in text, so index plus one is the line number in
    // the file.
    lines.records.push_back({static_cast<int>(i) + 1, std::move(fields)});
  }
  return lines;
}

// The 32-bit limits let ReadPlanes narrow the result to int without losing digits.
Expected<std::int64_t> ParseId(std::string_view token) {
  return ParseIntegerInRange(token, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
}

bool LooksLikeInteger(std::string_view token) { return ParseInteger(token).ok(); }

// The caller must make sure that first + count fields exist and that out has room for count
// values. Messages count fields from one, so first = 1 and i = 0 is reported as field 2. On
// failure, out may be partly filled.
Expected<bool> ParseNumbers(const RecordLine& record, std::size_t first, std::size_t count, double* out,
                            const std::string& source) {
  for (std::size_t i = 0; i < count; ++i) {
    const Expected<double> value = ParseDouble(record.fields[first + i]);
    if (!value) {
      return InputError{source, record.number, "field " + std::to_string(first + i + 1) + ": " +
                                                   value.error().message};
    }
    out[i] = value.value();
  }
  return true;
}

}  // namespace

Expected<Trajectory> ReadTrajectory(std::istream& is, const std::string& source, TrajectoryFormat format) {
  Expected<FileLines> lines = ReadLines(is, source);
  if (!lines) return lines.error();
  const FileLines& file = lines.value();

  if (format == TrajectoryFormat::kAuto) {
    format = file.has_comment ? TrajectoryFormat::kTum : TrajectoryFormat::kProject;
    // Every record is scanned because whole-second timestamps can look like ids: first fields 0, 1
    // and 2.5 make the file TUM on account of the third. Input with neither comments nor records
    // comes out as the project format.
    for (const RecordLine& record : file.records) {
      if (!LooksLikeInteger(record.fields.front())) format = TrajectoryFormat::kTum;
    }
  }

  Trajectory trajectory;
  trajectory.format = format;
  for (const RecordLine& record : file.records) {
    if (record.fields.size() != kTrajectoryFields) {
      return InputError{source, record.number,
                        "expected 8 fields (" +
                            std::string(format == TrajectoryFormat::kTum ? "timestamp" : "id") +
                            " tx ty tz qx qy qz qw), found " + std::to_string(record.fields.size())};
    }
    if (format == TrajectoryFormat::kProject) {
      const Expected<std::int64_t> id = ParseId(record.fields[0]);
      if (!id) return InputError{source, record.number, "id: " + id.error().message};
    } else {
      // Parsed only to reject a malformed timestamp; what is stored below is the field's own
      // spelling, so writing it back does not reformat it.
      const Expected<double> stamp = ParseDouble(record.fields[0]);
      if (!stamp) return InputError{source, record.number, "timestamp: " + stamp.error().message};
    }
    double values[7];
    const Expected<bool> parsed = ParseNumbers(record, 1, 7, values, source);
    if (!parsed) return parsed.error();

    const Eigen::Vector3d t(values[0], values[1], values[2]);
    Eigen::Quaterniond q(values[6], values[3], values[4], values[5]);  // constructed w, x, y, z
    const double q_norm = q.norm();
    // Written as a negated comparison so that NaN is refused together with zero; the second test
    // catches a norm that overflowed to infinity.
    if (!(q_norm > 0.0) || !std::isfinite(q_norm)) {
      return InputError{source, record.number, "the quaternion has no usable length"};
    }
    q.coeffs() /= q_norm;

    CameraPose pose;
    if (format == TrajectoryFormat::kProject) {
      pose.q_cw = q;
      pose.t_cw = t;
    } else {
      pose = CameraPose::FromCameraToWorld(q, t);
    }
    trajectory.poses.push_back(pose);
    trajectory.stamps.emplace_back(record.fields[0]);
  }
  return trajectory;
}

// Projects a point of the plane onto its unit normal, which gives the foot of the perpendicular
// from the origin. The sign of the normal cancels: for the plane z = 2 and n = (0, 0, −1) the dot
// product is −2 and the result is (0, 0, 2).
Eigen::Vector3d ClosestPointOfPatch(const PlanePatch& patch) {
  const Eigen::Vector3d n = patch.OrientedNormal().normalized();
  return n * n.dot(patch.corners_w[2]);
}

Expected<std::vector<ScenePlane>> ReadPlanes(std::istream& is, const std::string& source) {
  Expected<FileLines> lines = ReadLines(is, source);
  if (!lines) return lines.error();

  std::vector<ScenePlane> planes;
  for (const RecordLine& record : lines.value().records) {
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
    const Eigen::Vector3d a = plane.patch.corners_w[0] - plane.patch.corners_w[2];
    const Eigen::Vector3d b = plane.patch.corners_w[1] - plane.patch.corners_w[2];
    const double cross = a.cross(b).norm();
    // |a×b| is |a|·|b| times the sine of the angle, so the test does not depend on the patch's
    // size. With a = (1, 0, 0) and b = (1, 1e-10, 0) the cross product is 1e-10, under the limit
    // of about 1e-9, and the record is refused. Coincident points give 0 > 0 and fail too.
    if (!(cross > kMinSineAtThirdPoint * a.norm() * b.norm()) || !std::isfinite(cross)) {
      return InputError{source, record.number, "the first three points are collinear: they define no plane"};
    }
    plane.v_w = ClosestPointOfPatch(plane.patch);
    if (!(plane.v_w.norm() >= kMinPlaneDistance_m) || !plane.v_w.allFinite()) {
      return InputError{source, record.number,
                        "the plane passes through the world origin: its closest-point vector has no normal"};
    }
    planes.push_back(plane);
  }
  return planes;
}

Expected<Trajectory> ReadTrajectoryFile(const std::string& path, TrajectoryFormat format) {
  std::ifstream is(path);
  if (!is) return InputError{path, 0, "cannot open the trajectory file"};
  return ReadTrajectory(is, path, format);
}

Expected<std::vector<ScenePlane>> ReadPlaneFile(const std::string& path) {
  std::ifstream is(path);
  if (!is) return InputError{path, 0, "cannot open the plane file"};
  return ReadPlanes(is, path);
}

void WriteTumTrajectory(std::ostream& os, const PoseList& poses, const std::vector<std::string>& stamps) {
  // The leading '#' also makes ReadTrajectory's automatic detection choose TUM when every stamp is
  // an integer.
  os << "# timestamp tx ty tz qx qy qz qw\n";
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // The conjugate is the inverse rotation, camera to world, only up to scale, hence the
    // normalisation.
    const Eigen::Quaterniond q_wc = poses[i].q_cw.conjugate().normalized();
    const Eigen::Vector3d c_w = poses[i].CentreInWorld();
    // Poses beyond the end of the stamps get their index instead, so with no stamps the third pose
    // is written as 2.
    const std::string stamp = i < stamps.size() ? stamps[i] : std::to_string(i);
    os << stamp << ' ' << FormatDouble(c_w.x()) << ' ' << FormatDouble(c_w.y()) << ' '
       << FormatDouble(c_w.z()) << ' ' << FormatDouble(q_wc.x()) << ' ' << FormatDouble(q_wc.y()) << ' '
       << FormatDouble(q_wc.z()) << ' ' << FormatDouble(q_wc.w()) << '\n';
  }
}

// Writes the 13 fields in the order ReadPlanes expects. The closest-point vector is left out
// because the reader derives it from the corners.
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
