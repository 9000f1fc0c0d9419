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

# The array index names the shard: outside an array job (unset or empty) there is none to run.
case ${SLURM_ARRAY_TASK_ID:-} in
  '' | *[!0-9]*)
    echo "planelab_slurm_shard.sh: SLURM_ARRAY_TASK_ID must be the array index, a non-negative integer" \
      "(got '${SLURM_ARRAY_TASK_ID:-}'): submit with sbatch --array=0-(N-1)" >&2
    exit 2
    ;;
esac

mkdir -p "$OUT"
first=$((SLURM_ARRAY_TASK_ID * TRIALS_PER_SHARD))
# $STUDY is split into its options on purpose, at blanks only: no word of it is a pattern (set -f), so that a
# path such as data/gt[1].txt reaches planelab as written.
set -f
# shellcheck disable=SC2086
"$PLANELAB" $STUDY --threads "${SLURM_CPUS_PER_TASK:-1}" \
    --trial-range "$first:$((first + TRIALS_PER_SHARD))" --json "$OUT/shard-$SLURM_ARRAY_TASK_ID.json"
