#!/usr/bin/env bash
# Throughput of dorv -c per benchmark case beside a raw pass (read + memchr newline count) over
# the same corpus: best of BENCH_RUNS runs of each, in MB/s, with the ratio dorv/raw.
#
#   bench/run_bench.sh [CASE-LABEL-SUBSTRING ...]
#   BENCH_MB=200 (corpus size), BENCH_RUNS=3, BENCH_BUILD=build/release
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BENCH_BUILD:-$root/build/release}"
runs="${BENCH_RUNS:-5}"
megabytes="${BENCH_MB:-200}"
data="$root/build/bench-data"
corpus="$data/corpus-${megabytes}mb.txt"

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" --target dorv raw_pass make_corpus >/dev/null
dorv="$build/dorv"
raw="$build/bench/raw_pass"

mkdir -p "$data"
if [[ ! -s "$corpus" ]]; then
  echo "making a ${megabytes} MB corpus in $corpus ..." >&2
  "$build/bench/make_corpus" "$corpus.tmp" "$megabytes" 1
  mv "$corpus.tmp" "$corpus"
fi
size=$(stat -c %s "$corpus")

# A list of 1000 pseudo-random lower-case words of 5 to 10 letters, the same on every run.
words="$data/words-1000.txt"
if [[ ! -s "$words" ]]; then
  awk 'BEGIN { srand(1); while (n < 1000) { w = ""; k = 5 + int(rand() * 6);
       for (i = 0; i < k; i++) w = w substr("abcdefghijklmnopqrstuvwxyz", 1 + int(rand() * 26), 1);
       if (!(w in seen)) { seen[w] = 1; print w; n++ } } }' >"$words"
fi

labels=()
arguments=()
# add_case LABEL DORV-ARGUMENTS... (the corpus is appended)
add_case() {
  labels+=("$1")
  shift
  arguments+=("$(printf '%q ' "$@")")
}
add_case "fixed: rare literal" -F zebrafish_quokka
add_case "fixed: common literal" -F return
add_case "fixed: -i" -F -i timeout
add_case "fixed: -w" -F -w count
add_case "fixed: eight strings" -F -e alpha -e socket -e kernel -e zebrafish_quokka -e promise \
  -e village -e 0xdead -e STATE_RESUME
add_case "regex: literal (exact must string)" zebrafish_quokka
add_case "regex: [A-Z]+_RESUME (-E)" -E '[A-Z]+_RESUME'
add_case "regex: five-word alternation (-E)" -E 'alpha|socket|kernel|promise|village'
add_case "regex: [a-z]\\{5\\}[0-9] (no literal)" '[a-z]\{5\}[0-9]'
add_case "regex: many states, (a|e)[a-z ]{14}[0-9] (-E)" -E '(a|e)[a-z ]{14}[0-9]'
add_case "regex: many states, e.\\{20\\}X" 'e.\{20\}X'
add_case "regex: -i [a-z]+_resume (-E)" -E -i '[a-z]+_resume'
add_case "regex: -w count[0-9]* (-E)" -E -w 'count[0-9]*'
add_case "regex: -v return" -v return
add_case "regex: -w five words" -w -e alpha -e socket -e kernel -e promise -e village
add_case "fixed: 1000 words (-f)" -F -f "$words"
add_case "regex: 1000 words (-f)" -f "$words"
add_case "regex: 1000 words -w -i (-f)" -w -i -f "$words"
add_case "regex: back-reference \\(the\\) \\1" '\(the\) \1'
add_case "regex: back-reference, doubled word" '\<\([a-z][a-z]*\) \1\>'

# --- Automaton scan rows: many-state patterns and word lists with -w --------------------------
# Word lists made here: 20 000 random lower-case words of 4 to 10 letters, and the 5 000 most
# frequent word tokens ([A-Za-z0-9_]+, two bytes or more) of the corpus's first 20 MB.
random_words="$data/words-20000.txt"
if [[ ! -s "$random_words" ]]; then
  awk 'BEGIN { srand(7); while (n < 20000) { w = ""; k = 4 + int(rand() * 7);
       for (i = 0; i < k; i++) w = w substr("abcdefghijklmnopqrstuvwxyz", 1 + int(rand() * 26), 1);
       if (!(w in seen)) { seen[w] = 1; print w; n++ } } }' >"$random_words"
fi
frequent_words="$data/frequent-5000.txt"
if [[ ! -s "$frequent_words" ]]; then
  head -c 20000000 "$corpus" | tr -cs 'A-Za-z0-9_' '\n' |
    awk 'length($0) >= 2 { c[$0]++ } END { for (w in c) print c[w], w }' |
    sort -k1,1nr -k2 | awk 'NR <= 5000 { print $2 }' >"$frequent_words"
fi
add_case "dfa: -E [a-z]{5}[0-9]" -E '[a-z]{5}[0-9]'
add_case "dfa: \\(a\\|e\\)[a-z ]\\{14\\}[0-9]" '\(a\|e\)[a-z ]\{14\}[0-9]'
add_case "dfa: e.\\{20\\}X" 'e.\{20\}X'
add_case "dfa: doubled word \\<\\(..\\) \\1\\>" '\<\([a-z][a-z]*\) \1\>'
add_case "dfa: -w -f 20000 random words" -w -f "$random_words"
add_case "dfa: -w -f 5000 frequent words" -w -f "$frequent_words"
# --- end of the automaton scan rows ------------------------------------------------------------

now() { date +%s%N; }
# Runs a command N times, prints its best wall time in nanoseconds; stdout of the last run goes
# to the file named by $2.
best_of() {
  local out="$1"
  shift
  local best=0 start end t
  for ((i = 0; i < runs; i++)); do
    start=$(now)
    "$@" >"$out"
    end=$(now)
    t=$((end - start))
    if ((best == 0 || t < best)); then best=$t; fi
  done
  echo "$best"
}
mbps() { awk -v b="$size" -v ns="$1" 'BEGIN { printf "%8.0f", b / 1e6 / (ns / 1e9) }'; }

"$raw" "$corpus" >/dev/null # warm the page cache
printf '%s: %s bytes, %s lines, best of %s\n' "$corpus" "$size" "$("$raw" "$corpus")" "$runs"
printf '%-44s %10s %9s %9s %7s\n' "case" "count" "dorv MB/s" "raw MB/s" "ratio"
status=0
for index in "${!labels[@]}"; do
  label="${labels[$index]}"
  if (($# > 0)); then
    wanted=0
    for w in "$@"; do [[ "$label" == *"$w"* ]] && wanted=1; done
    ((wanted)) || continue
  fi
  eval "words=(${arguments[$index]})"
  raw_ns=$(best_of /dev/null "$raw" "$corpus")
  set +e
  dorv_ns=$(best_of "$data/count.out" "$dorv" -c "${words[@]}" "$corpus")
  rc=$?
  set -e
  count=$(cat "$data/count.out" 2>/dev/null || echo "?")
  if ((rc != 0)) || [[ -z "$count" ]]; then
    count="error"
    status=1
  fi
  ratio=$(awk -v r="$raw_ns" -v d="$dorv_ns" 'BEGIN { printf "%6.2f", r / d }')
  printf '%-44s %10s %9s %9s %7s\n' "$label" "$count" "$(mbps "$dorv_ns")" "$(mbps "$raw_ns")" "$ratio"
done
exit "$status"
