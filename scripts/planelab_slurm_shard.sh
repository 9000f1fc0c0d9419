#!/bin/sh
# One shard of a planelab study as a Slurm job-array task: trials ID·K … ID·K + K − 1 of the study, K the
# trials per shard and ID the array index. Submit with sbatch --array=0-(N−1), N·K the study's --trials,
# then merge the shards with planelab merge (doc/planelab.md, "Studies larger than one machine").
#SBATCH --job-name=planelab-shard
#SBATCH --cpus-per-task=1
#SBATCH --output=planelab-shard-%a.log
set -eu
PLANELAB=${PLANELAB:-$HOME/planarkit/build/planelab}  # the same path on every node
OUT=${OUT:-$HOME/planelab-study}
STUDY=${STUDY:---cameras 30 --planes 8 --trials 400 --plane-param all --meas-noise 0.01 --seed 1 --omit-timings}
TRIALS_PER_SHARD=${TRIALS_PER_SHARD:-50}

mkdir -p "$OUT"
first=$((SLURM_ARRAY_TASK_ID * TRIALS_PER_SHARD))
# $STUDY is split into its options on purpose.
# shellcheck disable=SC2086
"$PLANELAB" $STUDY --threads "${SLURM_CPUS_PER_TASK:-1}" \
    --trial-range "$first:$((first + TRIALS_PER_SHARD))" --json "$OUT/shard-$SLURM_ARRAY_TASK_ID.json"
