// What an online method (a sliding window, online_trials.h) records beside a batch method's figures: per
// trial, and aggregated over a run's trials.
//
//  * The filtering error: each free pose's error when it was the newest, after its frame's solve and
//    before later frames moved it (the rotation angle of R_est·R_trueᵀ in degrees, the distance of the
//    camera centres in metres), as an RMS over the frames of a trial.
//  * The newest pose's NEES at each frame, eᵀΣ⁻¹e with e = Log(T_est·T_true⁻¹) and Σ the window's marginal
//    covariance of that pose (the prior's information included), scaled as the batch NEES is
//    (consistency.h: σ² for measured planes, 1 for fitted ones).
//  * The time per frame (adding its measurements, the solve and the slide; not the covariance), and the
//    window's state at its largest (SlidingWindow::StateBytes).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "planarkit/lab/evaluation/consistency.h"
#include "planarkit/lab/evaluation/metrics.h"
#include "planarkit/lab/methods/sliding_window.h"

namespace planarkit::lab {

struct OnlineTrial {
  double filter_rotation_deg = 0.0;  // RMS over the free frames
  double filter_translation_m = 0.0;
  std::vector<std::optional<double>> newest_nees;  // per frame; none for a held pose or a singular window
  std::vector<double> frame_ms;                    // per frame
  std::size_t peak_state_bytes = 0;
  int frames_unusable = 0;  // frames whose solve found no usable solution
};

struct OnlineAggregate {
  Spread filter_rotation_deg;  // over the aggregated trials
  Spread filter_translation_m;
  PooledRms filter_rotation_pooled;
  PooledRms filter_translation_pooled;
  // Each frame's NEES averaged over the trials (the frames with one in every aggregated trial), the mean of
  // those averages, the band of one frame's average (NeesBand(trials, 6)) and the fraction of frames in it.
  NeesSummary newest_nees;
  double frame_ms_median = 0.0;  // over every frame of every aggregated trial
  double frame_ms_p90 = 0.0;
  std::size_t peak_state_bytes = 0;  // the largest of the trials'
};

// The newest pose's Cramér–Rao bound given the frames so far: at frame k, the 6×6 block of pose k in the
// inverse of the Fisher information of frames 0 … k at the true scene (first pose fixed), as figure_bounds.h
// takes the information; its first-order RMS over the free frames, sqrt(mean tr Σ_ωω)·180/π and
// sqrt(mean tr Σ_υυ), the prediction of the filtering error's pooled RMS.
struct OnlineBound {
  bool available = false;
  std::string reason;  // when not available
  double rotation_deg = 0.0;
  double translation_m = 0.0;
};

}  // namespace planarkit::lab
