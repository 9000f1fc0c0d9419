#include "planarkit/lab/sequences/curvature_test.h"

#include <cmath>
#include <numeric>

#include "planarkit/lab/evaluation/chi_squared.h"

namespace planarkit::lab::extraction_detail {

namespace {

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

}  // namespace

// Longer than a function should be (about 90 lines): the test of each region alone and the test of the
// smooth surfaces it makes with its neighbours share the regions' flags, their pixel fits and the border
// walk, which split apart would be handed back and forth between the two halves.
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
                                            {&sums[r].run_ends()}, max_drop, options);
  }
  for (std::size_t r = 0; r < n; ++r) curved[r] = alone[r] != 0;
  // The smooth surfaces: neighbouring regions kept so far whose planes are within the pieces' angle.
  // A region is no piece when its pixels fix a plane beyond that angle of its cells' plane: on a smooth
  // surface its pixels, spread into the unclaimed cells beside its own, turn with the surface by less
  // than neighbouring pieces' planes do (under 10° in the rendered scenes); but cells that straddle a
  // crease (the assumed noise hid it from the cell test: a far wall below the ceiling) fit a blend of the
  // two surfaces, while the refinement gives their pixels to the one nearer along their rays (69° from
  // the blend there). Such a region is judged alone; a piece of the other surface across the crease
  // would otherwise be tested with both surfaces' pixels and dropped.
  const double piece_cos = std::cos(kSmoothPieceAngles * options.merge_angle_deg * kDegree);
  std::vector<char> kept(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    Eigen::Vector3d pixels_theta;
    const bool blend = sums[r].FitTheta(&pixels_theta) &&
                       pixels_theta.normalized().dot(regions[r].plane.normal) < piece_cos;
    kept[r] = alone[r] != 1 && sums[r].count() >= std::max(7, options.min_points) && !blend;
  }
  const auto pieces = [&](int r, int s) {
    return kept[r] && kept[s] && regions[r].plane.normal.dot(regions[s].plane.normal) >= piece_cos;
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
      const int right[3] = {i + 1 < cell_grid.columns ? c + 1 : -1, cell_grid.U1(i),
                            (cell_grid.V0(j) + cell_grid.V1(j)) / 2};
      const int below[3] = {j + 1 < cell_grid.rows ? c + cell_grid.columns : -1,
                            (cell_grid.U0(i) + cell_grid.U1(i)) / 2, cell_grid.V1(j)};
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
                                                   max_drop, options);
    if (!bent) continue;
    for (std::size_t r = g; r < n; ++r) {
      if (root(static_cast<int>(r)) == static_cast<int>(g)) curved[r] = 1;
    }
  }
  return curved;
}

}  // namespace planarkit::lab::extraction_detail
