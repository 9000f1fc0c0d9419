// Fixed-size block types and the aligned container the fast pose–plane solver's parts share.
#pragma once

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "planarkit/se3_pose.h"

namespace planarkit {
namespace internal {

using Matrix63d = Eigen::Matrix<double, 6, 3>;
using Matrix36d = Eigen::Matrix<double, 3, 6>;
template <typename T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;

// An allocator whose storage starts on a cache line (64 bytes), so that block storage of 4-wide block
// columns (rank_update.h) never has one straddle two lines: a load or store that does costs two.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAllocator() = default;
  template <typename U>
  explicit CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
  friend bool operator!=(const CacheLineAllocator&, const CacheLineAllocator&) { return false; }
};
using BlockValues = std::vector<double, CacheLineAllocator<double>>;

// The same storage left uninitialised, for a buffer that its thread clears, and so first touches, itself.
struct CacheLineDelete {
  void operator()(double* values) const { CacheLineAllocator<double>().deallocate(values, 0); }
};
using UninitialisedBlockValues = std::unique_ptr<double[], CacheLineDelete>;
inline UninitialisedBlockValues AllocateUninitialisedBlockValues(std::size_t size) {
  return UninitialisedBlockValues(CacheLineAllocator<double>().allocate(size));
}

}  // namespace internal
}  // namespace planarkit
