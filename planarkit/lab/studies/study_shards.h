// A shard of a study: some of its trials, at every sweep level or at one, run as a process of its own (on
// another core, machine or cluster node) and merged back later by `planelab merge` (study_merge.h).
//
// A trial draws from NoiseSource(seed, trial) alone, so trial i of a shard is trial i of the whole study bit for
// bit; --trials stays the study's size in every shard. A shard's results file carries a "shard" object besides
// the usual ones:
//   shard: { study_hash, trials: [first, end] (trials first … end − 1), sweep_level (null: every level),
//            omit_timings }
// and its "config" and "command" are the study's (no shard option among them; the shard's own command line is
// "shard_command").
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/outputs/provenance.h"

namespace planarkit::lab {

// --trial-range A:B: trials A … B − 1, with 0 ≤ A < B ≤ trials. The range, or the error's text.
std::optional<std::string> ParseTrialRange(const std::string& text, int trials, TrialRange& range);

// --sweep-level I: level I (0-based) of a sweep of `levels` points. The level, or the error's text.
std::optional<std::string> ParseSweepLevel(const std::string& text, int levels, int& level);

// The SHA-256 of what makes two runs the same study: the configuration (without the thread count and the
// figures' formats, which change no result), the build (git describe, build type, compiler, Ceres and Eigen)
// and every input file's option, path and SHA-256. Shards of one study share it.
std::string StudyHash(const nlohmann::json& config, const Provenance& provenance);

// The results file's "shard" object.
nlohmann::json ShardJson(const TrialRange& range, std::optional<int> sweep_level, const std::string& study_hash,
                         bool omit_timings);

// The shard options that select `range` and `sweep_level`, to follow the study's command line.
std::string ShardOptionsText(const TrialRange& range, std::optional<int> sweep_level);

}  // namespace planarkit::lab
