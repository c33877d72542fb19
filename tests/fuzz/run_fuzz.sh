#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, each from a scratch copy of its seed corpus
# (the committed seeds stay as they are), and fails at the first target that finds a crash, a
# timeout or a memory blow-up; the input that did it is kept and its path printed.
# Usage: tests/fuzz/run_fuzz.sh [build dir (build/fuzz)] [seconds per target (25)]
# FUZZ_SEED=N makes every target start from the same random seed (CI uses 1).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build/fuzz}
seconds=${2:-25}
targets=("$build"/tests/fuzz/fuzz_*)
if [[ ! -x ${targets[0]} ]]; then
  echo "fuzz: no targets in $build/tests/fuzz (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

for target in "${targets[@]}"; do
  [[ -x $target && ! -d $target ]] || continue
  name=$(basename "$target")
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  if [[ -d $here/corpus/$name ]]; then cp "$here/corpus/$name"/* "$corpus"/; fi
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/$name-")
  if [[ -n ${FUZZ_SEED:-} ]]; then options+=(-seed="$FUZZ_SEED"); fi
  if [[ -f $here/$name.dict ]]; then options+=(-dict="$here/$name.dict"); fi
  echo "=== fuzz: $name for ${seconds}s"
  if ! "$target" "${options[@]}" "$corpus" >"$scratch/$name.log" 2>&1; then
    tail -n 60 "$scratch/$name.log"
    echo "fuzz: $name failed; the input is in $artifacts (run: $target <input>)" >&2
    exit 1
  fi
  { grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' \
      "$scratch/$name.log" | tr -s ' \n' ' '
    grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$scratch/$name.log" | tail -n 1; } || true
done
