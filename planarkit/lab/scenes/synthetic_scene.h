// A synthetic indoor scene: a box-shaped room, cameras on a smooth loop inside it, the room's walls,
// floor and ceiling as planes and further planes placed at random inside the room.
//
// World frame: z up, the room centred on the origin, so no plane passes through it (unless near_origin
// moves the random ones there). Cameras use the usual optical axes (x right, y down, z forward) and look
// across the room and slightly down, so that every camera sees the floor, the ceiling and the walls on the
// far side. Plane normals point out of the room (away from the cameras), so the cameras pass the side test
// of the walls; a random plane's normal points away from the origin.
//
// Everything is drawn from one std::mt19937_64 seeded with std::seed_seq{seed}: a given seed always
// gives the same scene.
#pragma once

#include <cstdint>

#include "planarkit/lab/scenes/scene.h"

namespace planarkit::lab {

struct SyntheticSceneOptions {
  int cameras = 30;  // at least 2
  // The first six are the room's planes in the order floor, +x wall, +y wall, −x wall, −y wall, ceiling
  // (so any three of the first ones have independent normals); further planes are random.
  int planes = 8;
  std::uint32_t seed = 1;
  Eigen::Vector3d room_half_size{4.0, 3.5, 1.5};  // metres
  // Each random plane moved along its normal to pass close to the world origin, at a distance drawn
  // uniformly in [kMinNearOriginDistance_m, kMaxNearOriginDistance_m] (one more draw after the plane's
  // own); its patch moves with it. The room's planes stay.
  bool near_origin = false;
};

constexpr double kMinNearOriginDistance_m = 1e-4;
constexpr double kMaxNearOriginDistance_m = 1e-3;

Scene MakeSyntheticScene(const SyntheticSceneOptions& options);

}  // namespace planarkit::lab
