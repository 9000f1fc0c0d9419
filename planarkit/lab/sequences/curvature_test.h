// The curvature test of the plane extraction (plane_extraction.h, step 4). Internal to
// plane_extraction.cc and its tests.
#pragma once

#include <vector>

#include "planarkit/lab/sequences/extraction_grid.h"
#include "planarkit/lab/sequences/plane_extraction.h"
#include "planarkit/lab/sequences/region_plane_fit.h"

namespace planarkit::lab::extraction_detail {

// Per region whether it is curved, alone or as a piece of a smooth surface (curvature_test.cc); sums are
// the regions' pixels' (their run ends the outline), step_per_metre the depth jump's allowance.
std::vector<char> CurvedRegions(const DepthGrid& grid, const CellGrid& cell_grid, const CellList& cells,
                                const std::vector<Region>& regions, const std::vector<int>& region_of_cell,
                                const PixelAssignment& assignment, const std::vector<RegionAccumulator>& sums,
                                double step_per_metre, const PlaneExtractionOptions& options);

}  // namespace planarkit::lab::extraction_detail
