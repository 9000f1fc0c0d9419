#include "planarkit/lab/sequences/plane_extraction.h"

#include "planarkit/lab/evaluation/chi_squared.h"
#include "planarkit/lab/sequences/region_plane_fit.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

namespace planarkit::lab {

namespace {

using extraction_detail::CellCurvature;
using extraction_detail::CurvatureSums;
using extraction_detail::DepthTable;
using extraction_detail::DepthValue;
using extraction_detail::PixelRays;
using extraction_detail::RegionAccumulator;

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The image with what the steps read of it: per stored value its depth quantities, per column and row
// its rays.
struct DepthGrid {
  int width = 0;
  int height = 0;
  const std::vector<std::uint16_t>* values = nullptr;  // row-major
  DepthTable table;
  PixelRays rays;

  bool Valid(std::size_t pixel) const { return (*values)[pixel] != 0; }
  const DepthValue& Depth(std::size_t pixel) const { return table[(*values)[pixel]]; }
  Eigen::Vector3d Ray(int u, int v) const { return {rays.x_per_z[u], rays.y_per_z[v], 1.0}; }
};

// A plane n·x = d (d > 0) seen by the camera is linear in inverse depth: the pixel whose ray is
// a = (x/z, y/z, 1) meets it at 1/z = θ·a with θ = n/d. Fitting θ by least squares on 1/z puts the noise
// where the sensor has it, in the depth alone (δ(1/z) = −δz/z²), so that even a cell whose depth noise
// rivals its width gives an unbiased plane, where a fit of the 3D points' scatter would tilt towards
// the rays. The sums below are those normal equations, each set weighted by ω = 1/σ_{1/z}² =
// z̄⁴/σ_z(z̄)² at its mean depth z̄ (a cell's depths are close enough to share one weight).
struct InverseDepthSums {
  int count = 0;
  double depth_sum = 0.0;                               // Σ z, unweighted
  Eigen::Matrix3d aa = Eigen::Matrix3d::Zero();         // Σ ω·a·aᵀ
  Eigen::Vector3d aw = Eigen::Vector3d::Zero();         // Σ ω·a·(1/z)
  Eigen::Vector3d a_sum = Eigen::Vector3d::Zero();      // Σ a, unweighted
  double w_sum = 0.0;                                   // Σ 1/z, unweighted
  double ww = 0.0;                                      // Σ ω·(1/z)²

  // The sums of pixels whose rays are (x, y, 1), from their unweighted moments: Σ 1, Σ z, Σ x, Σ y,
  // Σ x², Σ x·y, Σ y², Σ x/z, Σ y/z, Σ 1/z, Σ 1/z² (a·aᵀ and a/z hold nothing else: a_z = 1).
  static InverseDepthSums FromMoments(int count, double z, double x, double y, double xx, double xy, double yy,
                                      double x_w, double y_w, double w, double w_w) {
    InverseDepthSums sums;
    sums.count = count;
    sums.depth_sum = z;
    sums.aa << xx, xy, x, xy, yy, y, x, y, count;
    sums.aw << x_w, y_w, w;
    sums.a_sum << x, y, count;
    sums.w_sum = w;
    sums.ww = w_w;
    return sums;
  }
  // Scales the weighted sums by ω (they are accumulated with ω = 1).
  void Weigh(double omega) {
    aa *= omega;
    aw *= omega;
    ww *= omega;
  }
  void Add(const InverseDepthSums& other) {
    count += other.count;
    depth_sum += other.depth_sum;
    aa += other.aa;
    aw += other.aw;
    a_sum += other.a_sum;
    w_sum += other.w_sum;
    ww += other.ww;
  }
  double MeanDepth() const { return depth_sum / count; }
  // Σ ω·(1/z − θ·a)², the weighted squared residual of the plane θ.
  double SquaredResidual(const Eigen::Vector3d& theta) const {
    return std::max(0.0, ww - 2.0 * theta.dot(aw) + theta.dot(aa * theta));
  }
  // The mean depth offset (metres, sign: the points behind the plane positive) from the plane θ.
  double MeanDepthOffset(const Eigen::Vector3d& theta) const {
    const double z = MeanDepth();
    return -(w_sum - theta.dot(a_sum)) / count * z * z;
  }
};

struct LocalPlane {
  Eigen::Vector3d theta = Eigen::Vector3d::Zero();  // n/d
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
  double distance = 0.0;
  bool valid = false;
};

LocalPlane PlaneOf(const InverseDepthSums& sums) {
  LocalPlane plane;
  const Eigen::LDLT<Eigen::Matrix3d> ldlt(sums.aa);
  if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().minCoeff() > 1e-12 * ldlt.vectorD().maxCoeff())) return plane;
  plane.theta = ldlt.solve(sums.aw);
  const double norm = plane.theta.norm();
  if (!(norm > 0.0) || !std::isfinite(norm)) return plane;
  plane.normal = plane.theta / norm;
  plane.distance = 1.0 / norm;
  plane.valid = true;
  return plane;
}

// The grid of cells: cell (i, j) covers columns [i·s, (i + 1)·s) and rows [j·s, (j + 1)·s), the last
// column and row of cells reaching to the image's edge.
struct CellGrid {
  int size = 1;
  int columns = 0;
  int rows = 0;
  int width = 0;   // the image's, pixels
  int height = 0;

  int Count() const { return columns * rows; }
  int U0(int i) const { return i * size; }
  int U1(int i) const { return i + 1 == columns ? width : (i + 1) * size; }
  int V0(int j) const { return j * size; }
  int V1(int j) const { return j + 1 == rows ? height : (j + 1) * size; }
  int CellOf(int u, int v) const { return std::min(v / size, rows - 1) * columns + std::min(u / size, columns - 1); }
};

struct Cell {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  bool planar = false;
  InverseDepthSums sums;  // weighted by the cell's ω
  Eigen::Vector2d centre_ray = Eigen::Vector2d::Zero();
  CurvatureSums curvature;  // about centre_ray, θ = 0
  LocalPlane plane;
  double sigma_z = 0.0;     // at the cell's mean depth
  double fit_score = 0.0;   // RMS depth residual / sigma_z, lower is better
};

// Whether two neighbouring depths differ by more than a plane seen at max_incidence_deg, or its noise,
// would make them.
bool IsDepthJump(double z_a, double z_b, double sigma_z, double step_per_metre, double jump_sigmas) {
  const double z = std::min(z_a, z_b);
  return std::abs(z_a - z_b) > jump_sigmas * std::sqrt(2.0) * sigma_z + step_per_metre * z;
}

// The depth step per metre between neighbouring pixels of a plane seen at max_incidence_deg.
double StepPerMetre(const PinholeIntrinsics& K, const PlaneExtractionOptions& options) {
  return std::tan(options.max_incidence_deg * kDegree) / std::min(K.fx, K.fy);
}

Cell FitCell(const DepthGrid& grid, int u0, int u1, int v0, int v1, double step_per_metre,
             const PlaneExtractionOptions& options) {
  Cell cell;
  const int pixels = (u1 - u0) * (v1 - v0);
  cell.centre_ray = grid.Ray((u0 + u1 - 1) / 2, (v0 + v1 - 1) / 2).head<2>();
  CellCurvature curvature(cell.centre_ray);
  int n = 0;
  double sz = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, sxw = 0, syw = 0, sw = 0, sww = 0;
  for (int v = v0; v < v1; ++v) {
    const double y = grid.rays.y_per_z[v];
    for (int u = u0; u < u1; ++u) {
      const std::size_t pixel = static_cast<std::size_t>(v) * grid.width + u;
      if (!grid.Valid(pixel)) continue;
      const DepthValue& depth = grid.Depth(pixel);
      const auto jumps_to = [&](std::size_t other) {
        return grid.Valid(other) &&
               IsDepthJump(depth.z, grid.Depth(other).z, depth.sigma_z, step_per_metre, options.depth_jump_sigmas);
      };
      if ((u + 1 < u1 && jumps_to(pixel + 1)) || (v + 1 < v1 && jumps_to(pixel + grid.width))) return cell;
      const double x = grid.rays.x_per_z[u];
      const double w = depth.inverse;
      ++n;
      sz += depth.z;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
      syy += y * y;
      sxw += x * w;
      syw += y * w;
      sw += w;
      sww += w * w;
      curvature.Add(x, y, depth);
    }
  }
  cell.sums = InverseDepthSums::FromMoments(n, sz, sx, sy, sxx, sxy, syy, sxw, syw, sw, sww);
  if (cell.sums.count < 3 || cell.sums.count < options.cell_min_valid_fraction * pixels) return cell;
  const double z = cell.sums.MeanDepth();
  cell.sigma_z = DepthSigma(options, z);
  cell.sums.Weigh(std::pow(z, 4) / (cell.sigma_z * cell.sigma_z));
  cell.plane = PlaneOf(cell.sums);
  if (!cell.plane.valid) return cell;
  // The weighted squared residual is in units of σ_z² already.
  cell.fit_score = std::sqrt(cell.sums.SquaredResidual(cell.plane.theta) / cell.sums.count);
  cell.planar = cell.fit_score <= options.cell_fit_sigmas;
  if (cell.planar) cell.curvature = curvature.Sums();
  return cell;
}

using CellList = std::vector<Cell, Eigen::aligned_allocator<Cell>>;

CellList FitCells(const DepthGrid& grid, const CellGrid& cells, const PinholeIntrinsics& K,
                           const PlaneExtractionOptions& options) {
  const double step_per_metre = StepPerMetre(K, options);
  CellList fitted(cells.Count());
  for (int j = 0; j < cells.rows; ++j) {
    for (int i = 0; i < cells.columns; ++i) {
      fitted[j * cells.columns + i] =
          FitCell(grid, cells.U0(i), cells.U1(i), cells.V0(j), cells.V1(j), step_per_metre, options);
    }
  }
  return fitted;
}

// Whether a set of pixels (its sums, normal and the deviation of its mean depth) agrees with `plane`:
// mean depth offset within merge_dist_m + merge_dist_sigmas·mean_sigma, and normals within
// merge_angle_deg — or, for a set whose noise hides its tilt (a far cell's normal is uncertain by
// more than the limit), its RMS residual from `plane` within cell_fit_sigmas deviations.
bool AgreesWith(const LocalPlane& plane, const InverseDepthSums& sums, const Eigen::Vector3d& normal,
                double mean_sigma, const PlaneExtractionOptions& options) {
  if (std::abs(sums.MeanDepthOffset(plane.theta)) > options.merge_dist_m + options.merge_dist_sigmas * mean_sigma) {
    return false;
  }
  if (plane.normal.dot(normal) >= std::cos(options.merge_angle_deg * kDegree)) return true;
  return sums.SquaredResidual(plane.theta) <= options.cell_fit_sigmas * options.cell_fit_sigmas * sums.count;
}

struct Region {
  InverseDepthSums sums;
  LocalPlane plane;
  std::vector<int> cells;
};

// Grows regions over the planar cells, best-fitting seeds first; region_of_cell gets each cell's region
// or −1.
std::vector<Region> GrowRegions(const CellList& cells, const CellGrid& grid,
                                const PlaneExtractionOptions& options, std::vector<int>* region_of_cell) {
  std::vector<int> seeds;
  for (int c = 0; c < grid.Count(); ++c) {
    if (cells[c].planar) seeds.push_back(c);
  }
  std::stable_sort(seeds.begin(), seeds.end(),
                   [&](int a, int b) { return cells[a].fit_score < cells[b].fit_score; });
  region_of_cell->assign(grid.Count(), -1);
  std::vector<Region> regions;
  std::vector<int> queue;
  for (const int seed : seeds) {
    if ((*region_of_cell)[seed] >= 0) continue;
    const int id = static_cast<int>(regions.size());
    Region region;
    region.sums = cells[seed].sums;
    region.plane = cells[seed].plane;
    region.cells.push_back(seed);
    (*region_of_cell)[seed] = id;
    queue.assign(1, seed);
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const int c = queue[next];
      const int i = c % grid.columns;
      const int j = c / grid.columns;
      const int neighbours[4][2] = {{i + 1, j}, {i - 1, j}, {i, j + 1}, {i, j - 1}};
      for (const auto& ij : neighbours) {
        if (ij[0] < 0 || ij[0] >= grid.columns || ij[1] < 0 || ij[1] >= grid.rows) continue;
        const int n = ij[1] * grid.columns + ij[0];
        const Cell& cell = cells[n];
        if (!cell.planar || (*region_of_cell)[n] >= 0) continue;
        if (!AgreesWith(region.plane, cell.sums, cell.plane.normal,
                        cell.sigma_z / std::sqrt(static_cast<double>(cell.sums.count)), options)) {
          continue;
        }
        (*region_of_cell)[n] = id;
        region.cells.push_back(n);
        region.sums.Add(cell.sums);
        const LocalPlane grown = PlaneOf(region.sums);
        if (grown.valid) region.plane = grown;
        queue.push_back(n);
      }
    }
    regions.push_back(std::move(region));
  }
  return regions;
}

// The deviation (metres) of the depth that the plane fitted to plane_sums predicts at the mean ray of
// `other`: z̄²·√(āᵀ·Cov(θ)·ā), Cov(θ) = (Σ ω·a·aᵀ)⁻¹, ā and z̄ the other set's mean ray and depth. A region's
// own mean is known to far better than the merge distance, but a small region's plane carried to a
// large region's far mean is not: a floor cut in two by a box has one part of a few cells, whose tilt,
// uncertain by a few tenths of a degree, moves its plane by centimetres four metres away.
double ExtrapolationDeviation(const InverseDepthSums& plane_sums, const InverseDepthSums& other) {
  const Eigen::LDLT<Eigen::Matrix3d> ldlt(plane_sums.aa);
  if (ldlt.info() != Eigen::Success) return 0.0;
  const Eigen::Vector3d mean_ray = other.a_sum / other.count;
  const double z = other.MeanDepth();
  return z * z * std::sqrt(std::max(0.0, mean_ray.dot(ldlt.solve(mean_ray))));
}

// Merges regions whose planes agree both ways (a plane cut in two by an occluder); returns the merged
// regions in the order of their first part, and rewrites region_of_cell.
std::vector<Region> MergeRegions(std::vector<Region> regions, const PlaneExtractionOptions& options,
                                 std::vector<int>* region_of_cell) {
  std::vector<int> parent(regions.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto root = [&](int r) {
    while (parent[r] != r) r = parent[r] = parent[parent[r]];
    return r;
  };
  for (std::size_t a = 0; a < regions.size(); ++a) {
    for (std::size_t b = a + 1; b < regions.size(); ++b) {
      const int ra = root(static_cast<int>(a));
      const int rb = root(static_cast<int>(b));
      if (ra == rb) continue;
      const LocalPlane& pa = regions[ra].plane;
      const LocalPlane& pb = regions[rb].plane;
      if (AgreesWith(pa, regions[rb].sums, pb.normal, ExtrapolationDeviation(regions[ra].sums, regions[rb].sums),
                     options) &&
          AgreesWith(pb, regions[ra].sums, pa.normal, ExtrapolationDeviation(regions[rb].sums, regions[ra].sums),
                     options)) {
        parent[rb] = ra;
        regions[ra].sums.Add(regions[rb].sums);
        regions[ra].cells.insert(regions[ra].cells.end(), regions[rb].cells.begin(), regions[rb].cells.end());
        const LocalPlane merged = PlaneOf(regions[ra].sums);
        if (merged.valid) regions[ra].plane = merged;
      }
    }
  }
  std::vector<Region> merged;
  std::vector<int> new_id(regions.size(), -1);
  for (std::size_t r = 0; r < regions.size(); ++r) {
    if (root(static_cast<int>(r)) != static_cast<int>(r)) continue;
    new_id[r] = static_cast<int>(merged.size());
    merged.push_back(std::move(regions[r]));
  }
  for (int& id : *region_of_cell) {
    if (id >= 0) id = new_id[root(id)];
  }
  return merged;
}

// The noise a region's cells show, as a share of the assumed one: √(Σ RSS / Σ (n − 3)) over its cells'
// fits, at most 1. At zero noise it is the quantisation's share, and the refinement below then takes no
// pixel of a neighbouring surface that merely lies within the assumed noise of the plane.
double NoiseScale(const Region& region, const CellList& cells) {
  double residual = 0.0;
  double freedom = 0.0;
  for (const int c : region.cells) {
    residual += cells[c].fit_score * cells[c].fit_score * cells[c].sums.count;
    freedom += cells[c].sums.count - 3;
  }
  return freedom > 0.0 ? std::min(1.0, std::sqrt(residual / freedom)) : 1.0;
}

// Each pixel's region (or −1), and whether its ray meets another candidate plane within the two planes'
// bands (a pixel by a crease, which the plane's final fit leaves out).
struct PixelAssignment {
  std::vector<int> label;
  std::vector<char> shared;
};

// Assigns each pixel to the nearest, in depth along its ray, of the regions of its cell and the 8
// neighbouring cells, if within refine_sigmas of its deviation σ_z scaled by the region's NoiseScale
// (and at least one quantisation step): a cell at a crease gives each side its pixels, and a rejected
// cell its pixels to the planes around it.
//
// By a crease the nearest plane is chosen by the noise: a pixel of one side whose noise points to the
// other goes there, and the other's come here, so that the pixels near the crease pull each plane
// towards its neighbour — by several of its deviations once it has 10⁵ pixels. A pixel whose ray meets
// two candidate planes at depths closer than the sum of their bands is marked shared: which plane it
// joins there depends on its noise. Elsewhere it does not (a pixel within one band is outside the
// other's), and the choice by the ray alone truncates no plane's noise on one side.
PixelAssignment RefinePixels(const DepthGrid& grid, const CellGrid& cells, const std::vector<Region>& regions,
                             const std::vector<double>& noise_scale, const std::vector<int>& region_of_cell,
                             const PlaneExtractionOptions& options) {
  PixelAssignment assignment;
  std::vector<int>& label = assignment.label;
  label.assign(grid.values->size(), -1);
  assignment.shared.assign(grid.values->size(), 0);
  std::vector<int> candidates;
  std::vector<double> inverses;  // per candidate, its plane's inverse depth along the ray
  std::vector<double> limits;
  const double step = 1.0 / options.depth_scale;
  for (int j = 0; j < cells.rows; ++j) {
    for (int i = 0; i < cells.columns; ++i) {
      candidates.clear();
      for (int dj = -1; dj <= 1; ++dj) {
        for (int di = -1; di <= 1; ++di) {
          const int ni = i + di;
          const int nj = j + dj;
          if (ni < 0 || ni >= cells.columns || nj < 0 || nj >= cells.rows) continue;
          const int r = region_of_cell[nj * cells.columns + ni];
          if (r >= 0 && std::find(candidates.begin(), candidates.end(), r) == candidates.end()) {
            candidates.push_back(r);
          }
        }
      }
      std::sort(candidates.begin(), candidates.end());
      if (candidates.empty()) continue;
      if (candidates.size() == 1) {
        // One plane around: no pixel is shared, and |z − 1/(θ·a)| ≤ limit reads |z·(θ·a) − 1| ≤ limit·(θ·a).
        const int r = candidates.front();
        const Eigen::Vector3d& theta = regions[r].plane.theta;
        const double band = options.refine_sigmas * noise_scale[r];
        for (int v = cells.V0(j); v < cells.V1(j); ++v) {
          const double y_term = theta.y() * grid.rays.y_per_z[v] + theta.z();
          for (int u = cells.U0(i); u < cells.U1(i); ++u) {
            const std::size_t pixel = static_cast<std::size_t>(v) * grid.width + u;
            if (!grid.Valid(pixel)) continue;
            const DepthValue& depth = grid.Depth(pixel);
            const double inverse = theta.x() * grid.rays.x_per_z[u] + y_term;
            const double limit = std::max(band * depth.sigma_z, step);
            if (inverse > 0.0 && std::abs(depth.z * inverse - 1.0) <= limit * inverse) label[pixel] = r;
          }
        }
        continue;
      }
      inverses.resize(candidates.size());
      limits.resize(candidates.size());
      for (int v = cells.V0(j); v < cells.V1(j); ++v) {
        for (int u = cells.U0(i); u < cells.U1(i); ++u) {
          const std::size_t pixel = static_cast<std::size_t>(v) * grid.width + u;
          if (!grid.Valid(pixel)) continue;
          const DepthValue& depth = grid.Depth(pixel);
          const Eigen::Vector3d ray = grid.Ray(u, v);
          // Along the ray, plane k is at inverse depth ι_k = θ_k·a; the pixel's offset |z − 1/ι_k| ≤ limit
          // reads |z·ι_k − 1| ≤ limit·ι_k, and the offset itself is |z·ι_k − 1|/ι_k.
          double best = std::numeric_limits<double>::infinity();
          int chosen = -1;
          for (std::size_t k = 0; k < candidates.size(); ++k) {
            const int r = candidates[k];
            const double inverse = regions[r].plane.theta.dot(ray);
            inverses[k] = inverse;
            limits[k] = std::max(options.refine_sigmas * noise_scale[r] * depth.sigma_z, step);
            if (!(inverse > 0.0)) continue;
            const double scaled_offset = std::abs(depth.z * inverse - 1.0);
            if (scaled_offset <= limits[k] * inverse && scaled_offset < best * inverse) {
              best = scaled_offset / inverse;
              chosen = static_cast<int>(k);
            }
          }
          if (chosen < 0) continue;
          label[pixel] = candidates[chosen];
          // |1/ι_k − 1/ι_c| < limit_k + limit_c reads |ι_c − ι_k| < (limit_k + limit_c)·ι_k·ι_c.
          const double chosen_inverse = inverses[chosen];
          for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (static_cast<int>(k) != chosen && inverses[k] > 0.0 &&
                std::abs(chosen_inverse - inverses[k]) < (limits[k] + limits[chosen]) * inverses[k] * chosen_inverse) {
              assignment.shared[pixel] = 1;
            }
          }
        }
      }
    }
  }
  return assignment;
}

// The curvature test (step 4). A region's bend is read from the pixels of its cells, all of them
// whichever plane the refinement gave them, so that the test sees the surface and not the refinement's
// cut through it; but of a cell beside another region, which may straddle the crease between them (the
// assumed noise hid it from the cell test), only the pixels the refinement gave the region and did not
// mark shared: a little of the neighbouring surface in a cell is a bend the quadratic terms see, on
// planes as much as on curved surfaces. (An occluding edge is no such contamination: the cells across a
// depth jump are rejected.) The same holds for a cell of which the region got less than half.
//
// A smooth surface is cut by region growing into pieces as its normal turns, each perhaps too narrow to
// show its bend under the noise: the pieces that pass alone are tested again together, the cells on
// their common borders included. Pieces of one surface are neighbours whose planes differ by up to
// twice merge_angle_deg (each holds normals within merge_angle_deg of its own), a little more with the
// cells' noise: 3·merge_angle_deg joins them, where walls and floors meet at far larger angles.
constexpr double kSmoothPieceAngles = 3.0;

// Per cell whether it borders (4-neighbours) a region other than its own that `apart` says is apart.
template <typename Apart>
std::vector<char> BordersOther(const CellGrid& grid, const std::vector<int>& region_of_cell, const Apart& apart) {
  std::vector<char> borders(region_of_cell.size(), 0);
  for (int j = 0; j < grid.rows; ++j) {
    for (int i = 0; i < grid.columns; ++i) {
      const int c = j * grid.columns + i;
      const int r = region_of_cell[c];
      if (r < 0) continue;
      const auto other = [&](int ni, int nj) {
        if (ni < 0 || ni >= grid.columns || nj < 0 || nj >= grid.rows) return false;
        const int n = region_of_cell[nj * grid.columns + ni];
        return n >= 0 && n != r && apart(r, n);
      };
      borders[c] = other(i - 1, j) || other(i + 1, j) || other(i, j - 1) || other(i, j + 1);
    }
  }
  return borders;
}

// The curvature sums, about its centre ray (θ = 0), of the part of each region's cell that is its region's
// own surface — the pixels that the refinement gave the cell's region and did not mark shared — for the
// cells that have other pixels too (partial, set here). Of a cell beside another region the other pixels
// may be the neighbour's side of a crease; of any other, pixels off the region's plane, beyond its band
// (a cell joins a region when the assumed noise hides its offset, a crease or edge inside it).
std::vector<CurvatureSums, Eigen::aligned_allocator<CurvatureSums>> OwnPartCurvature(
    const DepthGrid& grid, const CellGrid& cell_grid, const CellList& cells, const std::vector<int>& region_of_cell,
    const PixelAssignment& assignment, std::vector<char>* partial) {
  std::vector<CurvatureSums, Eigen::aligned_allocator<CurvatureSums>> own(cells.size());
  partial->assign(cells.size(), 0);
  for (int j = 0; j < cell_grid.rows; ++j) {
    for (int i = 0; i < cell_grid.columns; ++i) {
      const int c = j * cell_grid.columns + i;
      const int r = region_of_cell[c];
      if (r < 0) continue;
      // The cell's sums less those of its pixels that are not its region's own (few, mostly).
      const auto other_pixel = [&](std::size_t pixel) {
        return grid.Valid(pixel) && (assignment.label[pixel] != r || assignment.shared[pixel]);
      };
      CellCurvature others(cells[c].centre_ray);
      for (int v = cell_grid.V0(j); v < cell_grid.V1(j); ++v) {
        const std::size_t row = static_cast<std::size_t>(v) * grid.width;
        for (int u = cell_grid.U0(i); u < cell_grid.U1(i); ++u) {
          if (other_pixel(row + u)) others.Add(grid.rays.x_per_z[u], grid.rays.y_per_z[v], grid.Depth(row + u));
        }
      }
      const CurvatureSums excluded = others.Sums();
      if (excluded.count == 0) continue;
      (*partial)[c] = 1;
      own[c] = cells[c].curvature;
      own[c].Subtract(excluded);
    }
  }
  return own;
}

// The curvature sums of the given cells moved to the reference of `sums`: of a cell in `partial` its own
// part (OwnPartCurvature), of the others all their pixels.
CurvatureSums CurvatureOf(const CellList& cells, const std::vector<int>& cell_ids, const std::vector<char>& partial,
                          const std::vector<CurvatureSums, Eigen::aligned_allocator<CurvatureSums>>& own_part,
                          const RegionAccumulator& sums) {
  CurvatureSums total;
  for (const int c : cell_ids) {
    const CurvatureSums& cell = partial[c] ? own_part[c] : cells[c].curvature;
    total.Add(cell.Moved(cells[c].centre_ray, Eigen::Vector3d::Zero(), sums.reference_ray(), sums.theta_ref()));
  }
  return total;
}

// Per region whether it is curved, alone or as a piece of a smooth surface (above).
std::vector<char> CurvedRegions(const DepthGrid& grid, const CellGrid& cell_grid, const CellList& cells,
                                const std::vector<Region>& regions, const std::vector<int>& region_of_cell,
                                const PixelAssignment& assignment, const std::vector<RegionAccumulator>& sums,
                                double step_per_metre, const PlaneExtractionOptions& options) {
  const std::size_t n = regions.size();
  std::vector<char> curved(n, 0);
  const double max_drop = ChiSquaredQuantile(1.0 - options.curvature_false_alarm, 3.0);
  const std::vector<char> beside_any = BordersOther(cell_grid, region_of_cell, [](int, int) { return true; });
  std::vector<char> partial;
  const auto own_part = OwnPartCurvature(grid, cell_grid, cells, region_of_cell, assignment, &partial);
  // 0: planar alone, 1: curved alone, 2: too few cells away from other regions to tell.
  std::vector<char> alone(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    if (sums[r].count() < std::max(7, options.min_points)) continue;
    const CurvatureSums own = CurvatureOf(cells, regions[r].cells, partial, own_part, sums[r]);
    if (own.count < 7) {
      alone[r] = 2;
      continue;
    }
    alone[r] = extraction_detail::ShowsBend(own, sums[r].reference_ray(), sums[r].theta_ref(), grid.rays,
                                            {&sums[r].run_ends()}, max_drop, options.min_bend_m);
  }
  for (std::size_t r = 0; r < n; ++r) curved[r] = alone[r] != 0;
  // The smooth surfaces: neighbouring regions kept so far whose planes are within the pieces' angle.
  const double piece_cos = std::cos(kSmoothPieceAngles * options.merge_angle_deg * kDegree);
  const auto kept = [&](int r) { return alone[r] != 1 && sums[r].count() >= std::max(7, options.min_points); };
  const auto pieces = [&](int r, int s) {
    return kept(r) && kept(s) && regions[r].plane.normal.dot(regions[s].plane.normal) >= piece_cos;
  };
  std::vector<int> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  const auto root = [&](int r) {
    while (parent[r] != r) r = parent[r] = parent[parent[r]];
    return r;
  };
  for (int j = 0; j < cell_grid.rows; ++j) {
    for (int i = 0; i < cell_grid.columns; ++i) {
      const int c = j * cell_grid.columns + i;
      // The neighbour to the right and below, and the first pixel past the common border.
      const int right[3] = {i + 1 < cell_grid.columns ? c + 1 : -1, cell_grid.U1(i), (cell_grid.V0(j) + cell_grid.V1(j)) / 2};
      const int below[3] = {j + 1 < cell_grid.rows ? c + cell_grid.columns : -1, (cell_grid.U0(i) + cell_grid.U1(i)) / 2,
                            cell_grid.V1(j)};
      for (const int* neighbour : {right, below}) {
        const int m = neighbour[0];
        if (m < 0) continue;
        const int r = region_of_cell[c];
        const int s = region_of_cell[m];
        if (r < 0 || s < 0 || r == s || !pieces(r, s)) continue;
        // Neighbouring cells are not neighbouring surfaces when a depth jump falls on their border: the
        // pieces' planes meet there.
        const Eigen::Vector3d ray = grid.Ray(neighbour[1], neighbour[2]);
        const double inverse_r = regions[r].plane.theta.dot(ray);
        const double inverse_s = regions[s].plane.theta.dot(ray);
        if (!(inverse_r > 0.0) || !(inverse_s > 0.0)) continue;
        const double z_r = 1.0 / inverse_r;
        const double z_s = 1.0 / inverse_s;
        if (IsDepthJump(z_r, z_s, DepthSigma(options, std::min(z_r, z_s)), step_per_metre, options.depth_jump_sigmas)) {
          continue;
        }
        const int a = root(r);
        const int b = root(s);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
  }
  // Of the pieces' cells, those with other pixels give their own part, but for those beside fellow
  // pieces alone: their other pixels are the surface's continuation.
  std::vector<char> group_partial =
      BordersOther(cell_grid, region_of_cell, [&](int r, int s) { return root(r) != root(s); });
  for (std::size_t c = 0; c < cells.size(); ++c) {
    group_partial[c] = partial[c] && (group_partial[c] || !beside_any[c]);
  }
  for (std::size_t g = 0; g < n; ++g) {
    if (root(static_cast<int>(g)) != static_cast<int>(g)) continue;
    std::vector<int> group_cells;
    std::vector<const std::vector<Eigen::Vector2i>*> outline;
    for (std::size_t r = g; r < n; ++r) {
      if (root(static_cast<int>(r)) != static_cast<int>(g)) continue;
      group_cells.insert(group_cells.end(), regions[r].cells.begin(), regions[r].cells.end());
      outline.push_back(&sums[r].run_ends());
    }
    if (outline.size() < 2) continue;
    const bool bent = extraction_detail::ShowsBend(CurvatureOf(cells, group_cells, group_partial, own_part, sums[g]),
                                                   sums[g].reference_ray(), sums[g].theta_ref(), grid.rays, outline,
                                                   max_drop, options.min_bend_m);
    if (!bent) continue;
    for (std::size_t r = g; r < n; ++r) {
      if (root(static_cast<int>(r)) == static_cast<int>(g)) curved[r] = 1;
    }
  }
  return curved;
}

// Sums about the centre of a region's first cell, on the region's plane.
RegionAccumulator AccumulatorOf(const DepthGrid& grid, const CellGrid& cells, const Region& region) {
  const int c = region.cells.front();
  const int i = c % cells.columns;
  const int j = c / cells.columns;
  const int u = (cells.U0(i) + cells.U1(i) - 1) / 2;
  const int v = (cells.V0(j) + cells.V1(j) - 1) / 2;
  const Eigen::Vector3d ray = grid.Ray(u, v);
  const double inverse = region.plane.theta.dot(ray);
  const Eigen::Vector3d point = inverse > 0.0 ? Eigen::Vector3d(ray / inverse) : ray;
  return RegionAccumulator(ray.head<2>(), region.plane.theta, point);
}

// Every region's pixels (label) summed in one raster pass, with the ends of its runs along the rows.
std::vector<RegionAccumulator> AccumulateRegions(const DepthGrid& grid, const CellGrid& cells,
                                                 const std::vector<Region>& regions,
                                                 const PixelAssignment& assignment) {
  const std::vector<int>& label = assignment.label;
  std::vector<RegionAccumulator> sums;
  sums.reserve(regions.size());
  for (const Region& region : regions) sums.push_back(AccumulatorOf(grid, cells, region));
  for (int v = 0; v < grid.height; ++v) {
    const std::size_t row = static_cast<std::size_t>(v) * grid.width;
    for (int u = 0; u < grid.width;) {
      const int r = label[row + u];
      int end = u + 1;
      while (end < grid.width && label[row + end] == r) ++end;
      if (r >= 0) {
        sums[r].AddRun(v, u, end, grid.rays, grid.table, grid.values->data() + row, assignment.shared.data() + row);
      }
      u = end;
    }
  }
  return sums;
}

bool CanExtract(const DepthImage& image, const PinholeIntrinsics& K, const PlaneExtractionOptions& options) {
  return image.width > 0 && image.height > 0 &&
         image.values.size() == static_cast<std::size_t>(image.width) * image.height && K.fx > 0.0 && K.fy > 0.0 &&
         options.depth_scale > 0.0 && options.cell_size_px > 0;
}

}  // namespace

double DepthSigma(const PlaneExtractionOptions& options, double z_m) {
  const double axial = options.depth_noise_a_m + options.depth_noise_b_per_m * z_m * z_m;
  const double step = 1.0 / options.depth_scale;
  return std::sqrt(axial * axial + step * step / 12.0);
}

FrameExtraction ExtractPlanes(const DepthImage& image, const PinholeIntrinsics& intrinsics,
                              const PlaneExtractionOptions& options) {
  FrameExtraction extraction;
  if (!CanExtract(image, intrinsics, options)) {
    extraction.label.assign(static_cast<std::size_t>(std::max(0, image.width)) * std::max(0, image.height), -1);
    return extraction;
  }
  DepthGrid grid{image.width, image.height, &image.values, DepthTable(image, options),
                 extraction_detail::RaysOf(image, intrinsics)};
  CellGrid cells;
  cells.size = std::min({options.cell_size_px, image.width, image.height});
  cells.columns = image.width / cells.size;
  cells.rows = image.height / cells.size;
  cells.width = image.width;
  cells.height = image.height;
  const CellList fitted = FitCells(grid, cells, intrinsics, options);
  std::vector<int> region_of_cell;
  std::vector<Region> regions = GrowRegions(fitted, cells, options, &region_of_cell);
  regions = MergeRegions(std::move(regions), options, &region_of_cell);
  std::vector<double> noise_scale;
  for (const Region& region : regions) noise_scale.push_back(NoiseScale(region, fitted));
  const PixelAssignment assignment = RefinePixels(grid, cells, regions, noise_scale, region_of_cell, options);
  const std::vector<int>& region_label = assignment.label;
  const std::vector<RegionAccumulator> sums = AccumulateRegions(grid, cells, regions, assignment);
  const std::vector<char> curved =
      CurvedRegions(grid, cells, fitted, regions, region_of_cell, assignment, sums, StepPerMetre(intrinsics, options), options);

  // Kept planes, then ordered by decreasing size, ties by their first pixel in raster order.
  std::vector<std::size_t> first_pixel(regions.size(), region_label.size());
  for (std::size_t pixel = region_label.size(); pixel-- > 0;) {
    if (region_label[pixel] >= 0) first_pixel[region_label[pixel]] = pixel;
  }
  struct Kept {
    int region;
    std::size_t first_pixel;
    ExtractedPlane plane;
  };
  std::vector<Kept, Eigen::aligned_allocator<Kept>> kept;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    Kept k{static_cast<int>(r), first_pixel[r], ExtractedPlane{}};
    if (sums[r].count() < std::max(7, options.min_points)) continue;
    if (curved[r] || !sums[r].Fit(grid.rays, &k.plane)) continue;
    kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.plane.num_pixels != b.plane.num_pixels ? a.plane.num_pixels > b.plane.num_pixels
                                                    : a.first_pixel < b.first_pixel;
  });
  std::vector<int> index_of_region(regions.size(), -1);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    index_of_region[kept[k].region] = static_cast<int>(k);
    kept[k].plane.fit.patch = static_cast<int>(k);
    extraction.planes.push_back(kept[k].plane);
  }
  extraction.label.assign(region_label.size(), -1);
  for (std::size_t pixel = 0; pixel < region_label.size(); ++pixel) {
    if (region_label[pixel] >= 0) extraction.label[pixel] = index_of_region[region_label[pixel]];
  }
  return extraction;
}

}  // namespace planarkit::lab
