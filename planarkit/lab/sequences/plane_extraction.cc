#include "planarkit/lab/sequences/plane_extraction.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

namespace planarkit::lab {

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The image's points, camera frame, one per pixel; z = 0 marks a pixel without depth.
struct PointGrid {
  int width = 0;
  int height = 0;
  std::vector<Eigen::Vector3d> points;  // row-major
  std::vector<double> sigma_z;          // σ_z at the measured depth, 0 without depth

  bool Valid(std::size_t pixel) const { return points[pixel].z() > 0.0; }
};

PointGrid BackProjectImage(const DepthImage& image, const PinholeIntrinsics& K, const PlaneExtractionOptions& options) {
  PointGrid grid;
  grid.width = image.width;
  grid.height = image.height;
  const std::size_t size = static_cast<std::size_t>(image.width) * image.height;
  grid.points.assign(size, Eigen::Vector3d::Zero());
  grid.sigma_z.assign(size, 0.0);
  std::vector<double> x_per_z(image.width);
  for (int u = 0; u < image.width; ++u) x_per_z[u] = (u - K.cx) / K.fx;
  for (int v = 0; v < image.height; ++v) {
    const double y_per_z = (v - K.cy) / K.fy;
    for (int u = 0; u < image.width; ++u) {
      const std::size_t pixel = static_cast<std::size_t>(v) * image.width + u;
      const std::uint16_t value = image.values[pixel];
      if (value == 0) continue;
      const double z = value / options.depth_scale;
      grid.points[pixel] = Eigen::Vector3d(x_per_z[u] * z, y_per_z * z, z);
      grid.sigma_z[pixel] = DepthSigma(options, z);
    }
  }
  return grid;
}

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

  void AddPixel(const Eigen::Vector3d& a, double z) {
    const double w = 1.0 / z;
    ++count;
    depth_sum += z;
    aa.noalias() += a * a.transpose();
    aw += a * w;
    a_sum += a;
    w_sum += w;
    ww += w * w;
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
  bool planar = false;
  InverseDepthSums sums;  // weighted by the cell's ω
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

Cell FitCell(const PointGrid& grid, int u0, int u1, int v0, int v1, double step_per_metre,
             const PlaneExtractionOptions& options) {
  Cell cell;
  const int pixels = (u1 - u0) * (v1 - v0);
  for (int v = v0; v < v1; ++v) {
    for (int u = u0; u < u1; ++u) {
      const std::size_t pixel = static_cast<std::size_t>(v) * grid.width + u;
      if (!grid.Valid(pixel)) continue;
      const double z = grid.points[pixel].z();
      const auto jumps_to = [&](std::size_t other) {
        return grid.Valid(other) &&
               IsDepthJump(z, grid.points[other].z(), grid.sigma_z[pixel], step_per_metre, options.depth_jump_sigmas);
      };
      if ((u + 1 < u1 && jumps_to(pixel + 1)) || (v + 1 < v1 && jumps_to(pixel + grid.width))) return cell;
      cell.sums.AddPixel(grid.points[pixel] / z, z);
    }
  }
  if (cell.sums.count < 3 || cell.sums.count < options.cell_min_valid_fraction * pixels) return cell;
  const double z = cell.sums.MeanDepth();
  cell.sigma_z = DepthSigma(options, z);
  cell.sums.Weigh(std::pow(z, 4) / (cell.sigma_z * cell.sigma_z));
  cell.plane = PlaneOf(cell.sums);
  if (!cell.plane.valid) return cell;
  // The weighted squared residual is in units of σ_z² already.
  cell.fit_score = std::sqrt(cell.sums.SquaredResidual(cell.plane.theta) / cell.sums.count);
  cell.planar = cell.fit_score <= options.cell_fit_sigmas;
  return cell;
}

std::vector<Cell> FitCells(const PointGrid& grid, const CellGrid& cells, const PinholeIntrinsics& K,
                           const PlaneExtractionOptions& options) {
  const double step_per_metre = std::tan(options.max_incidence_deg * kDegree) / std::min(K.fx, K.fy);
  std::vector<Cell> fitted(cells.Count());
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
std::vector<Region> GrowRegions(const std::vector<Cell>& cells, const CellGrid& grid,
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
  // Each region's own mean is known to far better than the merge distance: the test is the distance alone.
  for (std::size_t a = 0; a < regions.size(); ++a) {
    for (std::size_t b = a + 1; b < regions.size(); ++b) {
      const int ra = root(static_cast<int>(a));
      const int rb = root(static_cast<int>(b));
      if (ra == rb) continue;
      const LocalPlane& pa = regions[ra].plane;
      const LocalPlane& pb = regions[rb].plane;
      if (AgreesWith(pa, regions[rb].sums, pb.normal, 0.0, options) &&
          AgreesWith(pb, regions[ra].sums, pa.normal, 0.0, options)) {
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

// Assigns each pixel to the nearest, in depth deviations along its ray, of the regions of its cell and
// the 8 neighbouring cells, if within refine_sigmas: a cell at a crease gives each side its pixels, and a
// rejected cell its pixels to the planes around it. Returns the label per pixel (region or −1).
std::vector<int> RefinePixels(const PointGrid& grid, const CellGrid& cells, const std::vector<Region>& regions,
                              const std::vector<int>& region_of_cell, const PlaneExtractionOptions& options) {
  std::vector<int> label(grid.points.size(), -1);
  std::vector<int> candidates;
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
      for (int v = cells.V0(j); v < cells.V1(j); ++v) {
        for (int u = cells.U0(i); u < cells.U1(i); ++u) {
          const std::size_t pixel = static_cast<std::size_t>(v) * grid.width + u;
          if (!grid.Valid(pixel)) continue;
          const Eigen::Vector3d& p = grid.points[pixel];
          double best = options.refine_sigmas;
          for (const int r : candidates) {
            // The depth offset from the plane along the pixel's ray: z − 1/(θ·a), a = p/z.
            const double inverse = regions[r].plane.theta.dot(p) / p.z();
            if (!(inverse > 0.0)) continue;
            const double deviations = std::abs(p.z() - 1.0 / inverse) / grid.sigma_z[pixel];
            if (deviations <= best) {
              best = deviations;
              label[pixel] = r;
            }
          }
        }
      }
    }
  }
  return label;
}

// Whether the region's cells sit on one plane as a plane's would. The plane: the inverse-depth fit of
// all its pixels (unbiased whatever the noise, where the 3D fit tilts towards the rays); the test: the
// RMS over the cells holding at least a quarter cell of its pixels of their mean depth offset from that
// plane, over that mean's deviation σ_z/√n (cell_offset_floor_m added in quadrature), is at most
// max_cell_offset_sigmas. A curved surface passes the cell and merge tests piece by piece and fails here.
bool CellsLieFlat(const PointGrid& grid, const CellGrid& cells, const std::vector<std::size_t>& pixels,
                  const PlaneExtractionOptions& options) {
  std::vector<InverseDepthSums> by_cell;  // pixels come cell by cell in the order refined
  int last_cell = -1;
  for (const std::size_t pixel : pixels) {
    const int c = cells.CellOf(static_cast<int>(pixel % grid.width), static_cast<int>(pixel / grid.width));
    if (c != last_cell) by_cell.emplace_back();
    last_cell = c;
    const Eigen::Vector3d& p = grid.points[pixel];
    by_cell.back().AddPixel(p / p.z(), p.z());
  }
  InverseDepthSums total;
  for (InverseDepthSums& sums : by_cell) {
    const double z = sums.MeanDepth();
    const double sigma_z = DepthSigma(options, z);
    sums.Weigh(std::pow(z, 4) / (sigma_z * sigma_z));
    total.Add(sums);
  }
  const LocalPlane plane = PlaneOf(total);
  if (!plane.valid) return false;
  const int min_count = std::max(3, cells.size * cells.size / 4);
  double sum_squares = 0.0;
  int used = 0;
  for (const InverseDepthSums& sums : by_cell) {
    if (sums.count < min_count) continue;
    const double offset = sums.MeanDepthOffset(plane.theta);
    const double sigma = DepthSigma(options, sums.MeanDepth());
    const double variance = sigma * sigma / sums.count + options.cell_offset_floor_m * options.cell_offset_floor_m;
    sum_squares += offset * offset / variance;
    ++used;
  }
  return used == 0 || sum_squares / used <= options.max_cell_offset_sigmas * options.max_cell_offset_sigmas;
}

// The pixels of each region, in refinement order (cell by cell in raster order, raster order within).
std::vector<std::vector<std::size_t>> PixelsByRegion(const PointGrid& grid, const CellGrid& cells,
                                                     const std::vector<int>& label, int num_regions) {
  std::vector<std::vector<std::size_t>> pixels(num_regions);
  for (int j = 0; j < cells.rows; ++j) {
    for (int i = 0; i < cells.columns; ++i) {
      for (int v = cells.V0(j); v < cells.V1(j); ++v) {
        for (int u = cells.U0(i); u < cells.U1(i); ++u) {
          const std::size_t pixel = static_cast<std::size_t>(v) * grid.width + u;
          if (label[pixel] >= 0) pixels[label[pixel]].push_back(pixel);
        }
      }
    }
  }
  return pixels;
}

PlaneExtent ExtentOf(const std::vector<RayPoint>& points, const ExtractedPlane& plane) {
  PlaneExtent extent;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(plane.moments.scatter_c);
  const Eigen::Vector3d n = plane.fit.normal_c;
  // The in-plane axes: the scatter's two largest directions, made exactly orthogonal to the normal.
  Eigen::Vector3d first = eigen.eigenvectors().col(2);
  first = (first - n * n.dot(first)).normalized();
  extent.axis_c[0] = first;
  extent.axis_c[1] = n.cross(first);
  const Eigen::Vector3d origin = plane.moments.centroid_c;
  Eigen::Vector2d low = Eigen::Vector2d::Constant(0.0);
  Eigen::Vector2d high = Eigen::Vector2d::Constant(0.0);
  for (const RayPoint& point : points) {
    const Eigen::Vector3d offset = point.p_c - origin;
    const Eigen::Vector2d xy(extent.axis_c[0].dot(offset), extent.axis_c[1].dot(offset));
    low = low.cwiseMin(xy);
    high = high.cwiseMax(xy);
  }
  const Eigen::Vector2d middle = 0.5 * (low + high);
  const Eigen::Vector3d centre = origin + extent.axis_c[0] * middle[0] + extent.axis_c[1] * middle[1];
  extent.centre_c = centre - n * (n.dot(centre) - plane.fit.distance_m);
  extent.half_size_m = 0.5 * (high - low);
  return extent;
}

// The plane of one region's pixels, or false when it is too small, its fit is refused, or it bends.
bool FitRegion(const PointGrid& grid, const CellGrid& cells, const std::vector<std::size_t>& pixels,
               const PlaneExtractionOptions& options, ExtractedPlane* plane) {
  if (static_cast<int>(pixels.size()) < std::max(3, options.min_points)) return false;
  std::vector<RayPoint> points(pixels.size());
  plane->min_u = grid.width;
  plane->min_v = grid.height;
  plane->max_u = plane->max_v = -1;
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    const Eigen::Vector3d& p = grid.points[pixels[k]];
    const double range = p.norm();
    points[k].p_c = p;
    points[k].u_c = p / range;
    points[k].sigma_m = grid.sigma_z[pixels[k]] * range / p.z();  // σ_z / cos α
    const int u = static_cast<int>(pixels[k] % grid.width);
    const int v = static_cast<int>(pixels[k] / grid.width);
    plane->min_u = std::min(plane->min_u, u);
    plane->max_u = std::max(plane->max_u, u);
    plane->min_v = std::min(plane->min_v, v);
    plane->max_v = std::max(plane->max_v, v);
  }
  if (!CellsLieFlat(grid, cells, pixels, options) || !FitPlane(points, options.fit, &plane->fit)) return false;
  if (plane->fit.distance_m < 0.0) {
    plane->fit.normal_c = -plane->fit.normal_c;
    plane->fit.distance_m = -plane->fit.distance_m;
  }
  plane->num_pixels = static_cast<int>(pixels.size());
  plane->moments = CompactRayPoints(points);
  plane->extent = ExtentOf(points, *plane);
  return true;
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
  const PointGrid grid = BackProjectImage(image, intrinsics, options);
  CellGrid cells;
  cells.size = std::min({options.cell_size_px, image.width, image.height});
  cells.columns = image.width / cells.size;
  cells.rows = image.height / cells.size;
  cells.width = image.width;
  cells.height = image.height;
  const std::vector<Cell> fitted = FitCells(grid, cells, intrinsics, options);
  std::vector<int> region_of_cell;
  std::vector<Region> regions = GrowRegions(fitted, cells, options, &region_of_cell);
  regions = MergeRegions(std::move(regions), options, &region_of_cell);
  const std::vector<int> region_label = RefinePixels(grid, cells, regions, region_of_cell, options);
  const std::vector<std::vector<std::size_t>> pixels =
      PixelsByRegion(grid, cells, region_label, static_cast<int>(regions.size()));

  // Kept planes, then ordered by decreasing size, ties by their first pixel in raster order.
  struct Kept {
    int region;
    std::size_t first_pixel;
    ExtractedPlane plane;
  };
  std::vector<Kept, Eigen::aligned_allocator<Kept>> kept;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    Kept k{static_cast<int>(r), 0, ExtractedPlane{}};
    if (!FitRegion(grid, cells, pixels[r], options, &k.plane)) continue;
    k.first_pixel = *std::min_element(pixels[r].begin(), pixels[r].end());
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
