/*
 * Prints the study's results as plain text: a heading on the scene and the settings, then one
 * block per run with its table, terminations, notes and any bounds or consistency lines. The
 * figures to show and the cost units are worked out once and handed to each run, so the runs'
 * tables have the same rows. One method gets a before and after layout, several get one block per
 * statistic with a column each. Tables are built from a padded label and fixed-width cells, so a
 * row has to print as many cells as its heading, with "-" where there is no value. Methods are
 * looked up by key with at(), so each run's aggregate must hold all of inputs.method_keys.
 */
#include "planarkit/lab/outputs/summary_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/outputs/online_outputs.h"
#include "planarkit/lab/sequences/sequence_report.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

// For values in running text, which need no padding; table columns use Cell.
std::string Number(double value) { return FormatDouble(value); }

// Right-aligned in 11 characters with four significant digits: 0.0123456 prints as 0.01235 after
// four spaces, and 123456 as 1.235e+05. A NaN prints as nan and keeps the width.
std::string Cell(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%11.4g", value);
  return buffer;
}

std::string Cell(const char* text) {
  char buffer[32];
  // The buffer holds at most 31 characters of the text, so the wide case below returns the text
  // itself and not the buffer. Such a cell is wider than 11 and moves the rest of its row.
  std::snprintf(buffer, sizeof buffer, "%11s", text);
  // A text as wide as the cell or wider (a long method key) keeps a space before it.
  return buffer[0] == ' ' ? std::string(buffer) : " " + std::string(text);
}

// Pads to 28 characters, the width of the first column. A longer text is not cut to that width but
// pushes its row's cells to the right, and past 63 characters the buffer ends it.
std::string Label(const std::string& text) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%-28s", text.c_str());
  return buffer;
}

// A heading over three cells: "  ------- text -------".
std::string Span(const std::string& text) {
  constexpr int kWidth = 31;  // three cells of 11, less two spaces of margin
  const std::string inner = " " + text + " ";
  // For "after (cp)" the inner text has 12 characters, leaving 19 dashes, 9 before and 10 after.
  // With the two leading spaces that makes 33, exactly three cells. The minimum of 2 keeps a dash
  // on each side of a long key, at the price of a wider heading.
  const int dashes = std::max(kWidth - static_cast<int>(inner.size()), 2);
  return "  " + std::string(dashes / 2, '-') + inner + std::string(dashes - dashes / 2, '-');
}

std::string SpreadCells(const Spread& spread) { return Cell(spread.mean) + Cell(spread.median) + Cell(spread.p90); }

// As wide as SpreadCells, so that the columns after a missing value stay under their headings.
std::string EmptyCells() { return Cell("-") + Cell("-") + Cell("-"); }

// Joins the items with commas and stops after kMaxListed of them, adding ", ..." when more remain.
// A list of exactly kMaxListed items gets no ellipsis, and an empty one gives "". Callers that may
// be cut short on dropped items print the full count beside the list.
template <typename List, typename Text>
std::string ListText(const List& list, Text text) {
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == kMaxListed) {
      joined += ", ...";
      break;
    }
    if (i > 0) joined += ", ";
    joined += text(list[i]);
  }
  return joined;
}

std::string LossText(const LossOptions& loss) {
  // With no default label, a compiler that checks switches over enums can point out a kind added
  // later. Until it has its own case, such a kind would read as "none".
  switch (loss.kind) {
    case RobustLoss::kHuber:
      return "huber, scale " + Number(loss.scale_m) + " m";
    case RobustLoss::kCauchy:
      return "cauchy, scale " + Number(loss.scale_m) + " m";
    case RobustLoss::kNone:
      break;
  }
  return "none";
}

// The cost's row label in the table, for a method whose cost is in `unit`.
std::string CostLabel(CostUnit unit) {
  switch (unit) {
    case CostUnit::kNone:
      return "cost (whitened, no unit)";
    case CostUnit::kMixed:
      return "cost (m^2 and whitened)";
    case CostUnit::kSquareMetres:
      break;
  }
  return "cost (m^2)";
}

// The units of the methods' costs, in the order of `keys`, each once.
std::vector<CostUnit> DistinctUnits(const CostUnits& units, const std::vector<std::string>& keys) {
  // Keeps the order of first appearance, which becomes the order of the cost rows: methods in m^2,
  // no unit, m^2 give two entries, m^2 first.
  std::vector<CostUnit> distinct;
  for (const std::string& key : keys) {
    const CostUnit unit = UnitOf(units, key);
    if (std::find(distinct.begin(), distinct.end(), unit) == distinct.end()) distinct.push_back(unit);
  }
  return distinct;
}

// One method: before and after, each with mean, median and p90.
void WriteBeforeAndAfter(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys,
                         const FigureIndices& shown, const CostUnits& units, bool timings_known) {
  // The empty label and one Span per group stand exactly over the label column and the groups of
  // three cells in the line below.
  os << Label("") << Span("before");
  for (const std::string& key : keys) os << Span("after (" + key + ")");
  os << "\n" << Label("figure (per-trial RMSE)") << Cell("mean") << Cell("median") << Cell("p90");
  for (std::size_t m = 0; m < keys.size(); ++m) os << Cell("mean") << Cell("median") << Cell("p90");
  os << "\n";

  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  // The index f means the same figure in ErrorFigureTable, in aggregate.before and in each
  // method's after, so these must keep one common order.
  for (const std::size_t f : shown) {
    os << Label(figures[f].label) << SpreadCells(run.aggregate.before[f]);
    for (const std::string& key : keys) os << SpreadCells(run.aggregate.methods.at(key).after[f]);
    os << "\n";
  }
  // Without methods the table ends with the figures before the solve; keys.front() below needs at
  // least one key.
  if (keys.empty()) return;
  // Prints one row of a quantity that is not an error figure. `before` is null where the initial
  // guess has no such value, and `after` picks the Spread out of a method's aggregate.
  auto method_row = [&](const std::string& label, const Spread* before, auto after) {
    os << Label(label) << (before != nullptr ? SpreadCells(*before) : EmptyCells());
    for (const std::string& key : keys) os << SpreadCells(after(run.aggregate.methods.at(key)));
    os << "\n";
  };
  const MethodAggregate& first = run.aggregate.methods.at(keys.front());
  // The label's unit and the initial cost are the first method's. WriteRun comes here with at most
  // one method, so they belong to the column beside them; with several methods of different units
  // one row would mix them.
  method_row(CostLabel(UnitOf(units, keys.front())), &first.initial_cost,
             [](const MethodAggregate& a) { return a.final_cost; });
  method_row("iterations", nullptr, [](const MethodAggregate& a) { return a.iterations; });
  // The two time rows stay, filled with "-", so that the table keeps its shape whether or not the
  // times are known.
  if (!timings_known) {
    for (const char* label : {"solve time (s)", "time with set-up (s)"}) {
      os << Label(label) << EmptyCells();
      for (std::size_t m = 0; m < keys.size(); ++m) os << EmptyCells();
      os << "\n";
    }
    return;
  }
  method_row("solve time (s)", nullptr, [](const MethodAggregate& a) { return a.solve_seconds; });
  method_row("time with set-up (s)", nullptr, [](const MethodAggregate& a) { return a.total_seconds; });
}

// Several methods side by side: one block per statistic, a column for the initial guess and one per
// method; the counts of failed and unconverged trials close the first block.
void WriteSideBySide(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys,
                     const FigureIndices& shown, const CostUnits& units, bool timings_known) {
  // The table shows the first three statistics; the standard deviation and the interval are in the files.
  const Statistic statistics[] = {kStatistics[0], kStatistics[1], kStatistics[2]};
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  // statistic.member is a pointer to a field of Spread. The same code thus prints each block,
  // taking the block's own number out of every Spread it meets.
  for (const Statistic& statistic : statistics) {
    os << Label(std::string(statistic.name) + " of per-trial RMSE") << Cell("before");
    for (const std::string& key : keys) os << Cell(key.c_str());
    os << "\n";
    for (const std::size_t f : shown) {
      os << Label(figures[f].label) << Cell(run.aggregate.before[f].*statistic.member);
      for (const std::string& key : keys) os << Cell(run.aggregate.methods.at(key).after[f].*statistic.member);
      os << "\n";
    }
    // The counterpart of the row helper in WriteBeforeAndAfter, with one cell per method, since
    // the block's heading already fixes the statistic.
    auto method_row = [&](const std::string& label, const Spread* before, auto after) {
      os << Label(label) << (before != nullptr ? Cell(before->*statistic.member) : Cell("-"));
      for (const std::string& key : keys) os << Cell(after(run.aggregate.methods.at(key)).*statistic.member);
      os << "\n";
    };
    // A row per unit of the cost, each method's cost in the row of its own unit and "-" in the others; the
    // initial guess's is that of the row's first method.
    for (const CostUnit unit : DistinctUnits(units, keys)) {
      // DistinctUnits took the units from these same keys, so a method with this unit is always
      // found and the dereference below holds.
      const std::string* first = nullptr;
      for (const std::string& key : keys) {
        if (first == nullptr && UnitOf(units, key) == unit) first = &key;
      }
      os << Label(CostLabel(unit)) << Cell(run.aggregate.methods.at(*first).initial_cost.*statistic.member);
      for (const std::string& key : keys) {
        // With a first method in m^2 and a second one whitened, the m^2 row reads: initial cost,
        // final cost, "-". The whitened row reads: initial cost, "-", final cost. Costs of
        // different units therefore never share a row.
        os << (UnitOf(units, key) == unit ? Cell(run.aggregate.methods.at(key).final_cost.*statistic.member)
                                          : Cell("-"));
      }
      os << "\n";
    }
    method_row("iterations", nullptr, [](const MethodAggregate& a) { return a.iterations; });
    if (timings_known) {
      method_row("solve time (s)", nullptr, [](const MethodAggregate& a) { return a.solve_seconds; });
      method_row("time with set-up (s)", nullptr, [](const MethodAggregate& a) { return a.total_seconds; });
    } else {
      for (const char* label : {"solve time (s)", "time with set-up (s)"}) {
        os << Label(label) << Cell("-");
        for (std::size_t m = 0; m < keys.size(); ++m) os << Cell("-");
        os << "\n";
      }
    }
    // The counts do not depend on the statistic, so they are printed in the mean's block and not
    // repeated in the others.
    if (statistic.member == &Spread::mean) {
      auto count_row = [&](const std::string& label, int MethodAggregate::*count) {
        os << Label(label) << Cell("-");
        // Counts go through the number cell and its four digits: 9999 prints in full, 12346 as
        // 1.235e+04.
        for (const std::string& key : keys) os << Cell(static_cast<double>(run.aggregate.methods.at(key).*count));
        os << "\n";
      };
      count_row("failed trials", &MethodAggregate::failed);
      count_row("not converged trials", &MethodAggregate::not_converged);
      count_row("converged trials", &MethodAggregate::converged);
    }
    os << "\n";
  }
}

// With --bounds: a bound beside each method's pooled RMS and their ratio, one row per bounded figure, under
// `title`.
void WriteBounds(std::ostream& os, const std::string& title, const FigureBounds& bounds, const RunRecord& run,
                 const std::vector<std::string>& keys) {
  // Without a bound there is nothing to set the pooled errors against, so one line with the reason
  // takes the table's place.
  if (bounds.status != FigureBounds::Status::kBounded) {
    os << title << ": "
       << (bounds.status == FigureBounds::Status::kUnidentifiable ? "unidentifiable: " : "not available: ")
       << bounds.reason << "\n";
    return;
  }
  os << title
     << " (first order) against pooled RMS = sqrt(mean over trials of squared per-trial RMSE), "
        "standard error by the delta method\n";
  os << Label("figure") << Cell("bound");
  for (const std::string& key : keys) {
    // Three columns per method. The joined strings are temporaries that live to the end of this
    // statement, long enough for Cell to copy their text.
    os << Cell(("pooled " + key).c_str()) << Cell(("se " + key).c_str()) << Cell(("ratio " + key).c_str());
  }
  os << "\n";
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  // Walks the whole figure table and not the shown figures, and ends at the shorter list, since
  // bounds.rms may have fewer entries.
  for (std::size_t f = 0; f < figures.size() && f < bounds.rms.size(); ++f) {
    // A figure without a bound gets no row, so the dereferences below have a value.
    if (!bounds.rms[f]) continue;
    os << Label(figures[f].label) << Cell(*bounds.rms[f]);
    for (const std::string& key : keys) {
      const PooledRms& pooled = run.aggregate.methods.at(key).after_pooled[f];
      os << Cell(pooled.rms) << Cell(pooled.se) << Cell(McOverBound(pooled.rms, bounds.rms[f]));
    }
    os << "\n";
  }
}

// A NEES value in the table, four significant digits.
std::string NeesNumber(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", value);
  return buffer;
}

std::string BandText(double low, double high) { return "[" + NeesNumber(low) + ", " + NeesNumber(high) + "]"; }

// The mean against its band: "6.02 in [5.91, 6.09]", or "6.02 (no band)" without a bound.
std::string NeesBandText(const NeesSummary& summary) {
  // A lower edge that is not finite marks a missing band; the upper edge is not looked at.
  if (!std::isfinite(summary.band_low)) return NeesNumber(summary.mean) + " (no band)";
  return NeesNumber(summary.mean) + " in " + BandText(summary.band_low, summary.band_high);
}

// One kind of block's NEES in the table: the pooled mean against its band, and the blocks against one
// block's band: "6.02 in [5.91, 6.09]; 28 of 29 in one pose's [5.85, 6.15]".
std::string NeesText(const NeesSummary& summary, const char* block) {
  const auto blocks = summary.block_means.size();
  // `inside` is a fraction of the blocks and is turned back into a count: 28 of 29 is held as
  // about 0.9655, and times 29 gives 28 again. Rounding matters, as the product can fall just
  // below 28 and truncation would then report 27.
  const auto inside = static_cast<long>(std::lround(summary.inside * static_cast<double>(blocks)));
  return NeesBandText(summary) + ", " + std::to_string(inside) + " of " + std::to_string(blocks) + " in one " +
         block + "'s " + BandText(summary.block_band_low, summary.block_band_high);
}

// With --covariance: each method's average NEES against its 95% band, and the variance factor's mean.
void WriteNeesLines(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const MethodAggregate& method = run.aggregate.methods.at(key);
    os << "NEES (" << key << "): ";
    // The method has no NEES in any trial it could be averaged over; the line names the possible
    // causes without telling which one applied.
    if (!method.nees) {
      os << "no covariance (anchored form, zero measurement noise, or every solve failed or undetermined)\n";
      continue;
    }
    const NeesAggregate& nees = *method.nees;
    // The degrees of freedom tell how to read the means: a chi-square variable averages its
    // degrees of freedom, so consistent estimates lie near 6 for a pose and near 3 for a plane.
    // The trial count is the pose summary's and stands for the whole line. The joint value is
    // missing when a problem has too many unknowns for it.
    os << "average over " << nees.pose.trials << " trial(s); pose (6 dof) " << NeesText(nees.pose, "pose")
       << "; plane (3 dof) " << NeesText(nees.plane, "plane") << "; joint ("
       << (nees.joint ? std::to_string(nees.joint->dof) + " dof) " + NeesBandText(*nees.joint)
                      : std::string("more than ") + std::to_string(kMaxJointNeesUnknowns) + " unknowns) not computed");
    if (nees.variance_factor_mean) os << "; variance factor s^2 mean " << NeesNumber(*nees.variance_factor_mean);
    if (method.without_nees > 0) os << "; " << method.without_nees << " trial(s) without";
    os << "\n";
  }
}

// The depth sensor of the run in words.
std::string SensorText(const ExperimentConfig& config) {
  const SensorConfig& sensor = config.sensor;
  // The lidar returns here and any other kind is described as rgbd. Both take their range from the
  // camera settings, not from the sensor's own.
  if (sensor.kind == SensorKind::kLidar) {
    return "lidar, " + std::to_string(sensor.lidar.rings) + " rings over " + Number(sensor.lidar.vertical_fov_deg) +
           " deg, azimuth step " + Number(sensor.lidar.horizontal_step_deg) + " deg, range noise " +
           Number(sensor.lidar.range_noise_m) + " m, range " + Number(config.camera.max_range_m) + " m, at least " +
           std::to_string(sensor.min_points) + " points a plane";
  }
  // The depth noise reads as a constant plus a part growing with the square of the depth z. With
  // 0.001 and 0.002 it stands for 0.001 + 0.002 * 4 = 0.009 m at a depth of 2 m.
  return "rgbd " + std::to_string(sensor.rgbd.width_px) + "x" + std::to_string(sensor.rgbd.height_px) +
         ", pixel stride " + std::to_string(sensor.rgbd.pixel_stride) + ", fov " +
         Number(config.camera.horizontal_fov_deg) + " deg, depth noise " + Number(sensor.rgbd.depth_noise_a_m) +
         " + " + Number(sensor.rgbd.depth_noise_b_per_m) + " z^2 m, depth " + Number(config.camera.max_range_m) +
         " m, at least " + std::to_string(sensor.min_points) + " points a plane";
}

// Where the scene was put, in words: its random planes near the world origin, scaled, moved; "" when it
// is as generated or read.
std::string PlacementText(const ExperimentConfig& config) {
  std::vector<std::string> placed;
  if (config.near_origin) placed.push_back("random planes near the world origin");
  // Compared exactly on purpose of the neutral value: a scale of 1 changes nothing, and anything
  // else, however close, is named in the heading. The offset below is treated alike, with 0 as its
  // neutral value.
  if (config.scene_scale != 1.0) {
    placed.push_back("scaled by " + Number(config.scene_scale) + " about the world origin");
  }
  if (config.offset_m != 0.0) placed.push_back("moved " + Number(config.offset_m) + " m from the world origin");
  return ListText(placed, [](const std::string& part) { return part; });
}

// A sweep level's own scene (SceneSummaryJson's object), in one line under the level's heading.
void WriteLevelScene(std::ostream& os, const json& scene) {
  // Reading a const json with [] requires the key to exist, so the object must hold planes,
  // scene_planes, observations, dropped_planes and weak_cameras, even when the last two are empty.
  // Only the points per observation are tested for, because a scene has them just with a depth
  // sensor.
  os << "  this level's scene: " << scene["planes"].get<std::size_t>() << " of "
     << scene["scene_planes"].get<std::size_t>() << " planes, " << scene["observations"].get<std::size_t>()
     << " observations";
  if (scene.contains("points_per_observation")) {
    const json& counts = scene["points_per_observation"];
    os << ", points per observation min " << counts["min"].get<int>() << ", median "
       << Number(counts["median"].get<double>()) << ", max " << counts["max"].get<int>();
  }
  if (!scene["dropped_planes"].empty()) os << ", " << scene["dropped_planes"].size() << " plane(s) dropped";
  if (!scene["weak_cameras"].empty()) {
    os << ", " << scene["weak_cameras"].size() << " camera(s) with fewer than three independent normals";
  }
  os << "\n";
}

// The first line of the summary, naming the scene's source.
std::string SourceText(const PreparedScene& prepared, const ExperimentConfig& config) {
  // The first test that holds names the source, so the order matters: a sequence is named as one
  // before the observation, problem and scene files are considered. A synthetic scene is what
  // remains when none holds.
  if (prepared.sequence) return SequenceSourceText(*prepared.sequence);
  if (config.FromObservations()) {
    return "observations from " + config.observations_file + " on " + config.trajectory_file + " (" +
           prepared.scene.trajectory_format + " format)" +
           (config.groundtruth_file.empty() ? std::string(", no ground truth")
                                            : ", evaluated against " + config.groundtruth_file);
  }
  if (!config.problem_file.empty()) return "problem from " + config.problem_file;
  if (config.FromFiles()) {
    return "scene from " + config.trajectory_file + " (" + prepared.scene.trajectory_format + " format) and " +
           config.plane_file;
  }
  return "synthetic scene, seed " + std::to_string(config.seed);
}

// The alignment of --align, in words.
std::string AlignmentText(TrajectoryAlignment alignment) {
  switch (alignment) {
    case TrajectoryAlignment::kSim3:
      return "similarity alignment (Umeyama with scale)";
    case TrajectoryAlignment::kOrigin:
      return "alignment of the first pose";
    case TrajectoryAlignment::kNone:
      return "no alignment";
    case TrajectoryAlignment::kSe3:
      // The rigid alignment leaves the switch for the return below, which also answers for any
      // value without a case.
      break;
  }
  return "rigid alignment (Umeyama, no scale)";
}

// What a run on observations dropped, and what its figures compare with.
void WriteObservedFacts(std::ostream& os, const ObservedScene& observed, const ExperimentConfig& config,
                        const SequenceReport* sequence) {
  // Turns a list item into text, whether it is a string or a number. The choice has to be made
  // with if constexpr, as std::to_string does not compile for a string.
  const auto text = [](const auto& item) {
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
      return item;
    } else {
      return std::to_string(item);
    }
  };
  if (!observed.unknown_frame_lines.empty()) {
    os << "  dropped " << observed.unknown_frame_lines.size()
       << " observation(s) of frames the trajectory does not hold, lines "
       << ListText(observed.unknown_frame_lines, text) << "\n";
  }
  if (!observed.single_frame_planes.empty()) {
    os << "  dropped " << observed.single_frame_planes.size() << " plane(s) seen from one frame only, ids "
       << ListText(observed.single_frame_planes, text) << "\n";
  }
  if (!observed.unused_pose_stamps.empty()) {
    os << "  left out " << observed.unused_pose_stamps.size() << " trajectory pose(s) observing no kept plane, "
       << ListText(observed.unused_pose_stamps, text) << "\n";
  }
  if (sequence != nullptr) {
    os << "  initial guess: " << SequenceInitialGuessText(*sequence) << "\n";
  } else {
    os << "  initial guess: the trajectory, each plane as its first observing frame measured it; the "
          "measurements as the front end gave them, in every trial\n";
  }
  // All that follows compares with the ground truth, so the function ends here without one.
  if (!observed.groundtruth) {
    os << "  no ground truth: no error figures, only costs, iterations and times\n";
    return;
  }
  const GroundTruthMatch& match = *observed.groundtruth;
  // A match for the poses does not imply one for the planes: plane_truth is tested separately, and
  // without it the line says that plane figures are missing.
  os << "  camera figures against the ground truth after " << AlignmentText(config.alignment) << " of "
     << match.poses.size() << " matched pose(s); "
     << (observed.plane_truth ? "plane figures over the " + std::to_string(observed.plane_truth->planes.size()) +
                                    " landmark(s) matched to a true plane through the labels, after the same alignment"
                              : std::string("no plane truth, no plane figures"))
     << "\n";
  if (!match.unmatched_stamps.empty()) {
    os << "  " << match.unmatched_stamps.size() << " pose(s) without a ground-truth pose within "
       << Number(config.max_time_diff_s) << " s, not compared: " << ListText(match.unmatched_stamps, text) << "\n";
  }
}

// What a run's statistics are over, which methods' converged trials are a selection, and the trials'
// identifiability when outliers were drawn (or when the check fails without them).
void WriteRunNotes(std::ostream& os, const ReportInputs& inputs, const RunRecord& run) {
  // Decides how the "after" columns are described, and below whether the warning about a selection
  // of trials applies.
  const bool all = run.aggregate.selection == TrialSelection::kAll;
  os << "mean: mean of per-trial RMSE (structure error: of per-trial means), median and p90 likewise;\n"
     << "  after: " << (all ? "over all trials (--include-unconverged)" : "over each method's converged trials")
     << ", before: over all;\n";
  // The inner test is nested and not joined with the outer one: observations without ground truth
  // must print nothing here, instead of falling through to the sentence about free poses.
  if (inputs.prepared->observed) {
    if (inputs.prepared->observed->groundtruth) {
      os << "  camera rotation and translation: over every matched pose, after the rigid alignment\n";
    }
  } else if (inputs.prepared->truth_known) {
    // One pose is held fixed, so 30 poses leave 29 whose errors are counted.
    os << "  camera rotation and translation: over the " << inputs.prepared->truth.poses.size() - 1
       << " free poses (pose " << kFixedPose << " is fixed)\n";
  }
  std::string stopped;
  for (const std::string& key : inputs.method_keys) {
    const int count = run.aggregate.methods.at(key).not_converged;
    // Each entry brings its own separator, a space for the first and a comma after that, giving "
    // cp 3, hesse 1" right behind the colon of the message.
    if (count > 0) stopped += (stopped.empty() ? " " : ", ") + key + " " + std::to_string(count);
  }
  // With statistics over all trials nothing was selected, so the warning would not apply.
  if (!all && !stopped.empty()) {
    // Which trials converge within the limit depends on their draws: the others are no random sample.
    os << "stopped at the iteration limit, of " << run.trials.size() << " trial(s):" << stopped
       << ";\n  the converged trials are a selection of the draws: raise --iterations until none stops before "
          "comparing\n  with a bound\n";
  }
  const bool outliers = inputs.experiment->outlier_fraction > 0.0 && !inputs.prepared->given_problem;
  // With outliers the line is printed even for a count of 0, which tells the reader that the check
  // was made. Without them it appears only when some trial failed it.
  if (!outliers && run.aggregate.unidentifiable_trials == 0) return;
  os << "identifiability: " << run.aggregate.unidentifiable_trials << " of " << run.trials.size()
     << " trial(s) leave a camera with fewer than three independent plane normals, or a\n  plane seen by "
        "fewer than two cameras, once their outliers are set aside (kept in the statistics)\n";
}

// The trials the run holds: the study's, or a shard's part of them.
std::string TrialsText(const ExperimentConfig& config) {
  if (!config.trial_range) return std::to_string(config.trials) + " trial(s)";
  // The range is half open: begin 20 and end 40 are 20 trials, printed as trials 20 to 39 of the
  // study's total.
  const TrialRange& range = *config.trial_range;
  return std::to_string(range.end - range.begin) + " trial(s) (trials " + std::to_string(range.begin) + " to " +
         std::to_string(range.end - 1) + " of the study's " + std::to_string(config.trials) + ")";
}

// The study's heading: its scene, what was dropped, the noise, the trials and the methods.
void WriteStudyHeading(std::ostream& os, const ReportInputs& inputs) {
  const PreparedScene& prepared = *inputs.prepared;
  const ExperimentConfig& config = *inputs.experiment;
  const char* const visibility = config.visibility == Visibility::kAll    ? "all"
                                 : config.visibility == Visibility::kSide ? "side"
                                                                          : "frustum";
  os << "planelab " << PLANARKIT_VERSION << ": " << SourceText(prepared, config) << "\n";
  // The visibility setting is named only when none of the other sources decided the observations;
  // an observation file, a problem file or the depth sensor's rays take its place, tested in that
  // order.
  os << "  " << prepared.truth.poses.size() << " cameras, " << prepared.truth.planes.size() << " of "
     << prepared.scene.planes.size() << " planes, " << prepared.plan.observations.size() << " observations ("
     << (prepared.observed       ? std::string("as the observation file lists them")
         : prepared.given_problem ? std::string("as the problem file lists them")
         : prepared.depth_sensor ? std::string("visibility by the sensor's rays")
                                 : "visibility " + std::string(visibility))
     << ")\n";
  if (prepared.depth_sensor) {
    const PointCounts counts = SummarisePointCounts(prepared.points_per_observation);
    os << "  sensor " << SensorText(config) << "; points per observation: min " << counts.min << ", median "
       << Number(counts.median) << ", max " << counts.max << "\n";
  }
  if (!prepared.plan.dropped.empty()) {
    os << "  dropped " << prepared.plan.dropped.size() << " plane(s) seen by fewer than two cameras: "
       << ListText(prepared.plan.dropped,
                   [](const DroppedPlane& p) {
                     // Reads "id 17 (1)" for plane 17 seen by one camera.
                     return "id " + std::to_string(p.id) + " (" + std::to_string(p.seen_by) + ")";
                   })
       << "\n";
  }
  if (!prepared.weak_cameras.empty()) {
    os << "  " << prepared.weak_cameras.size() << " camera(s) see planes with fewer than three independent normals: "
       << ListText(prepared.weak_cameras, [](int j) { return std::to_string(j); }) << "\n";
  }
  // Exactly one account of the starting point is printed: the observed facts, the given problem,
  // or the noise that was drawn. The noise settings would mislead beside values that were read
  // from a file.
  if (prepared.observed) {
    // The held sequence is passed as a plain pointer, null when there is none, and
    // WriteObservedFacts chooses its text on the initial guess by it.
    WriteObservedFacts(os, *prepared.observed, config, prepared.sequence ? &*prepared.sequence : nullptr);
  } else if (prepared.given_problem) {
    os << "  initial guess and measurements as the problem file gives them, in every trial\n";
    if (!prepared.truth_known) os << "  no truth records: costs and iterations only, no error figure\n";
  } else {
    os << "  noise: planes " << Number(config.noise.plane_m) << " m, rotation " << Number(config.noise.rotation_rad)
       << " rad, translation " << Number(config.noise.translation_m) << " m, measurements "
       << Number(config.noise.measurement_m) << " m\n";
  }
  // The same condition as `outliers` in WriteRunNotes. Keep the two alike, or the heading and the
  // identifiability line will disagree on whether outliers were drawn.
  if (config.outlier_fraction > 0.0 && !prepared.given_problem) {
    os << "  outliers: " << Number(config.outlier_fraction) << " of the measurements replaced with wrong ones\n";
  }
  if (const std::string placed = PlacementText(config); !placed.empty()) os << "  scene: " << placed << "\n";
  // A distance or a time is held in rpe_delta_amount, a number of frames in rpe_delta. A step of
  // one frame is taken as the usual case and goes unmentioned.
  if (config.rpe_delta_unit != RpeDeltaUnit::kFrames) {
    os << "  relative pose error over " << Number(config.rpe_delta_amount)
       << (config.rpe_delta_unit == RpeDeltaUnit::kMetres ? " m of path" : " s") << " (--rpe-delta)\n";
  } else if (config.rpe_delta != 1) {
    os << "  relative pose error over " << config.rpe_delta << " frames (--rpe-delta)\n";
  }
  os << "  " << TrialsText(config) << ", solver " << config.solver << ", at most " << config.iterations
     << " iterations, loss " << LossText(config.loss) << "\n";
  os << (prepared.depth_sensor || prepared.sequence ? "  method" : "  plane parametrisation") << (inputs.method_keys.size() > 1 ? "s " : " ")
     << ListText(inputs.method_keys, [](const std::string& key) { return key; }) << "\n";
  if (config.sweep) {
    os << "  sweep over " << config.sweep->name << ": " << config.sweep->count << " value(s) from "
       << Number(config.sweep->from) << " to " << Number(config.sweep->to) << ", a table each\n";
  }
  os << "\n";
}

// One run's block: its sweep level and scene, the figures, the terminations, the notes, the bounds and
// the NEES.
void WriteRun(std::ostream& os, const ReportInputs& inputs, const RunRecord& run, const FigureIndices& shown,
              const CostUnits& units) {
  // Without a sweep the object is empty and no level heading is printed.
  if (run.sweep.contains("name")) {
    os << run.sweep["name"].get<std::string>() << " = " << Number(run.sweep["value"].get<double>()) << "\n";
  }
  // Set for a level of a sweep that shapes the scene; in other runs the study's heading already
  // describes it.
  if (!run.scene.is_null()) WriteLevelScene(os, run.scene);
  // A run without any method also takes the second branch, where WriteBeforeAndAfter prints the
  // initial figures alone.
  if (inputs.method_keys.size() > 1) {
    WriteSideBySide(os, run, inputs.method_keys, shown, units, inputs.timings_known);
  } else {
    WriteBeforeAndAfter(os, run, inputs.method_keys, shown, units, inputs.timings_known);
  }
  for (const std::string& key : inputs.method_keys) {
    const MethodAggregate& method = run.aggregate.methods.at(key);
    os << "terminations (" << key << "):";
    for (const auto& [type, count] : method.terminations) os << ' ' << type << ' ' << count;
    // `aggregated` is the number of trials behind this method's statistics. It can be smaller than
    // the number of trials, and can differ between methods, when only converged trials count.
    os << "; " << method.failed << " failed, " << method.not_converged << " not converged of " << run.trials.size()
       << " trial(s); statistics over " << method.aggregated << "\n";
  }
  WriteRunNotes(os, inputs, run);
  if (run.bounds) WriteBounds(os, "Cramer-Rao bound", *run.bounds, run, inputs.method_keys);
  // The point model's bound is independent of the one above: either, both or neither may be
  // present, and each gets a table under its own title.
  if (run.point_bounds) {
    WriteBounds(os, "Cramer-Rao bound of the point model", *run.point_bounds, run, inputs.method_keys);
  }
  if (inputs.experiment->covariance) WriteNeesLines(os, run, inputs.method_keys);
  if (inputs.experiment->window > 0) WriteOnlineLines(os, run, inputs.method_keys, inputs.omit_timings);
}

}  // namespace

// The shown figures and the cost units depend on the inputs as a whole and not on a single run, so
// they are computed once, before the loop. Runs are printed in the order they are held, which for
// a sweep is the order of its points.
void WriteSummaryTable(std::ostream& os, const ReportInputs& inputs) {
  WriteStudyHeading(os, inputs);
  const FigureIndices shown = ShownFigures(*inputs.prepared);
  const CostUnits units = MethodCostUnits(inputs);
  for (const RunRecord& run : inputs.runs) WriteRun(os, inputs, run, shown, units);
}

}  // namespace planarkit::lab
