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

# Outside an array job the script refuses to run, and writes no shard.
for id in "" "x1"; do
  if SLURM_ARRAY_TASK_ID=$id sh "$SHARD_SCRIPT" > /dev/null 2> "$scratch/err.txt"; then
    echo "slurm recipe: SLURM_ARRAY_TASK_ID='$id' ran a shard" >&2
    exit 1
  fi
  grep -q "SLURM_ARRAY_TASK_ID must be the array index" "$scratch/err.txt"
done
test ! -e "$OUT/shard-.json"

# The study's words reach planelab as written: data/gt[1].txt is not the pattern that matches data/gt1.txt.
mkdir "$scratch/data"
"$PLANELAB" --trials 1 --cameras 6 --planes 4 --save-groundtruth "$scratch/data/gt[1].txt" \
  --save-planes "$scratch/data/planes.txt" > /dev/null
echo "not a trajectory" > "$scratch/data/gt1.txt"
OUT=$scratch/glob STUDY="--trajectory $scratch/data/gt[1].txt --plane-file $scratch/data/planes.txt --trials 2" \
  SLURM_ARRAY_TASK_ID=0 TRIALS_PER_SHARD=2 sh "$SHARD_SCRIPT" > /dev/null
grep -q 'gt\[1\]\.txt' "$scratch/glob/shard-0.json"

echo "slurm recipe: 3 shards merged into the single run's files; no shard without an index; no pattern expanded"
