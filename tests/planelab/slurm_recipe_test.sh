#!/bin/sh
# The Slurm recipe of doc/planelab.md without Slurm: scripts/planelab_slurm_shard.sh run once per array index
# with SLURM_ARRAY_TASK_ID set by hand, then the merge job's command line as the page's sbatch --wrap gives it
# (the line after "--wrap \" in the block marked "<!-- slurm recipe", its single quotes taken off); the
# merged files are a single run's.
#   slurm_recipe_test.sh PLANELAB SHARD_SCRIPT RECIPE_PAGE
set -eu
PLANELAB=$1
SHARD_SCRIPT=$2
RECIPE_PAGE=$3
merge_command=$(awk '
  /^<!-- slurm recipe/ { recipe = 1; next }
  recipe && wrap { sub(/^[[:space:]]*\047/, ""); sub(/\047[[:space:]]*$/, ""); print; exit }
  recipe && /--wrap \\$/ { wrap = 1 }
' "$RECIPE_PAGE")
case $merge_command in
  *" merge "*) ;;
  *) echo "$RECIPE_PAGE: no merge command after --wrap in the Slurm recipe" >&2; exit 1 ;;
esac
scratch=$(mktemp -d "${TMPDIR:-/tmp}/planelab_slurm_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
OUT=$scratch/study
STUDY="--cameras 10 --planes 7 --plane-noise 0.05 --rot-noise 0.01 --trials 6 --seed 4 --omit-timings"
TRIALS_PER_SHARD=2
export PLANELAB OUT STUDY TRIALS_PER_SHARD

for id in 2 0 1; do
  SLURM_ARRAY_TASK_ID=$id sh "$SHARD_SCRIPT" > /dev/null
done
sh -c "$merge_command" > /dev/null
# shellcheck disable=SC2086
"$PLANELAB" $STUDY --json "$scratch/single.json" --csv "$scratch/single.csv" > /dev/null
cmp "$OUT/study.json" "$scratch/single.json"
cmp "$OUT/study.csv" "$scratch/single.csv"
test "$(ls "$OUT")" = "$(printf 'shard-0.json\nshard-1.json\nshard-2.json\nstudy.csv\nstudy.json')"
echo "slurm recipe: 3 shards merged into the single run's files"
