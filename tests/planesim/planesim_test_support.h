// Small helpers shared by planesim's tests: trajectory records, frames with chosen camera centres, and a
// scratch directory.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "planesim.h"

namespace planesim_test {

// A trajectory record from its seven fields, in TrajectoryRecord's order.
inline planesim::TrajectoryRecord Record(double tx, double ty, double tz, double qx, double qy, double qz,
                                         double qw) {
  planesim::TrajectoryRecord r;
  r << tx, ty, tz, qx, qy, qz, qw;
  return r;
}

// A frame whose camera has rotation R_cw and centre c_w (in world coordinates): t = −R_cw·c_w.
inline planesim::sFrame FrameAt(const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& c_w) {
  Eigen::Matrix4d Tcw = Eigen::Matrix4d::Identity();
  Tcw.topLeftCorner<3, 3>() = R_cw;
  Tcw.topRightCorner<3, 1>() = -R_cw * c_w;
  return planesim::sFrame(Tcw);
}

// The quarter turn about z, written with exact entries.
inline Eigen::Matrix3d QuarterTurnZ() {
  Eigen::Matrix3d R;
  R << 0.0, -1.0, 0.0,
       1.0, 0.0, 0.0,
       0.0, 0.0, 1.0;
  return R;
}

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "planesim_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // Writes `text` exactly as given (no line break added) to the relative path, creating directories.
  void write(const std::filesystem::path& relative, const std::string& text) const {
    const std::filesystem::path full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace planesim_test
