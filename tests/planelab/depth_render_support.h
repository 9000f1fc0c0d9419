// Depth and label images of known surfaces, for the plane extraction's and association's tests and
// benchmarks: planar quadrilaterals, spheres and capped-less cylinders cast at every pixel of a pinhole
// camera (depth_image.h's conventions), the depth noise σ_z(z) = a + b·z² drawn at the true depth, the
// value quantised to 1/depth_scale metres. Labels: the surface's index + 1, 0 where nothing is hit.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "planarkit/depth_sensor.h"
#include "planarkit/lab/sequences/depth_image.h"
#include "planarkit/se3_pose.h"

namespace planarkit::lab::testing_support {

struct Sphere {
  Eigen::Vector3d centre_w;
  double radius;
};

// The infinite cylinder of the given radius about the line through point_w along the unit axis_w, cut to
// |s| ≤ half_length along the axis from point_w.
struct Cylinder {
  Eigen::Vector3d point_w;
  Eigen::Vector3d axis_w;
  double radius;
  double half_length;
};

// One surface of a scene: exactly one of the three is used, by kind.
struct Surface {
  enum class Kind { kPatch, kSphere, kCylinder } kind = Kind::kPatch;
  PlanarPatch patch{{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()}};
  Sphere sphere{Eigen::Vector3d::Zero(), 0.0};
  Cylinder cylinder{Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), 0.0, 0.0};
};

inline Surface PatchSurface(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                            const Eigen::Vector3d& d) {
  Surface s;
  s.patch.corners_w = {a, b, c, d};
  return s;
}

struct RenderNoise {
  double a_m = 0.0;
  double b_per_m = 0.0;
  unsigned seed = 1;
};

struct RenderedFrame {
  DepthImage depth;
  std::vector<std::uint16_t> labels;
};

inline double NearestOnSphere(const Eigen::Vector3d& o, const Eigen::Vector3d& u, const Sphere& s) {
  const Eigen::Vector3d m = o - s.centre_w;
  const double b = m.dot(u);
  const double disc = b * b - (m.squaredNorm() - s.radius * s.radius);
  if (disc < 0.0) return -1.0;
  const double t = -b - std::sqrt(disc);
  return t > 0.0 ? t : -b + std::sqrt(disc);
}

inline double NearestOnCylinder(const Eigen::Vector3d& o, const Eigen::Vector3d& u, const Cylinder& c) {
  const Eigen::Vector3d m = o - c.point_w;
  const Eigen::Vector3d m_perp = m - c.axis_w * c.axis_w.dot(m);
  const Eigen::Vector3d u_perp = u - c.axis_w * c.axis_w.dot(u);
  const double qa = u_perp.squaredNorm();
  const double qb = m_perp.dot(u_perp);
  const double disc = qb * qb - qa * (m_perp.squaredNorm() - c.radius * c.radius);
  if (qa == 0.0 || disc < 0.0) return -1.0;
  for (const double t : {(-qb - std::sqrt(disc)) / qa, (-qb + std::sqrt(disc)) / qa}) {
    if (t > 0.0 && std::abs(c.axis_w.dot(m + t * u)) <= c.half_length) return t;
  }
  return -1.0;
}

// Casts pixel (u, v)'s ray from the camera T_cw into the surfaces; t along the unit ray in the world.
inline RenderedFrame RenderFrame(const PinholeIntrinsics& K, int width, int height, const SE3Pose& T_cw,
                                 const std::vector<Surface>& surfaces, const RenderNoise& noise,
                                 double depth_scale = 5000.0) {
  RenderedFrame frame;
  frame.depth.width = width;
  frame.depth.height = height;
  frame.depth.values.assign(static_cast<std::size_t>(width) * height, 0);
  frame.labels.assign(frame.depth.values.size(), 0);
  const SE3Pose T_wc = T_cw.inverse();
  const Eigen::Matrix3d R_wc = T_wc.rotationMatrix();
  const Eigen::Vector3d o_w = T_wc.translation();
  std::vector<PlanarPatch> patches_w;
  std::vector<int> patch_surface;
  for (std::size_t k = 0; k < surfaces.size(); ++k) {
    if (surfaces[k].kind == Surface::Kind::kPatch) {
      patches_w.push_back(surfaces[k].patch);
      patch_surface.push_back(static_cast<int>(k));
    }
  }
  // Patches moved so that the camera centre is the origin and the axes are the world's: NearestHit casts
  // from the origin.
  std::vector<PlanarPatch> patches_o = patches_w;
  for (PlanarPatch& p : patches_o) {
    for (Eigen::Vector3d& corner : p.corners_w) corner -= o_w;
  }
  std::mt19937 engine(noise.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const Eigen::Vector3d ray_c((u - K.cx) / K.fx, (v - K.cy) / K.fy, 1.0);
      const Eigen::Vector3d u_c = ray_c.normalized();
      const Eigen::Vector3d u_w = R_wc * u_c;
      double best_t = std::numeric_limits<double>::infinity();
      int best = -1;
      const RayHit hit = NearestHit(u_w, patches_o);
      if (hit.patch >= 0) {
        best_t = hit.t;
        best = patch_surface[hit.patch];
      }
      for (std::size_t k = 0; k < surfaces.size(); ++k) {
        double t = -1.0;
        if (surfaces[k].kind == Surface::Kind::kSphere) t = NearestOnSphere(o_w, u_w, surfaces[k].sphere);
        if (surfaces[k].kind == Surface::Kind::kCylinder) t = NearestOnCylinder(o_w, u_w, surfaces[k].cylinder);
        if (t > 0.0 && t < best_t) {
          best_t = t;
          best = static_cast<int>(k);
        }
      }
      const double draw = normal(engine);  // one draw per pixel, hit or not
      if (best < 0) continue;
      const double z_true = best_t * u_c.z();
      const double z = z_true + (noise.a_m + noise.b_per_m * z_true * z_true) * draw;
      const double value = std::round(z * depth_scale);
      const std::size_t pixel = static_cast<std::size_t>(v) * width + u;
      if (value < 1.0 || value > 65535.0) continue;
      frame.depth.values[pixel] = static_cast<std::uint16_t>(value);
      frame.labels[pixel] = static_cast<std::uint16_t>(best + 1);
    }
  }
  return frame;
}

// The TUM fr1 calibration for 640 × 480 images.
inline PinholeIntrinsics Fr1Intrinsics() { return {517.3, 516.5, 318.6, 255.3}; }

// A camera at c_w looking at target_w, the image's rows running along the world's −z (z is up).
inline SE3Pose LookAt(const Eigen::Vector3d& c_w, const Eigen::Vector3d& target_w) {
  const Eigen::Vector3d z_c = (target_w - c_w).normalized();
  const Eigen::Vector3d x_c = z_c.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d y_c = z_c.cross(x_c);
  Eigen::Matrix3d R_wc;
  R_wc << x_c, y_c, z_c;
  return SE3Pose::FromCameraToWorld(Eigen::Quaterniond(R_wc), c_w);
}

// A room 6 × 5 × 3 m (x ∈ [0, 6], y ∈ [0, 5], z ∈ [0, 3]): floor, ceiling and four walls, a box on the
// floor (its top and two of its sides), and a panel standing free in the room; surfaces 0 … 9.
inline std::vector<Surface> RoomSurfaces() {
  using V = Eigen::Vector3d;
  std::vector<Surface> s;
  s.push_back(PatchSurface(V(0, 0, 0), V(6, 0, 0), V(6, 5, 0), V(0, 5, 0)));  // floor
  s.push_back(PatchSurface(V(0, 0, 3), V(6, 0, 3), V(6, 5, 3), V(0, 5, 3)));  // ceiling
  s.push_back(PatchSurface(V(0, 0, 0), V(6, 0, 0), V(6, 0, 3), V(0, 0, 3)));  // wall y = 0
  s.push_back(PatchSurface(V(0, 5, 0), V(6, 5, 0), V(6, 5, 3), V(0, 5, 3)));  // wall y = 5
  s.push_back(PatchSurface(V(0, 0, 0), V(0, 5, 0), V(0, 5, 3), V(0, 0, 3)));  // wall x = 0
  s.push_back(PatchSurface(V(6, 0, 0), V(6, 5, 0), V(6, 5, 3), V(6, 0, 3)));  // wall x = 6
  s.push_back(PatchSurface(V(3.5, 1.5, 0.8), V(4.5, 1.5, 0.8), V(4.5, 2.5, 0.8), V(3.5, 2.5, 0.8)));  // box top
  s.push_back(PatchSurface(V(3.5, 1.5, 0), V(3.5, 2.5, 0), V(3.5, 2.5, 0.8), V(3.5, 1.5, 0.8)));      // box x = 3.5
  s.push_back(PatchSurface(V(3.5, 1.5, 0), V(4.5, 1.5, 0), V(4.5, 1.5, 0.8), V(3.5, 1.5, 0.8)));      // box y = 1.5
  // A panel 1.2 × 1.5 m, turned 30° about the vertical, its lower edge 0.3 m above the floor.
  const V a(2.0, 3.2, 0.3);
  const V along = V(std::cos(0.5236), std::sin(0.5236), 0.0) * 1.2;
  s.push_back(PatchSurface(a, a + along, a + along + V(0, 0, 1.5), a + V(0, 0, 1.5)));
  return s;
}

// The true plane of a patch surface in the camera frame T_cw: n·x = d with d ≥ 0.
inline void TruePlaneInCamera(const Surface& surface, const SE3Pose& T_cw, Eigen::Vector3d* n_c, double* d_c) {
  const auto& c = surface.patch.corners_w;
  const Eigen::Vector3d n_w = (c[1] - c[0]).cross(c[2] - c[0]).normalized();
  *n_c = T_cw.rotationMatrix() * n_w;
  *d_c = n_c->dot(T_cw * c[0]);
  if (*d_c < 0.0) {
    *n_c = -*n_c;
    *d_c = -*d_c;
  }
}

}  // namespace planarkit::lab::testing_support
