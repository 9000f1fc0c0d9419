// Fuzz target: planelab's trajectory loader, in each of its three formats (auto, project, TUM).
//
// Properties, against an independent model of the file's lines, fields and numbers:
//  * a loaded trajectory has one pose and one stamp per record line, each pose a unit quaternion and a
//    finite translation that are exactly what the line's numbers say (TUM: the inverted pose);
//  * an error names a record line; no earlier record line is malformed, a well-formed line is refused
//    only for a zero quaternion or a repeated id or timestamp, and a byte-order mark or a line that is
//    too long or holds a NUL is reported before any record;
//  * the lines up to any line end of a loadable file load, in the same format, as its first poses.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "number_mutator.h"
#include "lab_text_model.h"
#include "planarkit/lab/scenes/scene_files.h"

namespace {

using planarkit::lab::Expected;
using planarkit::lab::Trajectory;
using planarkit::lab::TrajectoryFormat;

constexpr double kUnitTolerance = 1e-14;

Expected<Trajectory> Load(std::string_view text, TrajectoryFormat format) {
  std::istringstream is{std::string(text)};
  return planarkit::lab::ReadTrajectory(is, "fuzz", format);
}

// Whether a comment line before the first record is the TUM header, "# timestamp ..." or "#timestamp ...".
bool HasTumHeader(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string> fields = fuzz::LabFields(text.substr(start, end - start));
    start = end + 1;
    if (fields.empty()) continue;
    if (fields.front().front() != '#') return false;  // the first record
    const std::string first = fields.front().size() > 1 ? fields.front().substr(1)
                              : fields.size() > 1       ? fields[1]
                                                        : std::string();
    if (first == "timestamp") return true;
  }
  return false;
}

TrajectoryFormat FormatOf(std::string_view text, const fuzz::ModelFile& file, TrajectoryFormat requested) {
  if (requested != TrajectoryFormat::kAuto) return requested;
  // The TUM header before the first record, else the records' first fields decide.
  if (HasTumHeader(text)) return TrajectoryFormat::kTum;
  for (const fuzz::ModelLine& record : file.records) {
    if (!fuzz::ModelInteger(record.fields.front(), std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max())) {
      return TrajectoryFormat::kTum;
    }
  }
  return TrajectoryFormat::kProject;
}

// Whether record `index`'s first field, an id or a timestamp, names the value of an earlier record's.
bool RepeatsAnEarlierKey(const fuzz::ModelFile& file, std::size_t index) {
  const std::optional<double> key = fuzz::ModelDouble(file.records[index].fields.front());
  for (std::size_t i = 0; i < index && key; ++i) {
    if (fuzz::ModelDouble(file.records[i].fields.front()) == key) return true;
  }
  return false;
}

// The seven numbers of a well-formed record line, or nothing.
std::optional<std::array<double, 7>> RecordNumbers(const fuzz::ModelLine& record, TrajectoryFormat format) {
  if (record.fields.size() != 8) return std::nullopt;
  const bool first_ok = format == TrajectoryFormat::kProject
                            ? fuzz::ModelInteger(record.fields[0], std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max())
                                  .has_value()
                            : fuzz::ModelDouble(record.fields[0]).has_value();
  if (!first_ok) return std::nullopt;
  std::array<double, 7> numbers{};
  for (std::size_t i = 0; i < 7; ++i) {
    const std::optional<double> value = fuzz::ModelRecordNumber(record.fields[i + 1]);
    if (!value) return std::nullopt;
    numbers[i] = *value;
  }
  return numbers;
}

bool Near(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double tolerance) {
  return (a - b).cwiseAbs().maxCoeff() <= tolerance;
}

void CheckPose(const planarkit::SE3Pose& pose, const std::array<double, 7>& numbers, TrajectoryFormat format) {
  FUZZ_REQUIRE(pose.rotation().coeffs().allFinite() && pose.translation().allFinite());
  FUZZ_REQUIRE(std::abs(pose.rotation().norm() - 1.0) <= kUnitTolerance);

  const Eigen::Vector3d t(numbers[0], numbers[1], numbers[2]);
  const Eigen::Vector4d q_xyzw(numbers[3], numbers[4], numbers[5], numbers[6]);
  // Divided by its largest component first: a subnormal component keeps its digits relative to the
  // others (stableNormalized divides by the norm first, and a tiny quaternion's components stay tiny).
  const Eigen::Vector4d q_unit = (q_xyzw / q_xyzw.cwiseAbs().maxCoeff()).normalized();
  if (format == TrajectoryFormat::kProject) {
    FUZZ_REQUIRE(pose.translation() == t);
    FUZZ_REQUIRE((pose.rotation().coeffs() - q_unit).cwiseAbs().maxCoeff() <= kUnitTolerance);
  } else {
    // q_cw is the conjugate of the file's q_wc, and the pose's camera centre is the file's t.
    const Eigen::Vector4d q_cw_expected(-q_unit[0], -q_unit[1], -q_unit[2], q_unit[3]);
    FUZZ_REQUIRE((pose.rotation().coeffs() - q_cw_expected).cwiseAbs().maxCoeff() <= kUnitTolerance);
    // Relative to the centre's size, but no finer than normal doubles resolve: a subnormal centre keeps
    // only the few digits it has.
    const double tolerance = 1e-12 * t.cwiseAbs().maxCoeff() + std::numeric_limits<double>::min();
    FUZZ_REQUIRE(Near(pose.Centre(), t, tolerance));
  }
}

// Checks the loader on the text against the model; returns the format it read, when it loaded.
std::optional<TrajectoryFormat> CheckLoad(std::string_view text, TrajectoryFormat requested) {
  const fuzz::ModelFile file = fuzz::ModelLabFile(text);
  const Expected<Trajectory> result = Load(text, requested);
  if (file.first_bad_line != 0) {
    FUZZ_REQUIRE(!result && result.error().line == file.first_bad_line);
    return std::nullopt;
  }
  const TrajectoryFormat format = FormatOf(text, file, requested);
  int first_malformed_line = 0;
  std::vector<std::array<double, 7>> numbers;
  for (const fuzz::ModelLine& record : file.records) {
    const std::optional<std::array<double, 7>> values = RecordNumbers(record, format);
    if (!values) {
      first_malformed_line = record.number;
      break;
    }
    numbers.push_back(*values);
  }

  if (!result) {
    const planarkit::lab::InputError& error = result.error();
    FUZZ_REQUIRE(error.source == "fuzz" && !error.message.empty());
    FUZZ_REQUIRE(error.line > 0);
    FUZZ_REQUIRE(first_malformed_line == 0 || error.line <= first_malformed_line);
    std::size_t index = 0;
    while (index < file.records.size() && file.records[index].number != error.line) ++index;
    FUZZ_REQUIRE(index < file.records.size());  // the error names a record line
    if (error.line != first_malformed_line) {
      // A well-formed line is refused only for a zero quaternion (any other, subnormal ones included,
      // has a direction), or for an id or timestamp an earlier record gave.
      const std::array<double, 7>& n = numbers[index];
      FUZZ_REQUIRE(Eigen::Vector4d(n[3], n[4], n[5], n[6]).isZero(0.0) || RepeatsAnEarlierKey(file, index));
    }
    return std::nullopt;
  }

  const Trajectory& trajectory = result.value();
  FUZZ_REQUIRE(first_malformed_line == 0);
  for (std::size_t i = 0; i < file.records.size(); ++i) FUZZ_REQUIRE(!RepeatsAnEarlierKey(file, i));
  FUZZ_REQUIRE(trajectory.format == format);
  FUZZ_REQUIRE(trajectory.poses.size() == file.records.size());
  FUZZ_REQUIRE(trajectory.stamps.size() == file.records.size());
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    FUZZ_REQUIRE(trajectory.stamps[i] == file.records[i].fields.front());
    CheckPose(trajectory.poses[i], numbers[i], format);
  }
  return format;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  // The first byte picks the format; only the text after it holds numbers.
  return fuzz::MutateNumbers(data, size, max_size, seed, /*first=*/1);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr TrajectoryFormat kFormats[] = {TrajectoryFormat::kAuto, TrajectoryFormat::kProject,
                                           TrajectoryFormat::kTum};
  const TrajectoryFormat requested = kFormats[data[0] % 3];
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  const std::optional<TrajectoryFormat> format = CheckLoad(text, requested);
  if (!format) return 0;

  // The lines up to a line end: the first records, read the same in the format of the whole file.
  std::size_t cut = text.find('\n', fuzz::CutPoint(text));
  cut = cut == std::string_view::npos ? text.size() : cut + 1;
  const std::string_view prefix = text.substr(0, cut);
  const Expected<Trajectory> whole = Load(text, *format);
  const Expected<Trajectory> first = Load(prefix, *format);
  FUZZ_REQUIRE(whole && first);
  const std::size_t n = fuzz::ModelLabFile(prefix).records.size();
  FUZZ_REQUIRE(first.value().poses.size() == n);
  for (std::size_t i = 0; i < n; ++i) {
    FUZZ_REQUIRE(first.value().poses[i].rotation().coeffs() == whole.value().poses[i].rotation().coeffs());
    FUZZ_REQUIRE(first.value().poses[i].translation() == whole.value().poses[i].translation());
    FUZZ_REQUIRE(first.value().stamps[i] == whole.value().stamps[i]);
  }
  return 0;
}
