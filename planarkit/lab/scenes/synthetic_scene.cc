#include "planarkit/lab/scenes/synthetic_scene.h"

#include <cmath>
#include <random>
#include <string>

#include "planarkit/lab/scenes/scene_files.h"

namespace planarkit::lab {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The camera loop: an ellipse at this fraction of the room's half size, with this much vertical wave.
constexpr double kLoopScale = 0.6;
constexpr double kLoopHeightScale = 0.25;
// Where the cameras look: a point on the far side of the room, at this fraction of its half size, turned
// along the loop by up to this angle, and this fraction of the half height below the centre.
constexpr double kLookTargetScale = 0.9;
constexpr double kLookWobble_rad = 0.6;
constexpr double kLookDown = 0.3;

// Random planes: centred inside this fraction of the room, at least this far from the origin, with
// half sizes in this range (metres).
constexpr double kRandomPlaneRegion = 0.75;
constexpr double kMinRandomPlaneDistance_m = 0.5;
constexpr double kMinHalfSize_m = 0.4;
constexpr double kMaxHalfSize_m = 1.0;

class SceneRandom {
 public:
  explicit SceneRandom(std::uint32_t seed) {
    std::seed_seq sequence{seed};
    engine_.seed(sequence);
  }
  // Uniform in [lo, hi), from the engine's top 53 bits.
  double Uniform(double lo, double hi) {
    const double u = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    return lo + (hi - lo) * u;
  }

 private:
  std::mt19937_64 engine_;
};

// A rectangle centred on `centre`, spanned by the unit vectors u and v = n × u; corners in order around
// it, so that (p1 − p3) × (p2 − p3) points along n.
PlanePatch Rectangle(const Eigen::Vector3d& centre, const Eigen::Vector3d& n, const Eigen::Vector3d& u,
                     double half_u, double half_v) {
  const Eigen::Vector3d v = n.cross(u);
  PlanePatch patch;
  patch.corners_w[0] = centre + half_u * u + half_v * v;
  patch.corners_w[1] = centre - half_u * u + half_v * v;
  patch.corners_w[2] = centre - half_u * u - half_v * v;
  patch.corners_w[3] = centre + half_u * u - half_v * v;
  return patch;
}

ScenePlane PlaneOfPatch(const PlanePatch& patch, int id) {
  ScenePlane plane;
  plane.patch = patch;
  plane.v_w = ClosestPointOfPatch(patch);
  plane.id = id;
  return plane;
}

// The room's six planes, normals pointing out of the room.
std::vector<ScenePlane> RoomPlanes(const Eigen::Vector3d& h) {
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
  const Eigen::Vector3d y = Eigen::Vector3d::UnitY();
  const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
  return {
      PlaneOfPatch(Rectangle(-h.z() * z, -z, x, h.x(), h.y()), 0),  // floor
      PlaneOfPatch(Rectangle(h.x() * x, x, y, h.y(), h.z()), 1),    // +x wall
      PlaneOfPatch(Rectangle(h.y() * y, y, z, h.z(), h.x()), 2),    // +y wall
      PlaneOfPatch(Rectangle(-h.x() * x, -x, y, h.y(), h.z()), 3),  // −x wall
      PlaneOfPatch(Rectangle(-h.y() * y, -y, z, h.z(), h.x()), 4),  // −y wall
      PlaneOfPatch(Rectangle(h.z() * z, z, x, h.x(), h.y()), 5),    // ceiling
  };
}

ScenePlane RandomPlane(const Eigen::Vector3d& h, int id, SceneRandom& random) {
  constexpr int kMaxAttempts = 1000;
  for (int attempt = 1;; ++attempt) {
    // One draw a statement: the order of a constructor's arguments is the compiler's to choose, and a
    // seed must give the same scene whatever the compiler. z, y, x is the order scenes have always had.
    const double centre_z = random.Uniform(-1.0, 1.0) * kRandomPlaneRegion * h.z();
    const double centre_y = random.Uniform(-1.0, 1.0) * kRandomPlaneRegion * h.y();
    const double centre_x = random.Uniform(-1.0, 1.0) * kRandomPlaneRegion * h.x();
    Eigen::Vector3d centre(centre_x, centre_y, centre_z);
    // A direction uniform on the sphere.
    const double cos_polar = random.Uniform(-1.0, 1.0);
    const double azimuth = random.Uniform(0.0, 2.0 * kPi);
    const double sin_polar = std::sqrt(1.0 - cos_polar * cos_polar);
    Eigen::Vector3d n(sin_polar * std::cos(azimuth), sin_polar * std::sin(azimuth), cos_polar);
    const double half_u = random.Uniform(kMinHalfSize_m, kMaxHalfSize_m);
    const double half_v = random.Uniform(kMinHalfSize_m, kMaxHalfSize_m);
    const double spin = random.Uniform(0.0, 2.0 * kPi);

    if (n.dot(centre) < 0.0) n = -n;  // normal away from the origin: d ≥ 0
    if (n.dot(centre) < kMinRandomPlaneDistance_m) {
      if (attempt < kMaxAttempts) continue;
      centre += (kMinRandomPlaneDistance_m - n.dot(centre)) * n;  // a room too small to find one by chance
    }

    // Any unit vector orthogonal to n, turned about n by `spin`.
    Eigen::Vector3d helper = Eigen::Vector3d::UnitX();
    if (std::abs(n.x()) > 0.9) helper = Eigen::Vector3d::UnitY();
    const Eigen::Vector3d u0 = n.cross(helper).normalized();
    const Eigen::Vector3d u = Eigen::AngleAxisd(spin, n) * u0;
    return PlaneOfPatch(Rectangle(centre, n, u, half_u, half_v), id);
  }
}

// The plane moved along its normal n to n·x = distance, its patch with it.
ScenePlane MovedToDistance(const ScenePlane& plane, double distance) {
  const Eigen::Vector3d n = plane.v_w.normalized();
  const Eigen::Vector3d shift = (distance - plane.v_w.norm()) * n;
  ScenePlane moved = plane;
  for (Eigen::Vector3d& corner : moved.patch.corners_w) corner += shift;
  moved.v_w = distance * n;
  return moved;
}

// Camera axes x right, y down, z forward, for a camera looking along `forward` with the world's z up.
Eigen::Quaterniond CameraOrientation(const Eigen::Vector3d& forward) {
  const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d down = forward.cross(right);
  Eigen::Matrix3d R_wc;
  R_wc << right, down, forward;  // columns: the camera axes in the world
  return Eigen::Quaterniond(R_wc).normalized();
}

}  // namespace

Scene MakeSyntheticScene(const SyntheticSceneOptions& options) {
  SceneRandom random(options.seed);
  const Eigen::Vector3d& h = options.room_half_size;

  // The loop's shape first, then the random planes: the draw order is part of the scene's definition.
  const double semi_x = kLoopScale * h.x() * random.Uniform(0.9, 1.1);
  const double semi_y = kLoopScale * h.y() * random.Uniform(0.9, 1.1);
  const double loop_centre_y = random.Uniform(-0.1, 0.1) * h.y();  // y before x, as in RandomPlane
  const double loop_centre_x = random.Uniform(-0.1, 0.1) * h.x();
  const Eigen::Vector3d loop_centre(loop_centre_x, loop_centre_y, 0.0);
  const double start_angle = random.Uniform(0.0, 2.0 * kPi);
  const double wave_phase = random.Uniform(0.0, 2.0 * kPi);
  const double wobble_phase = random.Uniform(0.0, 2.0 * kPi);

  Scene scene;
  const int n = options.cameras;
  for (int i = 0; i < n; ++i) {
    const double theta = start_angle + 2.0 * kPi * i / n;
    const Eigen::Vector3d c_w =
        loop_centre + Eigen::Vector3d(semi_x * std::cos(theta), semi_y * std::sin(theta),
                                      kLoopHeightScale * h.z() * std::sin(2.0 * theta + wave_phase));
    // Look across the room, at a point near the walls on the far side, turning a little along the loop
    // and slightly down: the far walls, floor and ceiling stay in view.
    const double across = theta + kPi + kLookWobble_rad * std::sin(3.0 * theta + wobble_phase);
    const Eigen::Vector3d target_w(kLookTargetScale * h.x() * std::cos(across),
                                   kLookTargetScale * h.y() * std::sin(across),
                                   -kLookDown * h.z() * (1.0 + 0.5 * std::sin(2.0 * theta + wave_phase)));
    const Eigen::Vector3d forward = (target_w - c_w).normalized();
    scene.poses.push_back(SE3Pose::FromCameraToWorld(CameraOrientation(forward), c_w));
    scene.stamps.push_back(std::to_string(i));
  }

  std::vector<ScenePlane> room = RoomPlanes(h);
  for (int k = 0; k < options.planes; ++k) {
    if (k < static_cast<int>(room.size())) {
      scene.planes.push_back(room[k]);
      continue;
    }
    ScenePlane plane = RandomPlane(h, k, random);
    if (options.near_origin) {
      plane = MovedToDistance(plane, random.Uniform(kMinNearOriginDistance_m, kMaxNearOriginDistance_m));
    }
    scene.planes.push_back(plane);
  }
  return scene;
}

}  // namespace planarkit::lab
