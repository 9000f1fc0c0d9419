// Fuzz target: planelab's plane-file loader.
//
// Properties, against an independent model of the file's lines, fields and numbers:
//  * loaded planes are one per record line, with exactly the line's id and corners, a finite
//    non-degenerate normal, and a finite closest-point vector off the origin along that normal that
//    lies on the plane of the first three corners;
//  * an error names a record line; no earlier record line is malformed, and a line that is too long or
//    holds a NUL is reported before any record;
//  * the lines up to any line end of a loadable file load as its first planes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>

#include "fuzz_support.h"
#include "number_mutator.h"
#include "lab_text_model.h"
#include "planarkit/lab/scenes/scene_files.h"

namespace {

using planarkit::lab::Expected;
using planarkit::lab::ScenePlane;

Expected<std::vector<ScenePlane>> Load(std::string_view text) {
  std::istringstream is{std::string(text)};
  return planarkit::lab::ReadPlanes(is, "fuzz");
}

struct ModelPlane {
  std::int64_t id = 0;
  std::array<double, 12> corners{};
};

std::optional<ModelPlane> RecordValues(const fuzz::ModelLine& record) {
  if (record.fields.size() != 13) return std::nullopt;
  const std::optional<std::int64_t> id = fuzz::ModelInteger(
      record.fields[0], std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!id) return std::nullopt;
  ModelPlane plane;
  plane.id = *id;
  for (std::size_t i = 0; i < 12; ++i) {
    const std::optional<double> value = fuzz::ModelRecordNumber(record.fields[i + 1]);
    if (!value) return std::nullopt;
    plane.corners[i] = *value;
  }
  return plane;
}

void CheckPlane(const ScenePlane& plane, const ModelPlane& expected) {
  FUZZ_REQUIRE(plane.id == expected.id);
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d corner(expected.corners[3 * k], expected.corners[3 * k + 1],
                                 expected.corners[3 * k + 2]);
    FUZZ_REQUIRE(plane.patch.corners_w[k] == corner);
  }
  const Eigen::Vector3d N = plane.patch.OrientedNormal();
  FUZZ_REQUIRE(N.allFinite() && std::isfinite(N.norm()) && N.norm() > 0.0);
  const Eigen::Vector3d a = plane.patch.corners_w[0] - plane.patch.corners_w[2];
  const Eigen::Vector3d b = plane.patch.corners_w[1] - plane.patch.corners_w[2];
  FUZZ_REQUIRE(N.norm() >= 0.5e-9 * a.norm() * b.norm());  // the sine at p3: not collinear

  const Eigen::Vector3d& v_w = plane.v_w;
  FUZZ_REQUIRE(v_w.allFinite() && std::isfinite(v_w.norm()) && v_w.norm() > 0.0);
  const Eigen::Vector3d n = N.stableNormalized();
  const double d = n.dot(v_w);
  FUZZ_REQUIRE((v_w - n * d).norm() <= 1e-12 * v_w.norm());  // along the normal
  // on the plane through the first three corners, to the rounding of n·p for each of them
  const double scale = std::max({plane.patch.corners_w[0].norm(), plane.patch.corners_w[1].norm(),
                                 plane.patch.corners_w[2].norm()});
  const double tolerance = 64 * std::numeric_limits<double>::epsilon() * scale * (1 + a.norm() * b.norm() / N.norm());
  for (int k = 0; k < 3; ++k) FUZZ_REQUIRE(std::abs(n.dot(plane.patch.corners_w[k]) - d) <= tolerance);
}

// Checks the loader on the text against the model; true when it loaded.
bool CheckLoad(std::string_view text) {
  const fuzz::ModelFile file = fuzz::ModelLabFile(text);
  const Expected<std::vector<ScenePlane>> result = Load(text);
  if (file.first_bad_line != 0) {
    FUZZ_REQUIRE(!result && result.error().line == file.first_bad_line);
    return false;
  }
  int first_malformed_line = 0;
  std::vector<ModelPlane> expected;
  for (const fuzz::ModelLine& record : file.records) {
    const std::optional<ModelPlane> values = RecordValues(record);
    if (!values) {
      first_malformed_line = record.number;
      break;
    }
    expected.push_back(*values);
  }

  if (!result) {
    const planarkit::lab::InputError& error = result.error();
    FUZZ_REQUIRE(error.source == "fuzz" && !error.message.empty());
    FUZZ_REQUIRE(error.line > 0);
    FUZZ_REQUIRE(first_malformed_line == 0 || error.line <= first_malformed_line);
    bool record_line = false;
    for (const fuzz::ModelLine& record : file.records) record_line = record_line || record.number == error.line;
    FUZZ_REQUIRE(record_line);
    return false;
  }
  const std::vector<ScenePlane>& planes = result.value();
  FUZZ_REQUIRE(first_malformed_line == 0);
  FUZZ_REQUIRE(planes.size() == file.records.size());
  for (std::size_t i = 0; i < planes.size(); ++i) CheckPlane(planes[i], expected[i]);
  return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return fuzz::MutateNumbers(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (!CheckLoad(text)) return 0;

  // The lines up to a line end: the first planes of the whole file.
  std::size_t cut = text.find('\n', fuzz::CutPoint(text));
  cut = cut == std::string_view::npos ? text.size() : cut + 1;
  const std::string_view prefix = text.substr(0, cut);
  const Expected<std::vector<ScenePlane>> whole = Load(text);
  const Expected<std::vector<ScenePlane>> first = Load(prefix);
  FUZZ_REQUIRE(whole && first);
  const std::size_t n = fuzz::ModelLabFile(prefix).records.size();
  FUZZ_REQUIRE(first.value().size() == n);
  for (std::size_t i = 0; i < n; ++i) {
    FUZZ_REQUIRE(first.value()[i].v_w == whole.value()[i].v_w);
    FUZZ_REQUIRE(first.value()[i].id == whole.value()[i].id);
    for (int k = 0; k < 4; ++k) FUZZ_REQUIRE(first.value()[i].patch.corners_w[k] == whole.value()[i].patch.corners_w[k]);
  }
  return 0;
}
