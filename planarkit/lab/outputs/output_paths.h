// Where a study's outputs go, as the command line (and planelab merge) names them; an empty path: not
// written.
#pragma once

#include <string>

namespace planarkit::lab {

struct OutputPaths {
  std::string json_file;
  std::string csv_file;            // one row per trial, method and phase
  std::string csv_aggregate_file;  // one row per statistic, method and phase
  std::string trajectory_file;     // trial saved_trial's optimised poses, TUM
  std::string groundtruth_file;  // the true poses, TUM
  std::string planes_file;       // trial saved_trial's optimised planes, plane file
  std::string groundtruth_planes_file;  // the problem's true planes, plane file
  std::string exported_problem_file;  // trial saved_trial's problem, scene-file format (ba_scene_file.h)
  std::string exported_g2o_file;      // the same problem in g2o's text format (exported_problem.h)
  int saved_trial = 0;  // --save-trial: the trial whose estimate trajectory_file and planes_file get
  std::string plot_directory;    // --plot: the figures, and the JSON when json_file is empty
  std::string save_directory;    // --save-dir: the saved trials' trajectories and planes (saved_trials.h)
  bool omit_timings = false;
  std::string table_style = "plain";  // --table: plain, markdown or latex (paper_table.h)
};

}  // namespace planarkit::lab
