// Fuzz target: planelab's observation-file reader, and the association of what it reads with a trajectory.
//
// Properties, against an independent model of the file's lines and fields (lab_text_model.h):
//  * a file that reads has one record per record line, in order, each with the line's number, its frame
//    as written, a finite closest-point vector at least 1e-9 m long along −d·(a, b, c)/|(a, b, c)|², and
//    the covariance exactly as its six fields give it (or, from ten, the Hesse form's carried to the
//    closest-point vector), positive definite, whose square-root information
//    S (SqrtInformationOf) is finite and upper triangular with SᵀS·covariance = I;
//  * an error names a record line, or the first line too long or holding a NUL;
//  * the records joined to a five-pose trajectory (by id, or by TUM stamp 0, 0.5, … 2 within 0.02 s, as
//    the first byte picks) give a problem whose every plane is seen from two poses or more, whose indices
//    lie in range, whose initial planes are finite and off the origin, and which accounts for every record:
//    kept, of an unknown frame, or of a plane seen from one frame.
#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lab_text_model.h"
#include "number_mutator.h"
#include "planarkit/lab/scenes/observed_problem.h"
#include "planarkit/lab/scenes/scene_files.h"

namespace {

using planarkit::lab::Expected;
using planarkit::lab::PlaneObservationRecord;

constexpr double kMinDistance_m = 1e-9;
constexpr double kRelativeTolerance = 1e-12;
constexpr int kTrajectoryPoses = 5;
constexpr double kTumPeriod_s = 0.5;
constexpr double kMaxTimeDiff_s = 0.02;

// −d·(a, b, c)/|(a, b, c)|², in long double, whose exponent range holds the squares of every double.
Eigen::Vector3d ExpectedClosestPoint(const fuzz::ModelLine& record) {
  long double abcd[4];
  for (int i = 0; i < 4; ++i) abcd[i] = *fuzz::ModelDouble(record.fields[static_cast<std::size_t>(2 + i)]);
  const long double squared = abcd[0] * abcd[0] + abcd[1] * abcd[1] + abcd[2] * abcd[2];
  Eigen::Vector3d m;
  for (int i = 0; i < 3; ++i) m[i] = static_cast<double>(-abcd[3] * abcd[i] / squared);
  return m;
}

void CheckCovariance(const PlaneObservationRecord& observation, const fuzz::ModelLine& record) {
  const double c[6] = {*fuzz::ModelDouble(record.fields[6]),  *fuzz::ModelDouble(record.fields[7]),
                       *fuzz::ModelDouble(record.fields[8]),  *fuzz::ModelDouble(record.fields[9]),
                       *fuzz::ModelDouble(record.fields[10]), *fuzz::ModelDouble(record.fields[11])};
  Eigen::Matrix3d expected;
  expected << c[0], c[1], c[2], c[1], c[3], c[4], c[2], c[4], c[5];
  FUZZ_REQUIRE(observation.covariance == expected);
  FUZZ_REQUIRE(Eigen::LLT<Eigen::Matrix3d>(expected).info() == Eigen::Success);
  const Eigen::Matrix3d s = planarkit::lab::SqrtInformationOf(expected);
  FUZZ_REQUIRE(s.allFinite());
  FUZZ_REQUIRE(s(1, 0) == 0.0 && s(2, 0) == 0.0 && s(2, 1) == 0.0);
  // SᵀS·Σ = I, up to the conditioning of Σ: checked where the inverse keeps digits.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(expected);
  const double condition = svd.singularValues()(0) / svd.singularValues()(2);
  if (condition < 1e6) {
    const Eigen::Matrix3d identity = s.transpose() * s * expected;
    FUZZ_REQUIRE((identity - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= 1e-6);
  }
}

// A 16-field line's covariance: the Hesse form's 4×4 covariance of (n, d) from its ten fields, carried to
// the closest-point vector v = n·d to first order, J = [d·I, n], at the line's unit normal and distance.
void CheckHesseCovariance(const PlaneObservationRecord& observation, const fuzz::ModelLine& record) {
  double c[10];
  for (int i = 0; i < 10; ++i) c[i] = *fuzz::ModelDouble(record.fields[static_cast<std::size_t>(6 + i)]);
  Eigen::Matrix4d hesse;
  hesse << c[0], c[1], c[2], c[3], c[1], c[4], c[5], c[6], c[2], c[5], c[7], c[8], c[3], c[6], c[8], c[9];
  Eigen::Vector3d abc;
  for (int i = 0; i < 3; ++i) abc[i] = *fuzz::ModelDouble(record.fields[static_cast<std::size_t>(2 + i)]);
  const double scale = abc.norm();
  const Eigen::Vector3d n = abc / scale;
  const double d = -*fuzz::ModelDouble(record.fields[5]) / scale;
  Eigen::Matrix<double, 3, 4> v_H_hesse;
  v_H_hesse << d * Eigen::Matrix3d::Identity(), n;
  const Eigen::Matrix3d expected = v_H_hesse * hesse * v_H_hesse.transpose();
  const Eigen::Matrix3d& covariance = observation.covariance;
  // The same products in another order: equal, and symmetric, up to rounding relative to the largest term.
  const double size = (v_H_hesse.cwiseAbs() * hesse.cwiseAbs() * v_H_hesse.transpose().cwiseAbs()).maxCoeff();
  FUZZ_REQUIRE(covariance.allFinite());
  FUZZ_REQUIRE((covariance - covariance.transpose()).cwiseAbs().maxCoeff() <= 1e-12 * size);
  FUZZ_REQUIRE(Eigen::LLT<Eigen::Matrix3d>(covariance).info() == Eigen::Success);
  FUZZ_REQUIRE((covariance - expected).cwiseAbs().maxCoeff() <= 1e-9 * size);
}

// Checks the reader against the model; the records when the file reads.
std::optional<std::vector<PlaneObservationRecord>> CheckRead(std::string_view text) {
  const fuzz::ModelFile file = fuzz::ModelLabFile(text);
  std::istringstream is{std::string(text)};
  const Expected<std::vector<PlaneObservationRecord>> result = planarkit::lab::ReadObservations(is, "fuzz");
  if (file.first_bad_line != 0) {
    FUZZ_REQUIRE(!result && result.error().line == file.first_bad_line);
    return std::nullopt;
  }
  if (!result) {
    const planarkit::lab::InputError& error = result.error();
    FUZZ_REQUIRE(error.source == "fuzz" && !error.message.empty() && error.line > 0);
    bool names_a_record = false;
    for (const fuzz::ModelLine& record : file.records) names_a_record = names_a_record || record.number == error.line;
    FUZZ_REQUIRE(names_a_record);
    return std::nullopt;
  }
  const std::vector<PlaneObservationRecord>& records = result.value();
  FUZZ_REQUIRE(records.size() == file.records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PlaneObservationRecord& observation = records[i];
    const fuzz::ModelLine& record = file.records[i];
    FUZZ_REQUIRE(observation.line == record.number);
    FUZZ_REQUIRE(record.fields.size() == 6 || record.fields.size() == 12 || record.fields.size() == 16);
    FUZZ_REQUIRE(observation.frame == record.fields[0]);
    FUZZ_REQUIRE(fuzz::ModelDouble(record.fields[0]).has_value());
    FUZZ_REQUIRE(fuzz::ModelInteger(record.fields[1], std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()) == observation.plane_id);
    FUZZ_REQUIRE(observation.m_c.allFinite() && observation.m_c.norm() >= kMinDistance_m);
    const Eigen::Vector3d expected = ExpectedClosestPoint(record);
    FUZZ_REQUIRE((observation.m_c - expected).norm() <= kRelativeTolerance * expected.norm());
    FUZZ_REQUIRE(observation.has_covariance == (record.fields.size() != 6));
    if (record.fields.size() == 12) CheckCovariance(observation, record);
    if (record.fields.size() == 16) CheckHesseCovariance(observation, record);
  }
  return records;
}

// Five poses, each turned and placed differently, keyed by id 0 … 4 or by TUM stamp 0, 0.5, … 2.
planarkit::lab::Trajectory FuzzTrajectory(bool tum) {
  planarkit::lab::Trajectory trajectory;
  trajectory.format = tum ? planarkit::lab::TrajectoryFormat::kTum : planarkit::lab::TrajectoryFormat::kProject;
  for (int j = 0; j < kTrajectoryPoses; ++j) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3 * j, Eigen::Vector3d(1, 2, 3).normalized()));
    trajectory.poses.push_back(planarkit::SE3Pose::FromUnitRotation(q, Eigen::Vector3d(0.5 * j, -0.2 * j, 1.0)));
    std::ostringstream stamp;
    stamp << (tum ? kTumPeriod_s * j : static_cast<double>(j));
    trajectory.stamps.push_back(stamp.str());
  }
  return trajectory;
}

void CheckAssociation(const std::vector<PlaneObservationRecord>& records, bool tum) {
  const planarkit::lab::Trajectory trajectory = FuzzTrajectory(tum);
  const Expected<planarkit::lab::ObservedProblem> result =
      planarkit::lab::AssociateObservations(trajectory, records, kMaxTimeDiff_s, "fuzz");
  if (!result) {
    FUZZ_REQUIRE(result.error().source == "fuzz" && !result.error().message.empty());
    return;
  }
  const planarkit::lab::ObservedProblem& problem = result.value();
  const int poses = problem.problem.num_poses;
  const int planes = problem.problem.num_planes;
  FUZZ_REQUIRE(poses >= 2 && poses <= kTrajectoryPoses && planes >= 1);
  FUZZ_REQUIRE(problem.initial.poses.size() == static_cast<std::size_t>(poses));
  FUZZ_REQUIRE(problem.stamps.size() == static_cast<std::size_t>(poses));
  FUZZ_REQUIRE(problem.initial.planes.size() == static_cast<std::size_t>(planes));
  FUZZ_REQUIRE(problem.plane_ids.size() == static_cast<std::size_t>(planes));
  FUZZ_REQUIRE(std::set<int>(problem.plane_ids.begin(), problem.plane_ids.end()).size() == problem.plane_ids.size());
  for (const Eigen::Vector3d& v_w : problem.initial.planes) FUZZ_REQUIRE(v_w.allFinite() && v_w.norm() > 0.0);
  std::map<int, std::set<int>> cameras_of_plane;
  for (const planarkit::lab::PlaneMeasurement& measurement : problem.problem.measurements) {
    FUZZ_REQUIRE(measurement.plane >= 0 && measurement.plane < planes);
    FUZZ_REQUIRE(measurement.camera >= 0 && measurement.camera < poses);
    FUZZ_REQUIRE(!measurement.whitened || measurement.sqrt_information.allFinite());
    FUZZ_REQUIRE(cameras_of_plane[measurement.plane].insert(measurement.camera).second);
  }
  for (int k = 0; k < planes; ++k) FUZZ_REQUIRE(cameras_of_plane[k].size() >= 2);
  // Every record is kept, of an unknown frame, or of a plane seen from one frame.
  const std::set<int> single(problem.single_frame_planes.begin(), problem.single_frame_planes.end());
  std::size_t of_single = 0;
  std::set<int> unknown(problem.unknown_frame_lines.begin(), problem.unknown_frame_lines.end());
  for (const PlaneObservationRecord& record : records) {
    if (unknown.count(record.line) == 0 && single.count(record.plane_id) > 0) ++of_single;
  }
  FUZZ_REQUIRE(problem.problem.measurements.size() + problem.unknown_frame_lines.size() + of_single ==
               records.size());
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  // The first byte picks the trajectory's format; only the text after it holds numbers.
  return fuzz::MutateNumbers(data, size, max_size, seed, /*first=*/1);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool tum = data[0] % 2 == 1;
  const std::optional<std::vector<PlaneObservationRecord>> records = CheckRead(fuzz::AsText(data + 1, size - 1));
  if (records) CheckAssociation(*records, tum);
  return 0;
}
