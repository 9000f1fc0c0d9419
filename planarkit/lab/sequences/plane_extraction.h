// Planes segmented from one depth image on its pixel grid, each fitted with its covariance.
//
// Conventions: pixels, rows and the camera frame as in depth_image.h. A plane is n·x = d in the camera
// frame (planarkit/depth_sensor.h's FittedPlane), its unit normal n turned away from the camera, so that
// d ≥ 0 (the closest-point vector v_c = n·d does not depend on that choice).
//
// Depth noise: the depth z of a pixel has deviation σ_z(z) = a + b·z² (the sensor model of
// planarkit::DepthCameraModel, whose defaults these are), evaluated at the MEASURED depth: a front end
// knows nothing else. A pixel's point then moves along its unit ray u_c with deviation σ_z(z) / cos α,
// cos α = u_c.z (RayPoint::sigma_m), and the quantisation of the stored values, 1/depth_scale metres, adds
// its uniform variance (1/depth_scale)²/12 to σ_z².
//
// The segmentation, in order:
//  1. The image is cut into square cells of cell_size_px pixels (the last row and column of cells take
//     what is left when the size does not divide the image). Each cell's pixels are fitted with a plane
//     in inverse depth, 1/z = θ·(x/z, y/z, 1) with θ = n/d, weighted by z⁴/σ_z² at the cell's mean depth
//     (the noise sits in the depth alone, so the fit is unbiased however noisy the cell). A cell is
//     rejected when fewer than cell_min_valid_fraction of its pixels have a depth, when two of its
//     neighbouring pixels differ in depth by more than the jump allowed (depth_jump_sigmas·√2·σ_z plus
//     the step of a plane seen at max_incidence_deg), or when its fit leaves an RMS residual above
//     cell_fit_sigmas·σ_z (a curved or broken surface).
//  2. Regions grow from the best-fitting cells first (lowest RMS residual over σ_z, ties by raster order)
//     to their 4-neighbours: a cell joins a region when its mean depth lies within
//     merge_dist_m + merge_dist_sigmas·σ_z/√n of the region's plane and its normal within
//     merge_angle_deg of the region's (or, when its noise hides its tilt, its residual from the region's
//     plane is within cell_fit_sigmas). Regions whose planes then agree in the same way, each one's mean
//     within merge_dist_m + merge_dist_sigmas deviations of the other's plane carried to it, are merged,
//     so that a plane cut in two by an occluder is one plane.
//  3. Each pixel of a region's cells, or of a rejected or unclaimed cell next to them, goes to the region
//     of its own and the 8 neighbouring cells nearest along its ray, if within refine_sigmas·s·σ_z (at
//     least one quantisation step), s ≤ 1 the noise the region's cells show as a share of σ_z. A pixel
//     whose ray meets two candidate planes at depths closer than the sum of their bands (by a crease)
//     keeps its label but is left out of its plane's fit: there its noise picks the plane, and the
//     pixels so picked would pull each plane towards its neighbour.
//  4. Each region's pixels (but the shared ones) are fitted in inverse depth, per pixel, with the
//     second-order bias of the measured depth removed (region_plane_fit.h: plane, covariance of n·d,
//     moments); a region with fewer than min_points pixels or a degenerate fit is dropped, and so is a
//     curved one: its cells show a bend (of a cell with pixels the refinement did not give the region,
//     only the region's own pixels are read), or, with its neighbours whose planes are within
//     3·merge_angle_deg and meet them without a depth jump (the pieces of one smooth surface), the
//     pieces' cells do; a region whose pixels' plane is beyond that angle of its cells' (cells across
//     a crease) is no piece.
// Deterministic: the result depends on the image and the options alone.
#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "planarkit/depth_sensor.h"
#include "planarkit/lab/sequences/depth_image.h"
#include "planarkit/point_plane_pairs.h"

namespace planarkit::lab {

struct PlaneExtractionOptions {
  double depth_scale = 5000.0;        // stored value / depth_scale = metres
  double depth_noise_a_m = 0.0012;    // σ_z(z) = a + b·z², metres
  double depth_noise_b_per_m = 0.0019;
  int cell_size_px = 16;
  double cell_min_valid_fraction = 0.9;
  double depth_jump_sigmas = 6.0;
  double max_incidence_deg = 80.0;    // steepest view of a plane whose pixels do not count as a jump
  double cell_fit_sigmas = 2.0;       // a planar cell's RMS residual is about 1 σ_z
  double merge_angle_deg = 10.0;      // --extract-merge-angle-deg
  double merge_dist_m = 0.01;         // --extract-merge-dist
  double merge_dist_sigmas = 4.0;
  double refine_sigmas = 3.0;
  // The curvature test (step 4, plane_extraction.cc and region_plane_fit.h): a region, or a smooth
  // surface of regions, is curved when the drop of its weighted residual that the three quadratic terms
  // give, in units of the noise its pixels show, exceeds the χ²₃ quantile of 1 − curvature_false_alarm
  // (a plane's drop is a χ²₃ draw: 1e-9 drops one plane in 10⁹, at 44.8), AND the quadric departs from
  // the plane by more than min_bend_m (or the depth bias σ_z²/z the fit removes, when larger) somewhere
  // on the outline. The second condition is for the
  // quantisation, which is no independent noise: on a plane its staircase alone gives drops of
  // hundreds, but departures below 0.15 mm (0.34 mm on a strip of five cells) in the rendered rooms,
  // where a cylinder or sphere of 0.35–0.45 m radius at 2 m departs by 3 mm and more.
  double curvature_false_alarm = 1e-9;
  double min_bend_m = 0.0005;
  int min_points = 1000;              // --extract-min-points: pixels of a plane kept
};

// A plane's pixels' extent, for associating planes across frames: the rectangle in the fitted plane,
// centred at centre_c, spanned by the unit in-plane axes axis_c[0], axis_c[1] (the principal directions
// of the points' spread), that holds the points' projections: ±half_size_m[k] along axis_c[k].
struct PlaneExtent {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Eigen::Vector3d centre_c = Eigen::Vector3d::Zero();
  Eigen::Vector3d axis_c[2] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()};
  Eigen::Vector2d half_size_m = Eigen::Vector2d::Zero();
};

struct ExtractedPlane {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  FittedPlane fit;        // camera frame, with the covariance of n·d; fit.patch is the plane's index
  PointMoments moments;   // the pixels' points, each weighted 1/σ², σ = σ_z/cos α its ray deviation
  int num_pixels = 0;
  int min_u = 0, min_v = 0, max_u = 0, max_v = 0;  // the pixels' bounding box, inclusive
  PlaneExtent extent;
};

using ExtractedPlaneList = std::vector<ExtractedPlane, Eigen::aligned_allocator<ExtractedPlane>>;

struct FrameExtraction {
  ExtractedPlaneList planes;  // by decreasing pixel count, ties by the first pixel in raster order
  std::vector<int> label;     // per pixel, row-major: the index in planes of its plane, or −1
};

// The deviation (metres) of a measured depth z_m, quantisation included.
double DepthSigma(const PlaneExtractionOptions& options, double z_m);

// The planes of one depth image. An image whose values do not fill width·height, or intrinsics that
// are not positive, give no planes (and a label of −1 everywhere).
FrameExtraction ExtractPlanes(const DepthImage& image, const PinholeIntrinsics& intrinsics,
                              const PlaneExtractionOptions& options);

}  // namespace planarkit::lab
