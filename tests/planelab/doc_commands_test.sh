#!/bin/sh
# The planelab commands of the documentation pages, run as a reader pastes them: every fenced block after a
# line "<!-- run: planelab -->" runs in a scratch directory that holds the source tree's res/, with
# ./build/planelab standing for the build's planelab, and must exit 0. A fenced block after
# "<!-- output of the block above -->" lists lines the block before it prints: each line but "..." must be
# one of the output's lines, trailing blanks aside. A page named here without a run block fails the test.
#   doc_commands_test.sh PLANELAB SOURCE_DIR PAGE...
set -eu
PLANELAB=$1
SOURCE_DIR=$2
shift 2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/planelab_doc_commands.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
ln -s "$SOURCE_DIR/res" "$scratch/res"
mkdir "$scratch/build"
ln -s "$PLANELAB" "$scratch/build/planelab"

for page in "$@"; do
  rm -f "$scratch"/block-*
  # Writes block-N.sh for each run block and block-N.out for the output block that follows it.
  awk -v dir="$scratch" '
    /^<!-- run: planelab -->$/ { want = "sh"; next }
    /^<!-- output of the block above -->$/ { want = "out"; next }
    /^```/ {
      if (inside) { inside = 0; close(file); next }
      if (want != "") {
        if (want == "sh") n++
        file = sprintf("%s/block-%d.%s", dir, n, want); inside = 1; want = ""; printf "" > file; next
      }
    }
    inside { print > file }
  ' "$page"
  blocks=$(ls "$scratch" | grep -c '^block-.*\.sh$' || true)
  if [ "$blocks" -eq 0 ]; then
    echo "$page: no block marked <!-- run: planelab -->" >&2
    exit 1
  fi
  for block in "$scratch"/block-*.sh; do
    if ! (cd "$scratch" && sh -e "$block" > "$block.stdout" 2> "$block.stderr"); then
      echo "$page: this block failed:" >&2
      cat "$block" "$block.stderr" >&2
      exit 1
    fi
    expected=${block%.sh}.out
    if [ -f "$expected" ]; then
      sed 's/[[:space:]]*$//' "$block.stdout" > "$block.trimmed"
      while IFS= read -r line; do
        line=$(printf '%s' "$line" | sed 's/[[:space:]]*$//')
        [ "$(printf '%s' "$line" | sed 's/^[[:space:]]*//')" = "..." ] && continue
        if ! grep -qxF -- "$line" "$block.trimmed"; then
          echo "$page: the output shown after this block has a line the program does not print:" >&2
          cat "$block" >&2
          echo "shown: $line" >&2
          echo "printed:" >&2
          cat "$block.stdout" >&2
          exit 1
        fi
      done < "$expected"
    fi
  done
  echo "$page: $blocks block(s) ran as shown"
done
