// planelab merge: the shards of one study (study_shards.h) joined into what a single run of the study writes:
// the same table, and, when the shards were run with --omit-timings, the same JSON and CSV files byte for byte,
// whatever thread counts the shards ran with.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// The trials a shard holds (shard_reader.h reads them): trials.begin … trials.end − 1 at its sweep level, or
// at every level.
struct ShardSpan {
  std::string path;
  TrialRange trials;
  std::optional<int> sweep_level;
};

// Which shard holds each trial: owner[level][trial], an index into the shards. Built only when the shards, all
// of one study of `trials` trials and `levels` sweep levels (1 without a sweep), cover every trial at every
// level exactly once; otherwise one line naming the overlapping shards or the missing trials, or the shard
// that names trials or a level beyond the study.
struct ShardCoverage {
  std::vector<std::vector<int>> owner;
  std::optional<std::string> error;
};
ShardCoverage CoverShards(const std::vector<ShardSpan>& shards, int trials, int levels);

// `planelab merge --json OUT [--csv OUT] [--csv-aggregate OUT] SHARD.json...`; argv[0] is "merge". Exit statuses
// as planelab's (config/exit_status.h): a shard of another study, missing or overlapping trials, an unreadable or
// malformed shard (shard_reader.h) or an input file changed since the shards ran are input errors, an output
// on a shard or on a file the study reads a usage error, and nothing is written.
int RunMerge(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace planarkit::lab
