#!/usr/bin/env bash
# Throughput of dorv -c per benchmark case beside a raw pass (read + memchr newline count) over
# the same corpus: best of BENCH_RUNS runs of each, in MB/s, with the ratio raw/dorv; and dorv's
# time as a multiple of a read-only pass (32 KiB reads, nothing touched: the floor of a sparse
# search). With BENCH_BASELINE, another dorv build runs beside it, alternated run by run, and its
# multiple of the read-only pass is shown too.
#
#   bench/run_bench.sh [CASE-LABEL-SUBSTRING ...]
#   BENCH_MB=200 (corpus size), BENCH_RUNS=5, BENCH_BUILD=build/release
#   BENCH_CORPUS=FILE (instead of a generated corpus), BENCH_BASELINE=DORV-EXECUTABLE
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BENCH_BUILD:-$root/build/release}"
runs="${BENCH_RUNS:-5}"
megabytes="${BENCH_MB:-200}"
data="$root/build/bench-data"
corpus="${BENCH_CORPUS:-$data/corpus-${megabytes}mb.txt}"
baseline="${BENCH_BASELINE:-}"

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
# The literal search at the read limit: one keyword, rare and common, under -i and -w, and as the
# literal suffix of an extended pattern.
add_case "read limit: rare literal" zebrafish_quokka
add_case "read limit: common literal" return
add_case "read limit: -i rare literal" -i timeout
add_case "read limit: -w short word" -w count
add_case "read limit: [A-Z]+_RESUME (-E)" -E '[A-Z]+_RESUME'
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
add_case "regex: common word \\<the\\> (-E)" -E '\<the\>'
add_case "regex: \\<(error|warning|failed)\\> (-E)" -E '\<(error|warning|failed)\>'
add_case "fixed: 1000 words (-f)" -F -f "$words"
add_case "regex: 1000 words (-f)" -f "$words"
add_case "regex: 1000 words -w -i (-f)" -w -i -f "$words"
add_case "regex: back-reference \\(the\\) \\1" '\(the\) \1'
add_case "regex: back-reference, doubled word" '\<\([a-z][a-z]*\) \1\>'
add_case "regex: back-reference, palindromes of six (-E)" -E '(.)(.)(.)\3\2\1'
add_case "regex: back-reference, doubled letters (-E)" -E '([a-z])\1'
add_case "regex: back-reference after a choice, (the|a) \\1 (-E)" -E '(the|a) \1'
add_case "regex: back-reference after a loop, \\b(\\w+)s+\\1\\b (-E)" -E '\b(\w+)s+\1\b'

# --- Many-keyword literal search: keyword sets from 2 to 10 000 keywords. ---
# Word lists of pseudo-random lower-case words of 6 to 10 letters (the same on every run), with a
# few words that the corpus holds, so that some lines match.
make_word_list() {
  local file="$1" count="$2" seed="$3"
  shift 3
  if [[ ! -s "$file" ]]; then
    {
      awk -v n="$count" -v seed="$seed" 'BEGIN { srand(seed); while (c < n) { w = "";
           k = 6 + int(rand() * 5);
           for (i = 0; i < k; i++) w = w substr("abcdefghijklmnopqrstuvwxyz", 1 + int(rand() * 26), 1);
           if (!(w in seen)) { seen[w] = 1; print w; c++ } } }'
      printf '%s\n' "$@"
    } >"$file"
  fi
}
rare_1000="$data/rare-words-1000.txt"
rare_10000="$data/rare-words-10000.txt"
rare_1000_z="$data/rare-words-1000-z.txt"
make_word_list "$rare_1000" 995 1 garden village morning history quickly
make_word_list "$rare_10000" 9980 2 summer family evening winter market country slowly school \
  although people however therefore nearly letter mountain friend package symbol callback payload
[[ -s "$rare_1000_z" ]] || { cat "$rare_1000" && echo z; } >"$rare_1000_z"
add_case "multi: -F four upper-case identifiers" -F -e CONNECTION -e TIMEOUT -e RESPONSE -e SOCKET
add_case "multi: -E five capitalised names" -E 'Village|Mountain|Friend|River|Garden'
add_case "multi: -F -i five capitalised names" -F -i -e Village -e Mountain -e Friend -e River \
  -e Garden
add_case "multi: -F 1000 rare words (-f)" -F -f "$rare_1000"
add_case "multi: -F 10000 rare words (-f)" -F -f "$rare_10000"
add_case "multi: -F 1000 rare words and z (-f)" -F -f "$rare_1000_z"
add_case "multi: -F -w -i 1000 rare words (-f)" -F -w -i -f "$rare_1000"
# Large sets: pseudo-random lower-case words of 4 to 10 letters, so that many lines match.
make_random_words() {
  local file="$1" count="$2" seed="$3"
  [[ -s "$file" ]] ||
    awk -v n="$count" -v seed="$seed" 'BEGIN { srand(seed); while (c < n) { w = "";
         k = 4 + int(rand() * 7);
         for (i = 0; i < k; i++) w = w substr("abcdefghijklmnopqrstuvwxyz", 1 + int(rand() * 26), 1);
         if (!(w in seen)) { seen[w] = 1; print w; c++ } } }' >"$file"
}
random_words="$data/words-20000.txt"
random_words_200000="$data/words-200000.txt"
make_random_words "$random_words" 20000 7
make_random_words "$random_words_200000" 200000 8
add_case "multi: -F 20000 random words (-f)" -F -f "$random_words"
add_case "multi: -F 200000 random words (-f)" -F -f "$random_words_200000"
add_case "multi: -F -w 200000 random words (-f)" -F -w -f "$random_words_200000"
# --- End of the many-keyword rows. ---
# --- Automaton scan rows: many-state patterns and word lists with -w --------------------------
# Word lists: the 20 000 random lower-case words of 4 to 10 letters made above, and the 5 000 most
# frequent word tokens ([A-Za-z0-9_]+, two bytes or more) of the corpus's first 20 MB.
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
# --- Automaton shapes without a literal prefilter: anchored, looping and dense patterns --------
add_case "shape: ^\$ (-E)" -E '^$'
add_case "shape: ^.*\$ (-E)" -E '^.*$'
add_case "shape: e\$ (-E)" -E 'e$'
add_case "shape: ^[0-9]{4}-[0-9]{2} (-E)" -E '^[0-9]{4}-[0-9]{2}'
add_case "shape: a.*b.*c.*d (-E)" -E 'a.*b.*c.*d'
add_case "shape: [0-9]+\.[0-9]+ (-E)" -E '[0-9]+\.[0-9]+'
add_case "shape: [A-Z][a-z]+ [A-Z][a-z]+ (-E)" -E '[A-Z][a-z]+ [A-Z][a-z]+'
add_case "shape: \<[A-Z]+\> (-E)" -E '\<[A-Z]+\>'
add_case "shape: \bthe\b (-E)" -E '\bthe\b'
add_case "shape: .{80,} (-E)" -E '.{80,}'
add_case "shape: -x [a-z ]*[a-z] (-E)" -E -x '[a-z ]*[a-z]'
# --- end of the automaton shape rows ------------------------------------------------------------

now() { date +%s%N; }
# Runs a command, prints its wall time in nanoseconds; its stdout goes to the file named by $1.
time_of() {
  local out="$1" start end
  shift
  start=$(now)
  "$@" >"$out"
  end=$(now)
  echo $((end - start))
}
mbps() { awk -v b="$size" -v ns="$1" 'BEGIN { printf "%8.0f", b / 1e6 / (ns / 1e9) }'; }
times_over() { awk -v d="$1" -v r="$2" 'BEGIN { printf "%6.2f", d / r }'; }
least() { if (($2 == 0 || $1 < $2)); then echo "$1"; else echo "$2"; fi; }

"$raw" "$corpus" >/dev/null # warm the page cache
printf '%s: %s bytes, %s lines, best of %s\n' "$corpus" "$size" "$("$raw" "$corpus")" "$runs"
heading=$(printf '%-44s %10s %9s %9s %7s %7s' "case" "count" "dorv MB/s" "raw MB/s" "ratio" "/read")
[[ -n "$baseline" ]] && heading+=$(printf ' %7s' "base/read")
echo "$heading"
status=0
for index in "${!labels[@]}"; do
  label="${labels[$index]}"
  if (($# > 0)); then
    wanted=0
    for w in "$@"; do [[ "$label" == *"$w"* ]] && wanted=1; done
    ((wanted)) || continue
  fi
  eval "words=(${arguments[$index]})"
  # The passes alternate run by run, so that a noisy moment of the machine hits them alike.
  raw_ns=0 read_ns=0 dorv_ns=0 base_ns=0 rc=0
  for ((run = 0; run < runs; run++)); do
    read_ns=$(least "$(time_of /dev/null "$raw" --read-only "$corpus")" "$read_ns")
    raw_ns=$(least "$(time_of /dev/null "$raw" "$corpus")" "$raw_ns")
    set +e
    t=$(time_of "$data/count.out" "$dorv" -c "${words[@]}" "$corpus")
    ((rc |= $?))
    if [[ -n "$baseline" ]]; then
      b=$(time_of "$data/base.out" "$baseline" -c "${words[@]}" "$corpus")
      base_ns=$(least "$b" "$base_ns")
    fi
    set -e
    dorv_ns=$(least "$t" "$dorv_ns")
  done
  count=$(cat "$data/count.out" 2>/dev/null || echo "?")
  if ((rc != 0)) || [[ -z "$count" ]]; then
    count="error"
    status=1
  fi
  if [[ -n "$baseline" ]] && ! cmp -s "$data/count.out" "$data/base.out"; then
    count="$count!=$(cat "$data/base.out")"
    status=1
  fi
  ratio=$(awk -v r="$raw_ns" -v d="$dorv_ns" 'BEGIN { printf "%6.2f", r / d }')
  row=$(printf '%-44s %10s %9s %9s %7s %7s' "$label" "$count" "$(mbps "$dorv_ns")" \
    "$(mbps "$raw_ns")" "$ratio" "$(times_over "$dorv_ns" "$read_ns")")
  [[ -n "$baseline" ]] && row+=$(printf ' %9s' "$(times_over "$base_ns" "$read_ns")")
  echo "$row"
done

# --- Printing rows: the same searches printing their lines to /dev/null, in milliseconds and as
# a multiple of their -c run (and the baseline's printing run beside them, with BENCH_BASELINE).
print_labels=()
print_arguments=()
add_print_case() {
  print_labels+=("$1")
  shift
  print_arguments+=("$(printf '%q ' "$@")")
}
add_print_case "print: the" the
add_print_case "print: -n -b the" -n -b the
add_print_case "print: -v e" -v e
add_print_case "print: -C ERROR" -C ERROR
heading=$(printf '%-44s %10s %9s %9s %7s' "case" "lines" "print ms" "-c ms" "x -c")
[[ -n "$baseline" ]] && heading+=$(printf ' %9s' "base ms")
echo
echo "$heading"
for index in "${!print_labels[@]}"; do
  label="${print_labels[$index]}"
  if (($# > 0)); then
    wanted=0
    for w in "$@"; do [[ "$label" == *"$w"* ]] && wanted=1; done
    ((wanted)) || continue
  fi
  eval "words=(${print_arguments[$index]})"
  print_ns=0 count_ns=0 base_ns=0
  for ((run = 0; run < runs; run++)); do
    count_ns=$(least "$(time_of "$data/count.out" "$dorv" -c "${words[@]}" "$corpus")" "$count_ns")
    print_ns=$(least "$(time_of /dev/null "$dorv" "${words[@]}" "$corpus")" "$print_ns")
    if [[ -n "$baseline" ]]; then
      base_ns=$(least "$(time_of /dev/null "$baseline" "${words[@]}" "$corpus")" "$base_ns")
    fi
  done
  row=$(printf '%-44s %10s %9.0f %9.0f %7s' "$label" "$(cat "$data/count.out")" \
    "$((print_ns / 1000000))" "$((count_ns / 1000000))" "$(times_over "$print_ns" "$count_ns")")
  [[ -n "$baseline" ]] && row+=$(printf ' %9.0f' "$((base_ns / 1000000))")
  echo "$row"
done
exit "$status"
