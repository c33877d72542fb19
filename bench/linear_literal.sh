#!/usr/bin/env bash
# Worst cases of the literal searches whose cost once grew faster than the input: each runs at two
# sizes, the second doing four times the work of the first, and fails when it takes more than
# about eight times as long (best of three runs each) or when the two outputs are not as expected.
#
#   bench/linear_literal.sh      LINEAR_BUILD=build/release  LINEAR_DIR=<default build/linear-data>
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${LINEAR_BUILD:-$root/build/release}"
work="${LINEAR_DIR:-$root/build/linear-data}"
if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" --target dorv >/dev/null
dorv="$build/dorv"
mkdir -p "$work"
trap 'rm -f "$work"/linear-*' EXIT

now() { date +%s%N; }
# best_ns EXPECTED-OUTPUT DORV-ARGUMENTS...: the best of three wall times in nanoseconds; prints
# "wrong" instead when the output differs.
best_ns() {
  local expected="$1" best=0 start t got
  shift
  for _ in 1 2 3; do
    start=$(now)
    got=$("$dorv" "$@" || true)
    t=$(($(now) - start))
    if [[ "$got" != "$expected" ]]; then
      echo "wrong: '$got' instead of '$expected'"
      return
    fi
    if ((best == 0 || t < best)); then best=$t; fi
  done
  echo "$best"
}

failures=0
# scaling NAME SMALL-EXPECTED SMALL-INPUT LARGE-EXPECTED LARGE-INPUT DORV-ARGUMENTS...
scaling() {
  local name="$1" small_expected="$2" small="$3" large_expected="$4" large="$5"
  shift 5
  local small_ns large_ns verdict="ok"
  small_ns=$(best_ns "$small_expected" "$@" "$small")
  large_ns=$(best_ns "$large_expected" "$@" "$large")
  if [[ "$small_ns" == wrong* || "$large_ns" == wrong* ]]; then
    verdict="FAIL ($small_ns $large_ns)"
  elif ((large_ns > 8 * small_ns + 20000000)); then
    verdict="FAIL (grows faster than the input)"
  fi
  [[ "$verdict" == ok ]] || failures=$((failures + 1))
  awk -v n="$name" -v s="${small_ns%% *}" -v l="${large_ns%% *}" -v v="$verdict" \
    'BEGIN { printf "%-58s %8.3fs %8.3fs  %s\n", n, s / 1e9, l / 1e9, v }'
}

# Keywords a, aa, ... up to 200 a's over lines of 300 a's: every occurrence is rejected under -x
# and -w, and a search resumed one byte later costs lines times the longest keyword squared.
python3 - "$work" <<'PY'
import sys
d = sys.argv[1]
open(d + "/linear-keywords", "w").write("".join("a" * i + "\n" for i in range(1, 201)))
for name, lines in (("x1", 2000), ("x4", 8000), ("w1", 2000), ("w4", 8000)):
    open(d + "/linear-lines-" + name, "w").write(("a" * 300 + "\n") * lines)
# b and 1000 a's, over 2 MB and 8 MB of a's: every end is a candidate that matches 1000 bytes
# back before it fails.
for name, size in (("1", 2 << 20), ("4", 8 << 20)):
    open(d + "/linear-as-" + name, "w").write("a" * size + "\n")
open(d + "/linear-b1000", "w").write("b" + "a" * 1000 + "\n")
PY
echo "case                                                        smaller     4x larger"
scaling "fixed strings -x: a .. 200 a's over lines of 300 a's" 0 "$work/linear-lines-x1" 0 \
  "$work/linear-lines-x4" -c -F -x -f "$work/linear-keywords"
scaling "fixed strings -w: a .. 200 a's over lines of 300 a's" 0 "$work/linear-lines-w1" 0 \
  "$work/linear-lines-w4" -c -F -w -f "$work/linear-keywords"
scaling "one keyword, b and 1000 a's, over MBs of a's (fixed)" 0 "$work/linear-as-1" 0 \
  "$work/linear-as-4" -c -F -f "$work/linear-b1000"
scaling "one keyword, b and 1000 a's, over MBs of a's (basic)" 0 "$work/linear-as-1" 0 \
  "$work/linear-as-4" -c -f "$work/linear-b1000"

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
