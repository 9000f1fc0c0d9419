// A shard's results file (study_shards.h) read back for planelab merge. Every field merge uses is read
// checked, and an error names the shard and the field:
//   - the file: a directory is refused; at most kMaxShardBytes, no NUL byte, JSON nested at most
//     kMaxShardDepth levels deep anywhere (checked before it is parsed);
//   - the head: the "shard" object, "config", "command", "methods" and "provenance" (build and inputs), and
//     the study hash, recomputed from the shard's own configuration, build and inputs (StudyHash), which
//     must be the one the shard states: a shard edited without its hash is refused;
//   - the runs: as many as the shard's levels, each with exactly the shard's trials in order, its "sweep"
//     the study's level, each trial's record as trial_record.h reads it, and of its aggregate only the
//     methods' pooled NEES variances (the rest the merge computes again from the trials).
// What it cannot check is whether the results are the ones the configuration gives: shards are not signed,
// and a shard edited consistently (its hash recomputed) is a shard of another study.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/evaluation/figure_bounds.h"
#include "planarkit/lab/outputs/provenance.h"
#include "planarkit/lab/outputs/trial_record.h"
#include "planarkit/lab/studies/study_shards.h"

namespace planarkit::lab {

// A shard larger than this is refused unread: a study whose shards are larger is split into more shards.
constexpr std::size_t kMaxShardBytes = std::size_t{1} << 30;
// Arrays and objects nested deeper than this are refused before parsing; a results file needs about 10.
constexpr int kMaxShardDepth = 64;

// What a shard says of itself and of its study.
struct ShardHead {
  std::string study_hash;
  TrialRange trials;                // the trials it ran: trials.begin … trials.end − 1
  std::optional<int> sweep_level;   // none: every level
  bool omit_timings = false;
  nlohmann::json config;            // the configuration as the option table writes it
  std::string command;
  std::vector<std::string> method_keys;
  Provenance provenance;            // the build, threads (0 when omitted) and the inputs; no date or host
};

struct ShardDocument {
  std::string path;
  ShardHead head;
  nlohmann::json results;
};

// The shard at `path`, read, parsed and its head checked.
Expected<ShardDocument> ReadShardDocument(const std::string& path);
// The same on the file's text, `path` naming it in errors.
Expected<ShardDocument> ParseShardDocument(std::string_view text, const std::string& path);

// What every shard of the study holds, from the study's configuration.
struct ShardStudy {
  int trials = 0;
  std::vector<nlohmann::json> level_sweeps;  // each run's "sweep" by level; one empty object without a sweep
  bool bounds = false;                       // --bounds: each run has its bound
  TrialRecordShape shape;
};

// The pooled variances of a method's pose and plane NEES (consistency.h), which depend on the scene and the
// level alone: every shard of a level records the same ones in its aggregate, and the merged aggregate takes
// them from one.
struct ShardNeesVariances {
  std::optional<double> pose;
  std::optional<double> plane;
};

// One level's run of a shard.
struct ShardRun {
  int level = 0;
  nlohmann::json scene;  // null unless the sweep shapes the scene (report.h's RunRecord::scene)
  std::optional<FigureBounds> bounds;
  std::optional<FigureBounds> point_bounds;
  std::vector<TrialResult> trials;  // the shard's trials in order
  std::map<std::string, ShardNeesVariances> nees_variances;  // by method, for those with a NEES aggregate
};

// The shard's runs; an error names the shard and the field ("runs[0].trials[2].methods.cp.iterations: ...").
Expected<std::vector<ShardRun>> ReadShardRuns(const ShardDocument& shard, const ShardStudy& study);

}  // namespace planarkit::lab
