/*
 * Reads and writes bundle-adjustment scenes (cameras, planes, observations) as line-based text and
 * turns a scene into either of two optimisation problems. ReadBAScene passes the stream line by
 * line to a SceneReader, which fills the caller's scene and stops at the first fault. SIZE has to
 * precede the other records because it sizes the arrays and the per-index flags they are checked
 * against; after it the order is free. Finish must follow the last line, since only then can a
 * missing record be told from a late one. MakePosePlaneProblem and AddBASceneToGraph both start
 * from the initial estimates and single out camera 0.
 */
#include "planarkit/ba_scene_file.h"

#include <Eigen/Geometry>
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

#include "planarkit/ba_scene_problem.h"

namespace planarkit {

namespace {

// |q|² within this of 1 counts as unit already.
constexpr double kUnitTolerance = 1e-14;

// SIZE beyond this is taken for a corrupt file rather than allocated.
constexpr long kMaxSceneElements = 10'000'000;

// An OBS record's fields with its keyword: without, and with, the square-root information.
constexpr std::size_t kObservationFields = 6;
// The nine extra fields are the entries of a 3×3 matrix, so a whitened record has 15 fields,
// keyword included.
constexpr std::size_t kWhitenedObservationFields = kObservationFields + 9;

// Splits at runs of blanks and tabs, so "OBS  0 1 " gives three fields and a blank line gives
// none. The views point into the line's own buffer and are valid only while that buffer is
// unchanged.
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
    // Nothing is left after trailing blanks, and this test keeps an empty field from being added
    // there. No field is ever empty, which ReadLine relies on when it looks at a first character.
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

// The whole field must be consumed: "3x" and "3.0" stop short of the end and fail, and a value too
// large for long comes back as an error code. Unlike ParseNumber, this takes no leading '+'.
bool ParseInteger(std::string_view field, long& value) {
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const std::from_chars_result result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last;
}

// A finite double; a leading '+' is accepted.
bool ParseNumber(std::string_view field, double& value) {
  // std::from_chars does not accept a '+' itself, so it is dropped first. A lone "+" is left in
  // place and fails to parse.
  if (field.size() > 1 && field.front() == '+') {
    field.remove_prefix(1);
  }
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const std::from_chars_result result = std::from_chars(first, last, value);
  // from_chars also reads "inf" and "nan", hence the finiteness test. It must come last: after a
  // failed parse value is unchanged, and callers pass uninitialised storage.
  return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

// Reads one scene; every method that finds a fault records it with its line and returns false.
class SceneReader {
 public:
  // Only references are kept, so both the source name and the scene must outlive the reader.
  SceneReader(const std::string& source, BAScene& scene) : source_(source), scene_(scene) {}

  bool ReadLine(std::string_view line, int line_number) {
    line_ = line_number;
    // SplitFields does not split at '\r'. Left in place, the one from a CRLF line end would stick
    // to the last field and make its number fail to parse, and a blank line would look like an
    // unknown record.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::vector<std::string_view> fields = SplitFields(line);
    // A '#' marks a comment only as the first character of the first field. After a record's
    // values it would count as one more field and fail the count check.
    if (fields.empty() || fields.front().front() == '#') {
      return true;
    }
    const std::string_view keyword = fields.front();
    if (keyword == "SIZE") {
      return ReadSize(fields);
    }
    // Before SIZE the arrays and the seen flags are empty, so no index could be checked or stored.
    if (!have_size_) {
      return Fail(std::string(keyword) + ": the SIZE record must come first");
    }
    if (keyword == "GT_POSE") {
      return ReadPose(fields, scene_.true_poses, true_pose_seen_);
    }
    if (keyword == "INIT_POSE") {
      return ReadPose(fields, scene_.initial_poses, initial_pose_seen_);
    }
    if (keyword == "GT_PLANE") {
      return ReadPlane(fields, scene_.true_planes, true_plane_seen_);
    }
    if (keyword == "INIT_PLANE") {
      return ReadPlane(fields, scene_.initial_planes, initial_plane_seen_);
    }
    if (keyword == "OBS") {
      return ReadObservation(fields);
    }
    return Fail("unknown record '" + std::string(keyword) + "'");
  }

  // The checks that need the whole file.
  bool Finish() {
    line_ = 0;
    if (!have_size_) {
      return Fail("no SIZE record");
    }
    const char* missing_kind = nullptr;
    int missing = FirstMissing(initial_pose_seen_);
    if (missing >= 0) {
      missing_kind = "INIT_POSE";
    } else if ((missing = FirstMissing(initial_plane_seen_)) >= 0) {
      missing_kind = "INIT_PLANE";
    }
    if (missing_kind != nullptr) {
      return Fail(std::string("no ") + missing_kind + " record for index " + std::to_string(missing));
    }
    // Ground truth is all or nothing: a single GT record makes every other one compulsory. With 2
    // cameras and 3 planes, the file holds either no GT records or all 5.
    const int true_records = CountSeen(true_pose_seen_) + CountSeen(true_plane_seen_);
    scene_.has_ground_truth = true_records > 0;
    if (scene_.has_ground_truth) {
      if ((missing = FirstMissing(true_pose_seen_)) >= 0) {
        return Fail("ground truth incomplete: no GT_POSE record for index " + std::to_string(missing));
      }
      if ((missing = FirstMissing(true_plane_seen_)) >= 0) {
        return Fail("ground truth incomplete: no GT_PLANE record for index " + std::to_string(missing));
      }
    } else {
      // ReadSize filled these with identity poses and zero vectors before it was known whether any
      // truth would follow. They are emptied so that the placeholders cannot be taken for data.
      scene_.true_poses.clear();
      scene_.true_planes.clear();
    }
    return true;
  }

  // Empty until a method has failed. The reference points into the reader, so copy the text if it
  // has to outlive it.
  const std::string& error() const { return error_; }

 private:
  // Returns false in every case, so that a caller can record a fault and leave with one return
  // statement. The text reads "source:12: message", or "source: message" when line_ is 0.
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

  // The count includes the keyword but the message does not: a pose record is checked against 9
  // and reported as "expected 8 fields".
  bool ExpectFields(const std::vector<std::string_view>& fields, std::size_t count) {
    if (fields.size() != count) {
      return Fail(std::string(fields.front()) + ": expected " + std::to_string(count - 1) + " fields, found " +
                  std::to_string(fields.size() - 1));
    }
    return true;
  }

  // The range is checked on the long, before the cast, so a huge value cannot wrap into a valid
  // int. With a bound of 0, as for planes in a scene without any, every index is refused.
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

  // The caller must have checked the field count first, since first + j is not tested against it.
  // On failure the earlier entries of out are already written.
  bool Numbers(const std::vector<std::string_view>& fields, std::size_t first, std::size_t count, double* out) {
    for (std::size_t j = 0; j < count; ++j) {
      if (!ParseNumber(fields[first + j], out[j])) {
        return Fail(std::string(fields.front()) + ": field " + std::to_string(first + j) + " '" +
                    std::string(fields[first + j]) + "' is not a finite number");
      }
    }
    return true;
  }

  // The index must have passed Index already. Callers mark before they store, so a repeated record
  // is refused without overwriting the first one.
  bool MarkSeen(std::vector<char>& seen, int index, std::string_view keyword) {
    if (seen[static_cast<std::size_t>(index)]) {
      return Fail(std::string(keyword) + ": index " + std::to_string(index) + " given twice");
    }
    seen[static_cast<std::size_t>(index)] = 1;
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
    // The limits are tested before anything is allocated, and they also make the casts below
    // exact: a negative count would turn into a huge size_t. At least one camera is required,
    // while a scene may have no planes.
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
    scene_.true_poses.assign(static_cast<std::size_t>(cameras), SE3Pose());
    scene_.initial_poses.assign(static_cast<std::size_t>(cameras), SE3Pose());
    scene_.true_planes.assign(static_cast<std::size_t>(planes), Eigen::Vector3d::Zero());
    scene_.initial_planes.assign(static_cast<std::size_t>(planes), Eigen::Vector3d::Zero());
    // The flags run parallel to the scene's arrays. They are needed because a default entry, such
    // as the identity pose, cannot be told from one the file gave.
    true_pose_seen_.assign(static_cast<std::size_t>(cameras), 0);
    initial_pose_seen_.assign(static_cast<std::size_t>(cameras), 0);
    true_plane_seen_.assign(static_cast<std::size_t>(planes), 0);
    initial_plane_seen_.assign(static_cast<std::size_t>(planes), 0);
    return true;
  }

  // Serves both GT_POSE and INIT_POSE; the caller pairs the target array with its own flags. The 9
  // fields are keyword, index, quaternion w x y z and translation x y z.
  bool ReadPose(const std::vector<std::string_view>& fields,
                std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>>& poses, std::vector<char>& seen) {
    int index = 0;
    double values[7];
    if (!ExpectFields(fields, 9) || !Index(fields, 1, "camera", scene_.num_cameras, index) ||
        !Numbers(fields, 2, 7, values)) {
      return false;
    }
    const Eigen::Quaterniond q(values[0], values[1], values[2], values[3]);  // scalar first in the file
    // Numbers let only finite values through, so this is zero only when all four components are.
    // It is also the divisor below: (2, 0, 0, 0) has squared norm 4, is not unit, and becomes (1,
    // 0, 0, 0).
    const double largest = q.coeffs().cwiseAbs().maxCoeff();
    if (!(largest > 0.0)) {
      return Fail(std::string(fields.front()) + ": camera " + std::to_string(index) + " has a zero quaternion");
    }
    if (!MarkSeen(seen, index, fields.front())) {
      return false;
    }
    // A quaternion written at full precision is unit to rounding and is kept bit for bit, so that a
    // written scene reads back to the same doubles. Any other is divided by its largest component before
    // it is normalised: its squared norm would overflow beyond 1e154 and underflow below 1e-154.
    const Eigen::Quaterniond unit = std::fabs(q.squaredNorm() - 1.0) <= kUnitTolerance
                                        ? q
                                        : Eigen::Quaterniond(Eigen::Vector4d(q.coeffs() / largest)).normalized();
    poses[static_cast<std::size_t>(index)] =
        SE3Pose::FromUnitRotation(unit, Eigen::Vector3d(values[4], values[5], values[6]));
    return true;
  }

  bool ReadPlane(const std::vector<std::string_view>& fields, std::vector<Eigen::Vector3d>& planes,
                 std::vector<char>& seen) {
    int index = 0;
    double values[3];
    if (!ExpectFields(fields, 5) || !Index(fields, 1, "plane", scene_.num_planes, index) ||
        !Numbers(fields, 2, 3, values)) {
      return false;
    }
    const Eigen::Vector3d v_w(values[0], values[1], values[2]);
    // Written as a negated comparison, which would refuse a NaN as well as zero.
    if (!(v_w.squaredNorm() > 0.0)) {
      return Fail(std::string(fields.front()) + ": plane " + std::to_string(index) + " lies through the world origin");
    }
    if (!MarkSeen(seen, index, fields.front())) {
      return false;
    }
    planes[static_cast<std::size_t>(index)] = v_w;
    return true;
  }

  // Observations have no seen flags: the same camera and plane may be paired more than once, and
  // each record is appended in file order. The two permitted lengths are why ExpectFields is not
  // used here.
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
      // The nine numbers are in row order, so fields[7] is entry (0, 1). Eigen stores matrices by
      // column by default, and a plain map would read the transpose.
      observation.sqrt_information = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(w);
      // Finite entries can still overflow to a NaN determinant; the negated test refuses that
      // along with zero.
      if (!(std::fabs(observation.sqrt_information.determinant()) > 0.0)) {
        return Fail("OBS: the square-root information is singular");
      }
    }
    // Reached only when every field has passed, so a faulty record adds nothing to the scene.
    scene_.observations.push_back(observation);
    return true;
  }

  // The lowest index without a record, or -1 when there is none, which includes an empty vector. A
  // scene with no planes therefore passes the plane checks.
  static int FirstMissing(const std::vector<char>& seen) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i]) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  static int CountSeen(const std::vector<char>& seen) {
    int count = 0;
    for (const char s : seen) {
      count += s ? 1 : 0;
    }
    return count;
  }

  // References to the caller's objects; the scene is filled in place while lines are read.
  const std::string& source_;
  BAScene& scene_;
  std::string error_;
  int line_ = 0;
  bool have_size_ = false;
  std::vector<char> true_pose_seen_;
  std::vector<char> initial_pose_seen_;
  std::vector<char> true_plane_seen_;
  std::vector<char> initial_plane_seen_;
};

// Writes the scalar first, as ReadPose expects, although Eigen stores it last. The digits printed
// are set by the stream, so the caller must have raised its precision.
void WritePose(std::ostream& os, const char* keyword, int index, const SE3Pose& T_cw) {
  const Eigen::Quaterniond& q = T_cw.rotation();
  const Eigen::Vector3d& t = T_cw.translation();
  os << keyword << ' ' << index << ' ' << q.w() << ' ' << q.x() << ' ' << q.y() << ' ' << q.z() << ' ' << t.x()
     << ' ' << t.y() << ' ' << t.z() << '\n';
}

void WritePlane(std::ostream& os, const char* keyword, int index, const Eigen::Vector3d& v_w) {
  os << keyword << ' ' << index << ' ' << v_w.x() << ' ' << v_w.y() << ' ' << v_w.z() << '\n';
}

// The matrix goes out row by row to match the row-major map in ReadObservation. Without whitening
// the record ends after m_c, and its length alone tells the reader which kind it is.
void WriteObservation(std::ostream& os, const BASceneObservation& observation) {
  os << "OBS " << observation.camera << ' ' << observation.plane << ' ' << observation.m_c.x() << ' '
     << observation.m_c.y() << ' ' << observation.m_c.z();
  if (observation.whitened) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        os << ' ' << observation.sqrt_information(r, c);
      }
    }
  }
  os << '\n';
}

}  // namespace

// The scene is reset first and filled as lines are read, so after a failure it may hold part of
// the file and should not be used. The error pointer may be null; the scene pointer may not.
bool ReadBAScene(std::istream& is, const std::string& source, BAScene* scene, std::string* error) {
  *scene = BAScene();
  SceneReader reader(source, *scene);
  std::string line;
  int line_number = 0;
  while (std::getline(is, line)) {
    ++line_number;
    if (!reader.ReadLine(line, line_number)) {
      if (error != nullptr) {
        *error = reader.error();
      }
      return false;
    }
  }
  // getline stops both at the end of the input and on a read failure; only bad() tells them apart.
  // Unchecked, a broken read could pass for a shorter file that happens to be complete.
  if (is.bad()) {
    if (error != nullptr) {
      *error = source + ": read error";
    }
    return false;
  }
  if (!reader.Finish()) {
    if (error != nullptr) {
      *error = reader.error();
    }
    return false;
  }
  return true;
}

// When the file cannot be opened the scene is left as it was; past that point ReadBAScene resets
// it.
bool LoadBAScene(const std::string& path, BAScene* scene, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    if (error != nullptr) {
      *error = path + ": cannot open the file";
    }
    return false;
  }
  return ReadBAScene(file, path, scene, error);
}

bool WriteBAScene(std::ostream& os, const BAScene& scene, std::string* error) {
  // Formatting into a separate stream leaves the precision and flags of os alone. With
  // max_digits10 (17) significant digits, a finite double reads back to the same value.
  std::ostringstream text;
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
  // Also catches a stream that had failed before the call. Text may still sit in the stream's
  // buffer, so a caller writing to disk has to flush or close and check again.
  if (!os) {
    if (error != nullptr) {
      *error = "the stream failed while writing the scene";
    }
    return false;
  }
  return true;
}

// Poses and planes are added in index order because the observations refer to them by those
// indices.
PosePlaneProblem MakePosePlaneProblem(const BAScene& scene) {
  PosePlaneProblem problem;
  problem.poses.reserve(static_cast<std::size_t>(scene.num_cameras));
  for (int i = 0; i < scene.num_cameras; ++i) {
    const SE3Pose& pose = scene.initial_poses[static_cast<std::size_t>(i)];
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

// Ids are handed out from 0, cameras first, so the graph must not use them yet. On failure this
// function takes nothing back out: elements added earlier are not removed here.
bool AddBASceneToGraph(const BAScene& scene, PlaneBAGraph& graph, std::string* error) {
  for (int i = 0; i < scene.num_cameras; ++i) {
    auto vertex = std::make_unique<VertexSE3Pose>();
    vertex->setId(i);
    // Moving all cameras and planes together by one rigid motion leaves their relative geometry
    // unchanged, so one camera is held to pin the frame.
    vertex->setFixed(i == 0);
    const SE3Pose& pose = scene.initial_poses[static_cast<std::size_t>(i)];
    vertex->setEstimate(pose.rotation(), pose.translation());  // normalised, as the vertex reads a file
    if (!graph.addVertex(std::move(vertex), error)) {
      return false;
    }
  }
  for (int k = 0; k < scene.num_planes; ++k) {
    auto vertex = std::make_unique<VertexSBAPlaneomg>();
    // Planes share one id range with the cameras and are offset past them: with 3 cameras, plane 1
    // gets id 4. The edges below must use the same offset.
    vertex->setId(scene.num_cameras + k);
    vertex->setEstimate(scene.initial_planes[static_cast<std::size_t>(k)]);
    if (!graph.addVertex(std::move(vertex), error)) {
      return false;
    }
  }
  for (const BASceneObservation& observation : scene.observations) {
    auto edge = std::make_unique<EdgeSE3ProjectPlane>();
    // The plane comes first and the camera second, the reverse of their order in an OBS record.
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
