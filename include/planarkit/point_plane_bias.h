// The first-order error of the point-to-plane adjustment (pa and pa-elim, point_plane_pairs.h) at the true
// scene: its bias, its spread, and the six figures they predict (cramer_rao.h), beside the bound that the
// range-space estimator (point_ranges.h) reaches.
//
// The model is the point model of cramer_rao.h: point i, on the unit ray u_i of camera T_cw, is measured at
// range t̃_i = t_i + ε_i, ε_i ~ N(0, σ_i²), σ_i = σ(u_i, t_i); its point p_i = t̃_i·u_i. θ holds the free
// poses' left-update tangents (ω, υ) and the planes' closest-point steps δv, in DenseFisherInformation's
// layout. pa minimises ½Σ_i w_i·r_i(θ)², r_i = n_c·p_i − d_c (n_c = R_cw·n, d_c = d + n_c·t_cw), with
// w_i = 1/s_i², s_i the deviation the point carries: σ at its measured range t̃_i (a front end's weight) or
// at its true range t_i (the oracle).
//
// Derivation. Write x_i = t_i·u_i for the true point, on the plane: r_i = ε_i·c_i at the truth, c_i = n_c·u_i.
// The residual is affine in the point, r_i = g(p_i, θ), so its gradient
//   ∂r_i/∂θ = a_i + ε_i·b_i,   a_i = ∂g/∂θ(x_i) = (n_c × x_i, −n_c, P·x_w/d − n),
//                              b_i = ∂(n_c·u_i)/∂θ = (n_c × u_i, 0, P·R_cwᵀ·u_i/d),
// P = I − n·nᵀ, x_w the true point in the world: the noisy point sits inside the residual's Jacobian. The
// weight at the measured range is w_i(t_i + ε_i) = w_i·(1 + κ_i·ε_i) to first order, κ_i = ∂log w/∂t =
// −2σ_i'/σ_i (σ_i' = ∂σ/∂t along the ray; κ_i = 0 for the oracle). The cost's gradient at the truth is
//   ∇_i = w_i·(1 + κ_i·ε_i)·ε_i·c_i·(a_i + ε_i·b_i),
// whose expectation, with E[ε_i] = 0, E[ε_i²] = σ_i², E[ε_i³] = 0 and w_i·σ_i² = 1, is
//   E[∇] = Σ_i c_i·b_i + Σ_i c_i·κ_i·a_i:
// not zero, and free of the noise level (σ_i' scales with σ for a noise model a·f(t)). The estimate θ̂
// solves ∇(θ̂) = 0; expanding about the truth, θ̂ − θ ≈ −H⁻¹·∇(θ), H = Σ_i w_i·a_i·a_iᵀ the Gauss–Newton
// matrix at the truth (the ε-dependent parts of the Hessian are of higher order), so to first order
//   bias β = −H⁻¹·E[∇],
//   spread C = H⁻¹·M·H⁻¹,  M = Σ_i w_i²·Var(ε_i·c_i)·a_i·a_iᵀ = Σ_i w_i·c_i²·a_i·a_iᵀ,
// and the mean square error E[(θ̂ − θ)(θ̂ − θ)ᵀ] ≈ C + β·βᵀ. C is at or above the bound F⁻¹ (F weighs each
// point by 1/(σ_i·c_i)², pa by 1/σ_i²): the ray weights cost efficiency but no bias. β grows with σ² (H
// with 1/σ², E[∇] not at all) and does not shrink with more points (H and E[∇] both grow with them),
// where C shrinks as 1/N: with many points per plane the bias dominates.
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

#include "planarkit/cramer_rao.h"
#include "planarkit/export.h"

namespace planarkit {

// One true point: its unit ray (camera frame), its true range (metres, x_c = range_m·u_c on the plane), its
// deviation σ at that range and the deviation's slope σ' = ∂σ/∂t along the ray (0 for a constant one).
struct PointBiasPoint {
  Eigen::Vector3d u_c = Eigen::Vector3d::UnitZ();
  double range_m = 0.0;
  double sigma_m = 0.0;
  double sigma_slope = 0.0;
};

struct PointBiasObservation {
  int camera = 0;
  int plane = 0;
  std::vector<PointBiasPoint> points;
};

struct PointBiasProblem {
  CramerRaoProblem geometry;  // the true poses, planes, plane points and fixed pose; its observations unused
  std::vector<PointBiasObservation> observations;
  bool weights_at_measured_range = true;  // pa's weights at t̃_i (κ_i as above), else at t_i (κ_i = 0)
};

struct PointBiasPrediction {
  Eigen::VectorXd bias;        // β, DenseFisherInformation's layout
  Eigen::MatrixXd spread;      // C
  PredictedFigureRms bias_rms;  // the figures of β alone (covariance β·βᵀ)
  PredictedFigureRms rms;       // the figures of the mean square error C + β·βᵀ: pa's pooled RMS to first order
};

// The prediction above. False (and a message in *error when given) for an index out of range, a point
// with a non-positive deviation or range, more unknowns than `max_unknowns` (the matrices are dense), or
// an H that is not positive definite.
PLANARKIT_EXPORT bool PredictPointPlaneBias(const PointBiasProblem& problem, PointBiasPrediction* prediction,
                                            std::string* error = nullptr, int max_unknowns = 3000);

}  // namespace planarkit
