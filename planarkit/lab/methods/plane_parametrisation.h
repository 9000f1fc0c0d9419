// The plane parametrisations planelab compares, by the names --plane-param and the results use.
//
// All four predict the same observation, the plane's closest-point vector in the observing camera, and
// differ in what the plane's parameter block holds and how a step updates it (plane_forms.h):
//   cp        the world closest-point vector n·d, 3 doubles, additive update; singular for a plane through
//             the world origin, where the vector loses the normal;
//   hesse     the Hesse form (n, d), 4 doubles, the normal on the unit sphere and the distance additive;
//   quat      the plane quaternion, the homogeneous vector (n, −d) normalised, 4 doubles on the unit sphere
//             of four dimensions; q and −q are the same plane;
//   anchored  the closest-point vector in the frame of the plane's anchor, the first camera observing it,
//             3 doubles, additive update.
// Every update takes a 3-dimensional step.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace planarkit::lab {

enum class PlaneParametrisation { kClosestPoint, kHesse, kQuaternion, kAnchored };

// cp, hesse, quat, anchored, in that order.
const std::vector<PlaneParametrisation>& AllPlaneParametrisations();
std::string PlaneParametrisationKey(PlaneParametrisation form);
std::optional<PlaneParametrisation> PlaneParametrisationFromKey(const std::string& key);

}  // namespace planarkit::lab
