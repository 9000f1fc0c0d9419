/*
 * Builds two independent texts and returns them as strings, leaving the writing to the caller. One
 * is the block of '#' lines tracing a trial's problem to its build, command, inputs and scene ids;
 * the other is the problem itself as g2o vertices with its observations in comment lines.
 */
#include "planarkit/lab/outputs/exported_problem.h"

#include <limits>
#include <sstream>


namespace planarkit::lab {

std::string ExportedProblemHeader(const ReportInputs& report, const PreparedScene& trial_scene, int trial,
                                  const std::string& method_key) {
  const Provenance& provenance = report.provenance;
  std::ostringstream text;
  text << "# planelab " << PLANARKIT_VERSION << ", git describe " << provenance.git_describe << ", "
       << provenance.build_type << "\n";
  text << "# command: " << report.command << "\n";
  for (const HashedInput& input : provenance.inputs) {
    text << "# input " << input.option << " " << input.path << " sha256 " << input.sha256 << "\n";
  }
  text << "# trial " << trial << ", method " << method_key << "\n";
  const Scene& scene = trial_scene.scene;
  const char* const stamp = scene.trajectory_format == "tum" ? " stamp " : " id ";
  // Stops at the shorter list, so poses beyond the last stamp get no line.
  for (std::size_t i = 0; i < trial_scene.truth.poses.size() && i < scene.stamps.size(); ++i) {
    text << "# pose " << i << stamp << scene.stamps[i] << "\n";
  }
  for (std::size_t k = 0; k < trial_scene.plan.scene_plane.size(); ++k) {
    // Problem index k and scene index s can differ; the id must be looked up through s.
    const int s = trial_scene.plan.scene_plane[k];
    text << "# plane " << k << " id " << scene.planes[static_cast<std::size_t>(s)].id << "\n";
  }
  return text.str();
}

std::string G2oProblemText(const BAScene& scene) {
  std::ostringstream text;
  // 17 significant digits for a double, enough for each number to read back as the same value.
  text.precision(std::numeric_limits<double>::max_digits10);
  for (int i = 0; i < scene.num_cameras; ++i) {
    // The scene holds world-to-camera poses, hence the inverse.
    const SE3Pose camera_to_world = scene.initial_poses[static_cast<std::size_t>(i)].inverse();
    const Eigen::Vector3d& t = camera_to_world.translation();
    const Eigen::Quaterniond& q = camera_to_world.rotation();
    text << "VERTEX_SE3:QUAT " << i << ' ' << t.x() << ' ' << t.y() << ' ' << t.z() << ' ' << q.x() << ' ' << q.y()
         << ' ' << q.z() << ' ' << q.w() << '\n';
  }
  text << "FIX 0\n";
  for (int k = 0; k < scene.num_planes; ++k) {
    const Eigen::Vector3d& v_w = scene.initial_planes[static_cast<std::size_t>(k)];
    // The normal is v's direction, so v must not be zero; v = (0, 0, 2) is written as 0 0 1 -2.
    const double distance = v_w.norm();
    const Eigen::Vector3d n_w = v_w / distance;  // n·x = |v| becomes n·x − |v| = 0
    text << "VERTEX_PLANE " << scene.num_cameras + k << ' ' << n_w.x() << ' ' << n_w.y() << ' ' << n_w.z() << ' '
         << -distance << '\n';
  }
  for (const BASceneObservation& observation : scene.observations) {
    text << "# OBS " << observation.camera << ' ' << scene.num_cameras + observation.plane << ' '
         << observation.m_c.x() << ' ' << observation.m_c.y() << ' ' << observation.m_c.z();
    // The nine weights, row by row, follow only a whitened observation; otherwise the line ends
    // after the measured point.
    if (observation.whitened) {
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) text << ' ' << observation.sqrt_information(r, c);
      }
    }
    text << '\n';
  }
  return text.str();
}

}  // namespace planarkit::lab
