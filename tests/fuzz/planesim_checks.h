// Properties of planesim's readers and of the stages that consume their records, shared by the two
// planesim fuzz targets.
#pragma once

#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planesim.h"
#include "stream_token_model.h"

namespace fuzz {

// The values the token rules give for records of `count` numbers after an int id.
inline std::vector<std::vector<double>> ModelRecords(std::string_view text, int count) {
  StreamTokenModel model(text);
  std::vector<std::vector<double>> records;
  while (model.good()) {
    model.ReadInt();
    std::vector<double> values(static_cast<std::size_t>(count), 0.0);
    for (double& value : values) model.ReadDouble(&value);
    if (model.ok()) records.push_back(values);
  }
  return records;
}

inline std::vector<planesim::TrajectoryRecord> ReadTrajectoryText(std::string_view text) {
  std::istringstream is{std::string(text)};
  return planesim::readTrajectoryRecords(is);
}

inline std::vector<planesim::PlaneRecord> ReadPlaneText(std::string_view text) {
  std::istringstream is{std::string(text)};
  return planesim::readPlaneRecords(is);
}

inline std::vector<double> Values(const planesim::TrajectoryRecord& record) {
  return {record.data(), record.data() + record.size()};
}

inline std::vector<double> Values(const planesim::PlaneRecord& record) {
  std::vector<double> values;
  for (const Eigen::Vector3d& point : record) values.insert(values.end(), point.data(), point.data() + 3);
  return values;
}

inline bool SameValues(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameBits(a[i], b[i])) return false;
  }
  return true;
}

// The reader keeps exactly the records and values of the token rules, and the records it keeps from a
// prefix of the text are the first records of the whole text; only when the cut falls inside a token
// may the prefix's last record end in a number cut short (the end of the text ends that number).
template <typename Record, typename Reader>
std::vector<Record> CheckReader(std::string_view text, int numbers_per_record, Reader read) {
  const std::vector<Record> records = read(text);
  const std::vector<std::vector<double>> expected = ModelRecords(text, numbers_per_record);
  FUZZ_REQUIRE(records.size() == expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) FUZZ_REQUIRE(SameValues(Values(records[i]), expected[i]));

  const std::size_t cut = CutPoint(text);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  const bool cut_in_token = cut > 0 && cut < text.size() && !blank(text[cut - 1]) && !blank(text[cut]);
  const std::vector<Record> prefix = read(text.substr(0, cut));
  FUZZ_REQUIRE(prefix.size() <= records.size() || (cut_in_token && prefix.size() == records.size() + 1));
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    std::vector<double> got = Values(prefix[i]);
    if (i + 1 == prefix.size() && cut_in_token) {
      got.pop_back();  // the number the cut ends
      if (i < records.size()) {
        std::vector<double> whole = Values(records[i]);
        whole.pop_back();
        FUZZ_REQUIRE(SameValues(got, whole));
      }
      continue;
    }
    FUZZ_REQUIRE(SameValues(got, Values(records[i])));
  }
  return records;
}

inline bool IsRotation(const Eigen::Matrix3d& R) {
  return (R * R.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-9 &&
         std::abs(R.determinant() - 1.0) < 1e-9;
}

// The cameras built from the records: all nCameras of them, finite rigid poses whose translation is the
// record's own and whose ground-truth pose is the same transform; or, when a used record is no pose,
// none at all.
inline bool CheckCameras(const std::vector<planesim::TrajectoryRecord>& records, planesim::FrameList& frames,
                         planesim::PoseList& poses) {
  std::ostringstream errors;
  const bool built = planesim::CreateCameras(records, "fuzz", frames, poses, planesim::nCameras, errors);
  if (!built) {
    FUZZ_REQUIRE(frames.empty() && poses.empty());
    FUZZ_REQUIRE(!errors.str().empty());
    return false;
  }
  FUZZ_REQUIRE(frames.size() == static_cast<std::size_t>(planesim::nCameras));
  FUZZ_REQUIRE(poses.size() == frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Eigen::Matrix4d& Tcw = frames[i].Tcw_;
    FUZZ_REQUIRE(Tcw.allFinite());
    FUZZ_REQUIRE(IsRotation(Tcw.topLeftCorner<3, 3>()));
    FUZZ_REQUIRE(Tcw.row(3) == Eigen::RowVector4d(0, 0, 0, 1));
    FUZZ_REQUIRE(Tcw.topRightCorner<3, 1>() == records[i].head<3>());
    FUZZ_REQUIRE(poses[i].matrix() == Tcw);
    FUZZ_REQUIRE(frames[i].per_plane_feature_.empty());
  }
  return true;
}

// The rest of planesim's pipeline on the frames and plane records, noise-free as the program is built:
// every kept plane is finite and off the origin, the error report holds finite sums, and the optimiser's
// graph holds only finite estimates and measurements.
inline void CheckPipeline(planesim::FrameList frames, const planesim::PoseList& poses,
                          const std::vector<planesim::PlaneRecord>& plane_records) {
  planesim::PlaneList planes;
  planesim::CreateSceneFeatures(frames, plane_records, planes);
  FUZZ_REQUIRE(planes.size() <= static_cast<std::size_t>(planesim::nMapplanes));
  for (const Eigen::Vector3d& v_w : planes) {
    FUZZ_REQUIRE(v_w.allFinite());
    FUZZ_REQUIRE(v_w.norm() > 0.0);
  }
  planesim::FeatureDetection(planes, frames);

  const planesim::ErrorSums sums = planesim::ComputeErrorSums(planes, planes, poses, frames);
  FUZZ_REQUIRE(std::isfinite(sums.error_structure));
  FUZZ_REQUIRE(std::isfinite(sums.error_cam_rotation));
  FUZZ_REQUIRE(std::isfinite(sums.error_cam_translation));

  planarkit::PlaneBAGraph graph;
  planesim::BuildPlaneBAGraph(frames, planes, graph);
  for (int i = 0; i < planesim::nCameras; ++i) {
    if (const planarkit::VertexSE3Pose* pose = graph.poseVertex(i)) {
      FUZZ_REQUIRE(pose->rotation().coeffs().allFinite());
      FUZZ_REQUIRE(pose->translation().allFinite());
    }
  }
  for (std::size_t k = 0; k < planes.size(); ++k) {
    if (const planarkit::VertexSBAPlaneomg* plane =
            graph.planeVertex(static_cast<int>(k) + planesim::kPlaneVertexIdOffset)) {
      FUZZ_REQUIRE(plane->estimate().allFinite());
    }
  }
  for (const auto& edge : graph.edges()) FUZZ_REQUIRE(edge->measurement().allFinite());
}

}  // namespace fuzz
