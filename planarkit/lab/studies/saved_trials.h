// --save-dir: the trajectories (and planes) of chosen trials, at every sweep level run, as files that
// trajectory-evaluation tools read, with an index of them.
//
//   DIR/index.json                        what was saved, level by level and trial by trial
//   DIR/level<L>/trial<T>/groundtruth.tum the true poses (not for observations, which carry no truth)
//   DIR/level<L>/trial<T>/initial.tum     the trial's initial guess
//   DIR/level<L>/trial<T>/<method>.tum    each method's estimate, its key's '/' written '_'
//   DIR/level<L>/trial<T>/<name>.planes.txt   the planes of each of the above, in the plane-file format
//
// TUM files are camera-to-world, stamped as the scene's poses are (scene_files.h). L counts from 0 over
// the sweep's values (0 without a sweep); T is the trial's number in the study. The index's "patches" says
// whether the planes' patches are the scene's own: false where the scene's files hold none (a problem file,
// observations), whose planes files carry 1 m squares about each plane's closest point instead.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "planarkit/lab/config/input_store.h"
#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

// The name a method key gets in a file name: "cp/fit/fitted" as "cp_fit_fitted".
std::string MethodFileName(const std::string& key);

// Writes the saved trials of `report` (those that report.experiment->SavesTrial) into `directory`,
// made if missing; `first_level` is the sweep level of report.runs.front(). An error is reported on `err`
// naming the file, and returns false; files already written stay. A sweep that shapes the scene prepares
// each level's scene again from the input files that `inputs` read for the run.
bool WriteSavedTrials(const ReportInputs& report, std::size_t first_level, const std::string& directory,
                      InputStore& inputs, std::ostream& err);

// The scene --plot draws: trial `trial` of report.runs.front() alone, written into `directory` as
// WriteSavedTrials writes it. The path of its index; nothing when the run holds no such trial (a shard
// without it) or a file cannot be written, said on `err`.
std::optional<std::string> WriteSceneTrial(const ReportInputs& report, std::size_t first_level, int trial,
                                           const std::string& directory, InputStore& inputs, std::ostream& err);

}  // namespace planarkit::lab
