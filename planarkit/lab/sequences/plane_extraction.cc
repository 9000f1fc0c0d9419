#include "planarkit/lab/sequences/plane_extraction.h"

#include "planarkit/lab/sequences/curvature_test.h"
#include "planarkit/lab/sequences/extraction_grid.h"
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

using extraction_detail::Cell;
using extraction_detail::CellCurvature;
using extraction_detail::CellGrid;
using extraction_detail::CellList;
using extraction_detail::DepthGrid;
using extraction_detail::DepthTable;
using extraction_detail::DepthValue;
using extraction_detail::InverseDepthSums;
using extraction_detail::kDegree;
using extraction_detail::LocalPlane;
using extraction_detail::PixelAssignment;
using extraction_detail::Region;
using extraction_detail::RegionAccumulator;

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
               extraction_detail::IsDepthJump(depth.z, grid.Depth(other).z, depth.sigma_z, step_per_metre,
                                              options.depth_jump_sigmas);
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
//
// About 85 lines, kept in one piece: a cell's candidate planes are gathered once and every pixel of the
// cell is then assigned, marked shared or left in the same pass over its depths, the hot loop of the
// extraction (each pixel read once).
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
      extraction_detail::CurvedRegions(grid, cells, fitted, regions, region_of_cell, assignment, sums,
                                       StepPerMetre(intrinsics, options), options);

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
