// Fixed-size block types and the aligned container the fast pose–plane solver's parts share.
#pragma once

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <vector>

#include "planarkit/se3_pose.h"

namespace planarkit {
namespace internal {

using Matrix63d = Eigen::Matrix<double, 6, 3>;
using Matrix36d = Eigen::Matrix<double, 3, 6>;
template <typename T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;

}  // namespace internal
}  // namespace planarkit
