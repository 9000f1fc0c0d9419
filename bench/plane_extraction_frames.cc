// The plane extraction's side of its comparison with a RANSAC baseline (scripts/bench-extraction-open3d.py):
// renders the room of the tests' caster from a fixed list of views at one noise level, writes each frame's
// depth and label images as .npy (row-major uint16, 480 × 640: the stored depth, value / depth_scale =
// metres; the true surface's id + 1, 0 = none), extracts its planes on one thread, and writes the
// extraction's label image (.npy, int16, the plane's index or −1) beside them and, in frames.json, per
// frame the true planes (camera frame, n·x = d, d ≥ 0), the extracted planes and the time of the
// extraction (the best of --repeats runs, milliseconds).
//
//   plane_extraction_frames --out DIR --noise quantisation|sensor [--repeats N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "planarkit/lab/sequences/plane_extraction.h"
#include "planelab/depth_render_support.h"

namespace {

using planarkit::SE3Pose;
using planarkit::lab::testing_support::LookAt;
using Vector3 = Eigen::Vector3d;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A path through the room (the association test's) and four views of it (the extraction tests').
std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> Views() {
  std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> poses;
  for (int k = 0; k < 6; ++k) {
    const double s = k / 5.0;
    poses.push_back(LookAt(Vector3(0.8 + 0.8 * s, 0.8 + 0.3 * s, 1.6), Vector3(4.5 - 0.6 * s, 3.5 + 0.4 * s, 0.8)));
  }
  poses.push_back(LookAt(Vector3(5.2, 0.6, 1.4), Vector3(2.2, 3.6, 1.0)));
  poses.push_back(LookAt(Vector3(4.5, 4.0, 1.7), Vector3(0.0, 0.0, 1.0)));
  poses.push_back(LookAt(Vector3(1.0, 4.2, 2.5), Vector3(3.8, 2.2, 0.4)));
  poses.push_back(LookAt(Vector3(3.0, 0.5, 1.2), Vector3(3.0, 4.0, 1.2)));
  return poses;
}

// A NumPy .npy file (format 1.0) of a 2-D little-endian array; descr e.g. "<u2".
template <typename T>
bool WriteNpy(const std::string& path, const std::string& descr, const std::vector<T>& values, int rows, int columns) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(columns) + "), }";
  // Magic (6) + version (2) + length (2) + header, padded with spaces and a newline to a multiple of 64.
  const std::size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
  header.append(total - 10 - header.size() - 1, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  const char magic[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.write(magic, 8);
  const std::uint16_t length = static_cast<std::uint16_t>(header.size());
  const char length_bytes[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  out.write(length_bytes, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  return static_cast<bool>(out);
}

nlohmann::json PlaneJson(const Eigen::Vector3d& n, double d) { return {{"normal_c", {n.x(), n.y(), n.z()}}, {"d_m", d}}; }

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir;
  std::string noise_name;
  int repeats = 5;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string key = argv[k];
    if (key == "--out") out_dir = argv[k + 1];
    else if (key == "--noise") noise_name = argv[k + 1];
    else if (key == "--repeats") repeats = std::max(1, std::atoi(argv[k + 1]));
  }
  if (out_dir.empty() || (noise_name != "quantisation" && noise_name != "sensor")) {
    std::cerr << "usage: plane_extraction_frames --out DIR --noise quantisation|sensor [--repeats N]\n";
    return 2;
  }
  const planarkit::lab::PinholeIntrinsics K = planarkit::lab::testing_support::Fr1Intrinsics();
  const std::vector<planarkit::lab::testing_support::Surface> room = planarkit::lab::testing_support::RoomSurfaces();
  const planarkit::lab::PlaneExtractionOptions options;
  nlohmann::json manifest = {{"noise", noise_name},
                             {"width", kWidth},
                             {"height", kHeight},
                             {"intrinsics", {K.fx, K.fy, K.cx, K.cy}},
                             {"depth_scale", options.depth_scale},
                             {"frames", nlohmann::json::array()}};
  const auto poses = Views();
  for (std::size_t f = 0; f < poses.size(); ++f) {
    planarkit::lab::testing_support::RenderNoise noise{0.0, 0.0, static_cast<unsigned>(f + 1)};
    if (noise_name == "sensor") {
      noise.a_m = options.depth_noise_a_m;
      noise.b_per_m = options.depth_noise_b_per_m;
    }
    const auto frame = planarkit::lab::testing_support::RenderFrame(K, kWidth, kHeight, poses[f], room, noise);
    planarkit::lab::FrameExtraction extraction;
    double best_ms = 1e300;
    for (int r = 0; r < repeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      extraction = planarkit::lab::ExtractPlanes(frame.depth, K, options);
      const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
      best_ms = std::min(best_ms, elapsed.count());
    }
    char stem[32];
    std::snprintf(stem, sizeof stem, "frame_%02zu", f);
    const std::string base = out_dir + "/" + stem;
    std::vector<std::int16_t> extracted(extraction.label.begin(), extraction.label.end());
    if (!WriteNpy(base + "_depth.npy", "<u2", frame.depth.values, kHeight, kWidth) ||
        !WriteNpy(base + "_labels.npy", "<u2", frame.labels, kHeight, kWidth) ||
        !WriteNpy(base + "_extracted.npy", "<i2", extracted, kHeight, kWidth)) {
      std::cerr << "cannot write " << base << "_*.npy\n";
      return 1;
    }
    nlohmann::json true_planes = nlohmann::json::array();
    for (std::size_t s = 0; s < room.size(); ++s) {
      Eigen::Vector3d n_c;
      double d_c = 0.0;
      planarkit::lab::testing_support::TruePlaneInCamera(room[s], poses[f], &n_c, &d_c);
      nlohmann::json plane = PlaneJson(n_c, d_c);
      plane["id"] = s;
      true_planes.push_back(plane);
    }
    nlohmann::json planes = nlohmann::json::array();
    for (const auto& plane : extraction.planes) planes.push_back(PlaneJson(plane.fit.normal_c, plane.fit.distance_m));
    manifest["frames"].push_back({{"depth", std::string(stem) + "_depth.npy"},
                                  {"labels", std::string(stem) + "_labels.npy"},
                                  {"extracted", std::string(stem) + "_extracted.npy"},
                                  {"ms", best_ms},
                                  {"true_planes", true_planes},
                                  {"extracted_planes", planes}});
  }
  std::ofstream out(out_dir + "/frames.json");
  out << manifest.dump(1) << "\n";
  if (!out) {
    std::cerr << "cannot write " << out_dir << "/frames.json\n";
    return 1;
  }
  return 0;
}
