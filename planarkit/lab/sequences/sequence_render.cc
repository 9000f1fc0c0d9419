/*
 * Renders a scene of planar patches into depth and label images and writes them as a sequence that
 * ReadSequenceLayout can read. WriteRenderedSequence creates the directories, lets worker threads
 * call RenderFrame once per pose, and writes the text files when the images are done. The stamp
 * text from RenderedStamp ties the output together: it names both images of a frame and appears in
 * depth.txt and the trajectory. Noise is seeded per frame and drawn per pixel, so the images do
 * not depend on the thread count.
 */
#include "planarkit/lab/sequences/sequence_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <thread>

#include "planarkit/lab/scenes/depth_observations.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/sequences/depth_png.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {
namespace {

// The largest value a 16-bit pixel can store.
constexpr double kMaxStoredValue = 65535.0;

// In the returned copies corners_w holds camera coordinates despite its name, so rays can start at
// the origin.
std::vector<PlanarPatch> PatchesInCamera(const std::vector<PlanarPatch>& patches_w, const SE3Pose& T_cw) {
  std::vector<PlanarPatch> patches_c = patches_w;
  for (PlanarPatch& patch : patches_c) {
    for (Eigen::Vector3d& corner : patch.corners_w) corner = T_cw * corner;
  }
  return patches_c;
}

// An existing directory is accepted, so a sequence can be rendered again in place. One level is
// created per call, so the parent must come first.
Expected<bool> MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
  return InputError{path, 0, "cannot create the directory"};
}

Expected<bool> WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream os(path, std::ios::binary | std::ios::trunc);
  os << text;
  // Closing flushes the buffer, so a failure of the last write shows up in the test below.
  os.close();
  if (!os) return InputError{path, 0, "cannot write the file"};
  return true;
}

}  // namespace

RenderedFrame RenderFrame(const std::vector<PlanarPatch>& patches_w, const std::vector<int>& plane_ids,
                          const SE3Pose& T_cw, const SequenceRenderOptions& options, NoiseSource& noise) {
  const std::vector<PlanarPatch> patches_c = PatchesInCamera(patches_w, T_cw);
  const PinholeIntrinsics& K = options.intrinsics;
  RenderedFrame frame;
  for (DepthImage* image : {&frame.depth, &frame.labels}) {
    image->width = options.width;
    image->height = options.height;
    image->values.assign(static_cast<std::size_t>(options.width) * options.height, 0);
  }
  for (int v = 0; v < options.height; ++v) {
    for (int u = 0; u < options.width; ++u) {
      // Drawn before any `continue`, so each pixel uses up one number whether or not it hits
      // something. A change to one patch then leaves the noise of the other pixels as it was.
      const double epsilon = noise.Normal();
      const Eigen::Vector3d u_c = Eigen::Vector3d((u - K.cx) / K.fx, (v - K.cy) / K.fy, 1.0).normalized();
      const RayHit hit = NearestHit(u_c, patches_c);
      if (hit.patch < 0) continue;
      // Turns the distance along the unit ray into depth along the optical axis: a hit at 2 m
      // along (0.6, 0, 0.8) has z = 1.6 m.
      const double z = hit.t * u_c.z();
      // The limits apply to the true depth, before noise.
      if (!(z >= options.min_depth_m && z <= options.max_range_m)) continue;
      const double z_noisy = z + (options.depth_noise_a_m + options.depth_noise_b_per_m * z * z) * epsilon;
      const double value = std::round(z_noisy * options.depth_scale);
      // 0 is kept for "no measurement", and larger values would not fit the pixel: at a scale of
      // 5000 the limit is 13.107 m. The pixel is then left 0 in both images.
      if (!(value >= 1.0 && value <= kMaxStoredValue)) continue;
      const std::size_t pixel = static_cast<std::size_t>(v) * options.width + u;
      frame.depth.values[pixel] = static_cast<std::uint16_t>(value);
      // hit.patch indexes plane_ids too, so the two lists must have the same order. The + 1 keeps
      // 0 free for unlabelled pixels.
      frame.labels.values[pixel] = static_cast<std::uint16_t>(plane_ids[static_cast<std::size_t>(hit.patch)] + 1);
    }
  }
  return frame;
}

std::string RenderedStamp(int frame, double frame_rate_hz) {
  char text[64];
  // Six decimals: frame 1 at 30 Hz gives "0.033333".
  std::snprintf(text, sizeof text, "%.6f", frame / frame_rate_hz);
  return text;
}

Expected<bool> WriteRenderedSequence(const std::string& directory, const Scene& scene,
                                     const SequenceRenderOptions& options, int threads) {
  for (const std::string& path : {directory, directory + "/depth", directory + "/labels"}) {
    const Expected<bool> made = MakeDirectory(path);
    if (!made) return made;
  }
  const std::vector<PlanarPatch> patches_w = ScenePatches(scene);
  std::vector<int> plane_ids;
  for (const ScenePlane& plane : scene.planes) plane_ids.push_back(plane.id);
  const int frames = static_cast<int>(scene.poses.size());
  std::vector<std::string> stamps;
  for (int k = 0; k < frames; ++k) stamps.push_back(RenderedStamp(k, options.frame_rate_hz));

  // Each frame's images go to their own files: only the first failure, in frame order, is reported.
  std::vector<std::optional<InputError>> failures(static_cast<std::size_t>(frames));
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int k = next++; k < frames; k = next++) {
      // A separate source for each frame, from the seed and the frame number, so it does not
      // matter which worker renders it.
      NoiseSource noise(options.seed, static_cast<std::uint32_t>(k));
      const RenderedFrame frame = RenderFrame(patches_w, plane_ids, scene.poses[static_cast<std::size_t>(k)],
                                              options, noise);
      const std::string name = stamps[static_cast<std::size_t>(k)] + ".png";
      Expected<bool> written = WriteDepthPng(directory + "/depth/" + name, frame.depth);
      if (written) written = WriteDepthPng(directory + "/labels/" + name, frame.labels);
      // A failure does not stop the other workers, unlike in ExtractSequence; the remaining frames
      // are still rendered.
      if (!written) failures[static_cast<std::size_t>(k)] = written.error();
    }
  };
  const int workers = std::max(1, std::min(ResolveThreadCount(threads), frames));
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  for (const std::optional<InputError>& failure : failures) {
    if (failure) return *failure;
  }

  // Written after the images, so a run in which an image failed returns before it lists any frame.
  std::string depth_list = "# depth maps\n# rendered by planelab render\n# timestamp filename\n";
  for (const std::string& stamp : stamps) depth_list += stamp + " depth/" + stamp + ".png\n";
  std::ostringstream groundtruth;
  WriteTumTrajectory(groundtruth, scene.poses, stamps);
  std::ostringstream planes;
  WritePlanes(planes, scene.planes);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"depth.txt", depth_list},
                                   {"groundtruth.txt", groundtruth.str()},
                                   {"planes.txt", planes.str()}}) {
    const Expected<bool> written = WriteTextFile(directory + "/" + name, text);
    if (!written) return written;
  }
  return true;
}

}  // namespace planarkit::lab
