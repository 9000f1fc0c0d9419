/*
 * Reads a pose-plane scene from line-based text, writes it back, and turns it into either a solver
 * problem or an optimisation graph. Loading opens the file and hands its lines one by one to a
 * reader, which needs the SIZE counts before any other record because they bound the indices that
 * follow. Pose and plane records wait in per-kind lists until the input ends; a finishing pass
 * then checks that they are complete, places them by index and evaluates the cost at the initial
 * values. The first fault stops the read and becomes a message naming the source and, where one
 * applies, the line. Both conversions start from the initial poses and planes and treat camera 0
 * specially, so they pose the same problem.
 */
#include "planarkit/ba_scene_file.h"

#include <sys/stat.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "planarkit/ba_scene_problem.h"
#include "planarkit/internal/text_lines.h"

namespace planarkit {

namespace {

// |q|² within this of 1 counts as unit already.
constexpr double kUnitTolerance = 1e-14;

// SIZE beyond this is taken for a corrupt file. The poses and planes are allocated only once their records
// have all been read, so that a SIZE alone allocates nothing.
constexpr long kMaxSceneElements = 10'000'000;

// Numbers beyond this magnitude are refused, as planelab's other readers refuse them (scene_files.h), so that
// the products a residual and its cost are made of stay finite.
constexpr double kMaxMagnitude = 1e50;

// An OBS record's fields with its keyword: without, and with, the square-root information.
constexpr std::size_t kObservationFields = 6;
// The nine extra numbers are a 3×3 matrix, row by row. Such a record has 15 fields: the keyword,
// camera, plane, three measurement components and nine matrix entries.
constexpr std::size_t kWhitenedObservationFields = kObservationFields + 9;

// The views point into `line` and are valid only as long as its characters are. Runs of blanks
// count as one separator, so no returned field is empty, which ReadLine relies on when it looks at
// the first character of the first field. A blank line gives an empty vector.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

// The whole field must be consumed: for "12x" from_chars stops at the x, so `ptr` is not `last`
// and the field is refused. A value too large for a long comes back as an error code.
bool ParseInteger(std::string_view field, long& value) {
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const std::from_chars_result result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last;
}

// A finite double; a leading '+' is accepted.
bool ParseNumber(std::string_view field, double& value) {
  // from_chars takes no leading plus sign, so it is dropped here. A lone "+" is left in place and
  // fails the parse.
  if (field.size() > 1 && field.front() == '+') {
    field.remove_prefix(1);
  }
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const std::from_chars_result result = std::from_chars(first, last, value);
  // from_chars also accepts "inf" and "nan" as spellings of a double, so success alone does not
  // make the value usable.
  return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

// The records of one kind (GT_POSE, ...) as they arrive, by index: memory in proportion to the records read.
template <typename Value>
struct IndexedRecords {
  // Kept in order of arrival, not of index. The allocator honours the alignment Eigen may require
  // of the quaternion inside an SE3Pose.
  std::vector<std::pair<int, Value>, Eigen::aligned_allocator<std::pair<int, Value>>> records;
  // The indices already in `records`. MarkSeen fills it just before a record is appended, which is
  // what keeps the indices there distinct.
  std::unordered_set<int> seen;

  // Each record's value at its index (`fill` before). Precondition: every index below `count` given once.
  template <typename Vector>
  void PlaceInto(Vector& values, int count, const Value& fill) const {
    values.assign(static_cast<std::size_t>(count), fill);
    for (const auto& [index, value] : records) {
      values[static_cast<std::size_t>(index)] = value;
    }
  }
};

// Reads one scene; every method that finds a fault records it with its line and returns false.
class SceneReader {
 public:
  // Both arguments are held by reference and must outlive the reader; records are written straight
  // into `scene`.
  SceneReader(const std::string& source, BAScene& scene) : source_(source), scene_(scene) {}

  // Dispatches one line by its keyword. Blank lines and comments return true like an accepted
  // record; false tells the scan to stop, with the reason left in error().
  bool ReadLine(std::string_view line, int line_number) {
    line_ = line_number;
    // SplitFields separates at spaces and tabs only, so the carriage return of a CRLF line end
    // would stick to the last field and make a number such as "3\r" unreadable.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::vector<std::string_view> fields = SplitFields(line);
    // The test is on the first field, so an indented comment is skipped too. A '#' further along a
    // record is an ordinary field and is not stripped.
    if (fields.empty() || fields.front().front() == '#') {
      return true;
    }
    const std::string_view keyword = fields.front();
    if (keyword == "SIZE") {
      return ReadSize(fields);
    }
    if (!have_size_) {
      return Fail(std::string(keyword) + ": the SIZE record must come first");
    }
    if (keyword == "GT_POSE") {
      return ReadPose(fields, true_poses_);
    }
    if (keyword == "INIT_POSE") {
      return ReadPose(fields, initial_poses_);
    }
    if (keyword == "GT_PLANE") {
      return ReadPlane(fields, true_planes_);
    }
    if (keyword == "INIT_PLANE") {
      return ReadPlane(fields, initial_planes_);
    }
    if (keyword == "OBS") {
      return ReadObservation(fields);
    }
    return Fail("unknown record '" + std::string(keyword) + "'");
  }

  // The checks that need the whole file, then the poses and planes placed by index.
  bool Finish() {
    // Faults found from here on concern the whole input, and a line of 0 makes Fail leave the line
    // number out. InitialCostIsFinite sets it again when it can name a record.
    line_ = 0;
    if (!have_size_) {
      return Fail("no SIZE record");
    }
    const char* missing_kind = nullptr;
    // `missing` is reused by each search, and planes are searched only when no pose is missing, so
    // the index reported always belongs to `missing_kind`.
    int missing = FirstMissing(initial_poses_, scene_.num_cameras);
    if (missing >= 0) {
      missing_kind = "INIT_POSE";
    } else if ((missing = FirstMissing(initial_planes_, scene_.num_planes)) >= 0) {
      missing_kind = "INIT_PLANE";
    }
    if (missing_kind != nullptr) {
      return Fail(std::string("no ") + missing_kind + " record for index " + std::to_string(missing));
    }
    // A single ground-truth record of either kind makes both kinds mandatory. With a plane count
    // of 0 the plane search succeeds at once, so a scene of poses alone can still carry ground
    // truth.
    scene_.has_ground_truth = !true_poses_.records.empty() || !true_planes_.records.empty();
    if (scene_.has_ground_truth) {
      if ((missing = FirstMissing(true_poses_, scene_.num_cameras)) >= 0) {
        return Fail("ground truth incomplete: no GT_POSE record for index " + std::to_string(missing));
      }
      if ((missing = FirstMissing(true_planes_, scene_.num_planes)) >= 0) {
        return Fail("ground truth incomplete: no GT_PLANE record for index " + std::to_string(missing));
      }
    }
    // This must follow the completeness checks: an index without a record would silently keep the
    // fill value, an identity pose or a zero plane vector.
    initial_poses_.PlaceInto(scene_.initial_poses, scene_.num_cameras, SE3Pose());
    initial_planes_.PlaceInto(scene_.initial_planes, scene_.num_planes, Eigen::Vector3d::Zero());
    if (scene_.has_ground_truth) {
      true_poses_.PlaceInto(scene_.true_poses, scene_.num_cameras, SE3Pose());
      true_planes_.PlaceInto(scene_.true_planes, scene_.num_planes, Eigen::Vector3d::Zero());
    }
    return InitialCostIsFinite();
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& message) {
    std::ostringstream text;
    text << source_;
    if (line_ > 0) {
      text << ':' << line_;
    }
    text << ": " << message;
    error_ = text.str();
    return false;
  }

  // `count` includes the keyword but the message does not: SIZE with a single number is checked
  // against 3 and reported as "expected 2 fields, found 1".
  bool ExpectFields(const std::vector<std::string_view>& fields, std::size_t count) {
    if (fields.size() != count) {
      return Fail(std::string(fields.front()) + ": expected " + std::to_string(count - 1) + " fields, found " +
                  std::to_string(fields.size() - 1));
    }
    return true;
  }

  // The number of fields must have been checked already, since `at` is not. `bound` is exclusive
  // and an int, so a value that passes the range test fits the cast; `index` is written only on
  // success.
  bool Index(const std::vector<std::string_view>& fields, std::size_t at, const char* what, int bound, int& index) {
    long value = 0;
    if (!ParseInteger(fields[at], value)) {
      return Fail(std::string(fields.front()) + ": " + what + " index '" + std::string(fields[at]) +
                  "' is not an integer");
    }
    if (value < 0 || value >= bound) {
      return Fail(std::string(fields.front()) + ": " + what + " " + std::to_string(value) + " out of range [0, " +
                  std::to_string(bound) + ")");
    }
    index = static_cast<int>(value);
    return true;
  }

  // `count` numbers from field `first` on, each finite and, unless `any_magnitude` (a quaternion's components,
  // which are normalised on reading), within kMaxMagnitude.
  bool Numbers(const std::vector<std::string_view>& fields, std::size_t first, std::size_t count, double* out,
               std::size_t any_magnitude = 0) {
    for (std::size_t j = 0; j < count; ++j) {
      // Cut to 40 characters for the message only, so that a huge field cannot flood it. The parse
      // below sees the field in full.
      const std::string field = std::string(fields[first + j].substr(0, 40));
      if (!ParseNumber(fields[first + j], out[j])) {
        return Fail(std::string(fields.front()) + ": field " + std::to_string(first + j) + " '" + field +
                    "' is not a finite number");
      }
      // The first `any_magnitude` numbers skip this limit. ReadPose passes 4, which frees the
      // quaternion's components and still bounds the translation.
      if (j >= any_magnitude && std::fabs(out[j]) > kMaxMagnitude) {
        return Fail(std::string(fields.front()) + ": field " + std::to_string(first + j) + " '" + field +
                    "' is beyond the largest magnitude, 1e+50");
      }
    }
    return true;
  }

  template <typename Records>
  bool MarkSeen(Records& records, int index, std::string_view keyword) {
    // insert() reports false in `second` when the index was there before, so one lookup both tests
    // and records it.
    if (!records.seen.insert(index).second) {
      return Fail(std::string(keyword) + ": index " + std::to_string(index) + " given twice");
    }
    return true;
  }

  bool ReadSize(const std::vector<std::string_view>& fields) {
    if (have_size_) {
      return Fail("SIZE: given twice");
    }
    if (!ExpectFields(fields, 3)) {
      return false;
    }
    long cameras = 0;
    long planes = 0;
    if (!ParseInteger(fields[1], cameras) || !ParseInteger(fields[2], planes)) {
      return Fail("SIZE: the counts must be integers");
    }
    // At least one camera is required, while a scene may have no planes. The upper limit also
    // keeps both counts within an int for the casts below.
    if (cameras < 1 || cameras > kMaxSceneElements) {
      return Fail("SIZE: camera count " + std::to_string(cameras) + " outside [1, " +
                  std::to_string(kMaxSceneElements) + "]");
    }
    if (planes < 0 || planes > kMaxSceneElements) {
      return Fail("SIZE: plane count " + std::to_string(planes) + " outside [0, " + std::to_string(kMaxSceneElements) +
                  "]");
    }
    have_size_ = true;
    scene_.num_cameras = static_cast<int>(cameras);
    scene_.num_planes = static_cast<int>(planes);
    return true;
  }

  bool ReadPose(const std::vector<std::string_view>& fields, IndexedRecords<SE3Pose>& poses) {
    int index = 0;
    double values[7];
    // The order matters: Index and Numbers read fields by position, so the count must be known to
    // be right before either runs.
    if (!ExpectFields(fields, 9) || !Index(fields, 1, "camera", scene_.num_cameras, index) ||
        !Numbers(fields, 2, 7, values, /*any_magnitude=*/4)) {
      return false;
    }
    const Eigen::Quaterniond q(values[0], values[1], values[2], values[3]);  // scalar first in the file
    // Serves both the zero test and the scaling below. For example, w = 2 with x = y = z = 0 has
    // squared norm 4, so it is not taken as unit; dividing by 2 gives w = 1.
    const double largest = q.coeffs().cwiseAbs().maxCoeff();
    if (!(largest > 0.0)) {
      return Fail(std::string(fields.front()) + ": camera " + std::to_string(index) + " has a zero quaternion");
    }
    if (!MarkSeen(poses, index, fields.front())) {
      return false;
    }
    // A quaternion written at full precision is unit to rounding and is kept bit for bit, so that a
    // written scene reads back to the same doubles. Any other is divided by its largest component before
    // it is normalised: its squared norm would overflow beyond 1e154 and underflow below 1e-154.
    const Eigen::Quaterniond unit = std::fabs(q.squaredNorm() - 1.0) <= kUnitTolerance
                                        ? q
                                        : Eigen::Quaterniond(Eigen::Vector4d(q.coeffs() / largest)).normalized();
    // FromUnitRotation stores the quaternion without normalising it again, which the bit-for-bit
    // round trip depends on.
    poses.records.push_back({index, SE3Pose::FromUnitRotation(unit, Eigen::Vector3d(values[4], values[5], values[6]))});
    return true;
  }

  bool ReadPlane(const std::vector<std::string_view>& fields, IndexedRecords<Eigen::Vector3d>& planes) {
    int index = 0;
    double values[3];
    if (!ExpectFields(fields, 5) || !Index(fields, 1, "plane", scene_.num_planes, index) ||
        !Numbers(fields, 2, 3, values)) {
      return false;
    }
    const Eigen::Vector3d v_w(values[0], values[1], values[2]);
    // The vector's direction is the plane's normal and its length the distance from the origin:
    // (0, 0, 2) is the plane z = 2. A zero vector has no direction, and InitialCostIsFinite
    // divides by the length. A vector so small that its square underflows to zero is refused as
    // well.
    if (!(v_w.squaredNorm() > 0.0)) {
      return Fail(std::string(fields.front()) + ": plane " + std::to_string(index) + " lies through the world origin");
    }
    if (!MarkSeen(planes, index, fields.front())) {
      return false;
    }
    planes.records.push_back({index, v_w});
    return true;
  }

  bool ReadObservation(const std::vector<std::string_view>& fields) {
    if (fields.size() != kObservationFields && fields.size() != kWhitenedObservationFields) {
      return Fail("OBS: expected " + std::to_string(kObservationFields - 1) + " or " +
                  std::to_string(kWhitenedObservationFields - 1) + " fields, found " +
                  std::to_string(fields.size() - 1));
    }
    BASceneObservation observation;
    double values[3];
    if (!Index(fields, 1, "camera", scene_.num_cameras, observation.camera) ||
        !Index(fields, 2, "plane", scene_.num_planes, observation.plane) || !Numbers(fields, 3, 3, values)) {
      return false;
    }
    observation.m_c = Eigen::Vector3d(values[0], values[1], values[2]);
    if (fields.size() == kWhitenedObservationFields) {
      double w[9];
      if (!Numbers(fields, kObservationFields, 9, w)) {
        return false;
      }
      observation.whitened = true;
      observation.sqrt_information = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(w);
      // A singular matrix would give some direction of the error no weight at all.
      if (!(std::fabs(observation.sqrt_information.determinant()) > 0.0)) {
        return Fail("OBS: the square-root information is singular");
      }
    }
    // The observation and its line number are appended together, so the same position in both
    // lists means the same record. Repeated camera and plane pairs are accepted, each as a
    // separate observation.
    scene_.observations.push_back(observation);
    observation_lines_.push_back(line_);
    return true;
  }

  // The first index below `count` no record gave, or −1. The records' indices are distinct and below count.
  template <typename Records>
  static int FirstMissing(const Records& records, int count) {
    // Distinct indices below `count` that number exactly `count` must cover them all, so a
    // complete set needs no sorting.
    if (records.records.size() == static_cast<std::size_t>(count)) {
      return -1;
    }
    std::vector<int> given;
    given.reserve(records.records.size());
    for (const auto& record : records.records) {
      given.push_back(record.first);
    }
    std::sort(given.begin(), given.end());
    // Walks the sorted indices until they skip one. With count 4 and indices 3, 0, 1 the sorted
    // list is 0, 1, 3; `expected` reaches 2, meets 3 and 2 is returned. If the list ends without a
    // gap, the next index is the missing one.
    int expected = 0;
    for (const int index : given) {
      if (index != expected) {
        break;
      }
      ++expected;
    }
    return expected;
  }

  // The cost at the initial poses and planes, ½ Σ |W·(m − predicted)|², must be finite: the OBS record whose
  // residual, or whose addition to the sum, is not is named. Each number is within kMaxMagnitude, so only
  // extreme combinations of them get here.
  bool InitialCostIsFinite() {
    double cost = 0.0;
    for (std::size_t o = 0; o < scene_.observations.size(); ++o) {
      const BASceneObservation& observation = scene_.observations[o];
      const SE3Pose& T_cw = scene_.initial_poses[static_cast<std::size_t>(observation.camera)];
      const Eigen::Vector3d& v_w = scene_.initial_planes[static_cast<std::size_t>(observation.plane)];
      // n = v/|v|, d = |v| in the world; n_c = R·n, d_c = d + n_c·t in the camera (ba_scene_file.h).
      const double d_w = v_w.norm();
      // With R = I, t = (0, 0, 1) and v = (0, 0, 2): n_c = (0, 0, 1), the camera distance is 2 + 1
      // = 3 and the prediction (0, 0, 3). A measurement of (0, 0, 3.5) without a matrix then adds
      // ½·0.5² = 0.125 to the cost.
      const Eigen::Vector3d n_c = T_cw.rotation() * (v_w / d_w);
      const Eigen::Vector3d predicted = n_c * (d_w + n_c.dot(T_cw.translation()));
      const Eigen::Vector3d error = observation.m_c - predicted;
      const Eigen::Vector3d residual = observation.whitened ? Eigen::Vector3d(observation.sqrt_information * error) : error;
      cost += 0.5 * residual.squaredNorm();
      // Testing the running sum catches both an overflowing residual and finite terms that
      // overflow together, and it stops at the first record where this happens.
      if (!std::isfinite(cost)) {
        line_ = observation_lines_[o];
        return Fail("OBS: the initial cost is not finite from this record on (its residual at the initial pose and "
                    "plane overflows)");
      }
    }
    return true;
  }

  const std::string& source_;
  BAScene& scene_;
  std::string error_;
  int line_ = 0;
  bool have_size_ = false;
  IndexedRecords<SE3Pose> true_poses_;
  IndexedRecords<SE3Pose> initial_poses_;
  IndexedRecords<Eigen::Vector3d> true_planes_;
  IndexedRecords<Eigen::Vector3d> initial_planes_;
  std::vector<int> observation_lines_;  // of each observation, in the file
};

// Writes the scalar part first, the order ReadPose expects, although Eigen stores it last. The
// number of digits comes from the stream, which WriteBAScene sets.
void WritePose(std::ostream& os, const char* keyword, int index, const SE3Pose& T_cw) {
  const Eigen::Quaterniond& q = T_cw.rotation();
  const Eigen::Vector3d& t = T_cw.translation();
  os << keyword << ' ' << index << ' ' << q.w() << ' ' << q.x() << ' ' << q.y() << ' ' << q.z() << ' ' << t.x()
     << ' ' << t.y() << ' ' << t.z() << '\n';
}

void WritePlane(std::ostream& os, const char* keyword, int index, const Eigen::Vector3d& v_w) {
  os << keyword << ' ' << index << ' ' << v_w.x() << ' ' << v_w.y() << ' ' << v_w.z() << '\n';
}

void WriteObservation(std::ostream& os, const BASceneObservation& observation) {
  os << "OBS " << observation.camera << ' ' << observation.plane << ' ' << observation.m_c.x() << ' '
     << observation.m_c.y() << ' ' << observation.m_c.z();
  if (observation.whitened) {
    // Row by row, matching the row-major map in ReadObservation; swapping the loops would read
    // back as the transpose.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        os << ' ' << observation.sqrt_information(r, c);
      }
    }
  }
  os << '\n';
}

}  // namespace

// On failure `scene` may hold whatever was read before the fault, so it should be used only when
// this returns true. `error` may be null, and is left untouched on success.
bool ReadBAScene(std::istream& is, const std::string& source, BAScene* scene, std::string* error) {
  *scene = BAScene();
  SceneReader reader(source, *scene);
  // A byte order mark stops the scan through the same callback as a bad record, but the reader
  // then has no message. Without this flag the message would stay empty and the input would count
  // as read.
  bool marked = false;
  const internal::LineScan scan = internal::ScanTextLines(is, [&](std::string_view line, int number) {
    if (number == 1 && internal::StartsWithByteOrderMark(line)) {
      marked = true;
      return false;
    }
    return reader.ReadLine(line, number);
  });
  std::string message;
  if (marked) {
    message = source + ":1: " + internal::kByteOrderMarkText;
  } else if (scan.fault == internal::LineFault::kStoppedByCaller) {
    message = reader.error();
  } else if (scan.fault != internal::LineFault::kNone) {
    // Faults of the text itself, found by the scan before the line reached the reader, so the line
    // number comes from the scan.
    message = source + ":" + std::to_string(scan.line) + ": " + internal::LineFaultText(scan.fault);
  } else if (!reader.Finish()) {
    message = reader.error();
  }
  if (message.empty()) {
    return true;
  }
  if (error != nullptr) {
    *error = message;
  }
  return false;
}

bool LoadBAScene(const std::string& path, BAScene* scene, std::string* error) {
  struct stat info {};
  // On POSIX systems a directory can often be opened as a file and fails only on reading, so it is
  // recognised first for a clear message. If stat fails, the open below reports the problem.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (error != nullptr) {
      *error = path + ": is a directory, not a problem file";
    }
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error != nullptr) {
      *error = path + ": cannot open the file";
    }
    return false;
  }
  return ReadBAScene(file, path, scene, error);
}

bool WriteBAScene(std::ostream& os, const BAScene& scene, std::string* error) {
  // Formatting into a separate stream keeps the caller's precision and number format out of the
  // file and leaves them unchanged.
  std::ostringstream text;
  // For a double this is 17 significant digits, enough for each value to read back as the same
  // double.
  text.precision(std::numeric_limits<double>::max_digits10);
  text << "# pose-plane bundle-adjustment scene\n";
  text << "SIZE " << scene.num_cameras << ' ' << scene.num_planes << '\n';
  if (scene.has_ground_truth) {
    for (int i = 0; i < scene.num_cameras; ++i) {
      WritePose(text, "GT_POSE", i, scene.true_poses[static_cast<std::size_t>(i)]);
    }
  }
  for (int i = 0; i < scene.num_cameras; ++i) {
    WritePose(text, "INIT_POSE", i, scene.initial_poses[static_cast<std::size_t>(i)]);
  }
  if (scene.has_ground_truth) {
    for (int k = 0; k < scene.num_planes; ++k) {
      WritePlane(text, "GT_PLANE", k, scene.true_planes[static_cast<std::size_t>(k)]);
    }
  }
  for (int k = 0; k < scene.num_planes; ++k) {
    WritePlane(text, "INIT_PLANE", k, scene.initial_planes[static_cast<std::size_t>(k)]);
  }
  for (const BASceneObservation& observation : scene.observations) {
    WriteObservation(text, observation);
  }
  os << text.str();
  if (!os) {
    if (error != nullptr) {
      *error = "the stream failed while writing the scene";
    }
    return false;
  }
  return true;
}

PosePlaneProblem MakePosePlaneProblem(const BAScene& scene) {
  PosePlaneProblem problem;
  problem.poses.reserve(static_cast<std::size_t>(scene.num_cameras));
  for (int i = 0; i < scene.num_cameras; ++i) {
    const SE3Pose& pose = scene.initial_poses[static_cast<std::size_t>(i)];
    // Poses and planes are added in index order, so the observations' indices can be passed on as
    // they are. Camera 0 is the one singled out, as in AddBASceneToGraph.
    problem.AddPose(pose.rotation(), pose.translation(), i == 0);
  }
  problem.planes.reserve(static_cast<std::size_t>(scene.num_planes));
  for (const Eigen::Vector3d& v_w : scene.initial_planes) {
    problem.AddPlane(v_w);
  }
  problem.observations.reserve(scene.observations.size());
  for (const BASceneObservation& observation : scene.observations) {
    if (observation.whitened) {
      problem.AddObservation(observation.camera, observation.plane, observation.m_c, observation.sqrt_information);
    } else {
      problem.AddObservation(observation.camera, observation.plane, observation.m_c);
    }
  }
  return problem;
}

// Builds the same problem as a graph, which takes ownership of each vertex and edge. It stops at
// the first refusal, and what was added before that stays in the graph.
bool AddBASceneToGraph(const BAScene& scene, PlaneBAGraph& graph, std::string* error) {
  for (int i = 0; i < scene.num_cameras; ++i) {
    auto vertex = std::make_unique<VertexSE3Pose>();
    vertex->setId(i);
    // The residuals depend only on how planes lie relative to cameras, so moving the whole scene
    // rigidly would leave the cost unchanged. Holding one camera removes that freedom.
    vertex->setFixed(i == 0);
    const SE3Pose& pose = scene.initial_poses[static_cast<std::size_t>(i)];
    vertex->setEstimate(pose.rotation(), pose.translation());  // normalised, as the vertex reads a file
    if (!graph.addVertex(std::move(vertex), error)) {
      return false;
    }
  }
  for (int k = 0; k < scene.num_planes; ++k) {
    auto vertex = std::make_unique<VertexSBAPlaneomg>();
    // Cameras and planes share one range of ids, cameras first. With 3 cameras, plane 0 gets id 3
    // and plane 2 gets id 5.
    vertex->setId(scene.num_cameras + k);
    vertex->setEstimate(scene.initial_planes[static_cast<std::size_t>(k)]);
    if (!graph.addVertex(std::move(vertex), error)) {
      return false;
    }
  }
  for (const BASceneObservation& observation : scene.observations) {
    auto edge = std::make_unique<EdgeSE3ProjectPlane>();
    // The plane comes first and the camera second, with the plane's index shifted as above: with 3
    // cameras, camera 1 observing plane 2 joins vertices 5 and 1.
    edge->setVertices(scene.num_cameras + observation.plane, observation.camera);
    edge->setMeasurement(observation.m_c);
    // The edge takes the information and derives its own square root, which weighs alike (to rounding).
    if (observation.whitened &&
        !edge->setInformation(observation.sqrt_information.transpose() * observation.sqrt_information, error)) {
      return false;
    }
    if (!graph.addEdge(std::move(edge), error)) {
      return false;
    }
  }
  return true;
}

}  // namespace planarkit
