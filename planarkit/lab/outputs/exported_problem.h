// The files a trial's problem is exported to: the scene-file format (ba_scene_file.h) that --problem reads
// back, opened by comment lines that trace its numbers to where they came from, and g2o's text format for
// other solvers.
#pragma once

#include <string>

#include "planarkit/ba_scene_file.h"
#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

// The '#' lines that open an exported problem (readers of either format skip them): the build, the
// equivalent command and its input files with their SHA-256, the trial and the method, then, by problem
// index, each pose's stamp (a TUM trajectory's) or id and each plane's id in the scene it came from:
//   # planelab 0.1.0, git describe 1a2b3c4, Release
//   # command: planelab --observations obs.txt --trajectory traj.tum --export-problem p.txt
//   # input --observations obs.txt sha256 9f86d0…
//   # trial 0, method cp
//   # pose 0 stamp 1305031102.175304
//   # plane 0 id 3
// No date or host: the same run exports the same file.
std::string ExportedProblemHeader(const ReportInputs& report, const PreparedScene& trial_scene, int trial,
                                  const std::string& method_key);

// The problem in g2o's text format, ids 0 to C − 1 the cameras and C to C + P − 1 the planes:
//   VERTEX_SE3:QUAT i x y z qx qy qz qw    camera i's initial pose, camera-to-world (the frame's pose in the
//                                          world: x_w = R·x_c + t), quaternion scalar last
//   FIX 0                                  the gauge pose, held at its initial value
//   VERTEX_PLANE C+k a b c d               plane k's initial guess, a·x + b·y + c·z + d = 0 in the world
//                                          with (a, b, c) the unit normal n and d = −n·v (v its closest point)
// g2o has no edge for the closest-point residual W·(m − predicted) weighed in the camera frame (its plane
// edges measure in their own minimal coordinates, through a sensor vertex), and the problem has no
// pose-to-pose measurement: each observation is kept as a comment line in the scene file's OBS layout,
//   # OBS i C+k mx my mz [w00 w01 … w22]
// with the plane's vertex id, so that a reader of this file can rebuild the problem. The truth is not written.
std::string G2oProblemText(const BAScene& scene);

}  // namespace planarkit::lab
