#!/usr/bin/env bash
# Inputs too big or too slow for the test suite. Each check must end with the right output, or
# with a clear one-line message and status 2: never a crash, a hang or the out-of-memory killer.
#
#   bench/huge_inputs.sh              all checks but the one past 4 GiB
#   bench/huge_inputs.sh --4gib       also the file past 4 GiB (-c, -n and -b on its last line)
#   HUGE_BUILD=build/release  HUGE_DIR=<scratch directory, default build/huge-data>
#   HUGE_MEMORY_KB=8388608 (the address-space limit of each run; the 4 GiB check uses none)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${HUGE_BUILD:-$root/build/release}"
work="${HUGE_DIR:-$root/build/huge-data}"
memory_kb="${HUGE_MEMORY_KB:-8388608}"
with_4gib=0
[[ "${1:-}" == "--4gib" ]] && with_4gib=1

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" --target dorv >/dev/null
dorv="$build/dorv"
mkdir -p "$work"
trap 'rm -f "$work"/huge-*' EXIT

failures=0
# check NAME EXPECTED TIME-LIMIT-SECONDS DORV-ARGUMENTS...
#   EXPECTED "TEXT": the output must be TEXT, or the run is refused: status 2 with a message.
#   EXPECTED "=TEXT": the output must be TEXT (status 0 or 1); a refusal fails.
#   EXPECTED "2:": the run must be refused with status 2 and a message.
check() {
  local name="$1" expected="$2" limit="$3"
  shift 3
  local out="$work/huge-out" err="$work/huge-err" rc start end
  start=$(date +%s)
  set +e
  (
    ulimit -v "$memory_kb"
    exec timeout "$limit" "$dorv" "$@" >"$out" 2>"$err"
  )
  rc=$?
  set -e
  end=$(date +%s)
  local got message verdict="FAIL"
  got=$(head -c 200 "$out")
  message=$(head -c 300 "$err")
  if ((rc == 124)); then
    message="timed out after ${limit}s"
  elif ((rc > 2)); then
    message="status $rc (crash or signal) ${message}"
  elif ((rc == 2)); then
    if [[ "$expected" == =* ]]; then
      message="refused, but the output '${expected#=}' was required: $message"
    elif [[ "$message" == dorv:* && $(wc -l <"$err") -eq 1 ]]; then
      verdict="ok (refused)"
    else
      message="status 2 without one clear message: $message"
    fi
  elif [[ "$expected" == "2:" ]]; then
    message="expected a refusal with status 2, got status $rc"
  elif [[ "$got" == "${expected#=}" ]]; then
    verdict="ok"
  else
    message="expected output '${expected#=}', got '$got'"
  fi
  [[ "$verdict" == FAIL ]] && failures=$((failures + 1))
  printf '%-14s %-52s %4ss  status %s  %s\n' "$verdict" "$name" "$((end - start))" "$rc" \
    "$(printf '%s' "$message" | head -n 1)"
}

echo "scratch directory $work; memory limit ${memory_kb} KB per run"

# A line of 200 MiB, then two short lines.
python3 - "$work/huge-line" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    chunk = b"a" * (1 << 20)
    for _ in range(200):
        f.write(chunk)
    f.write(b"needle\nnext\n")
PY
check "a 200 MiB line: -c" "=1" 300 -c needle "$work/huge-line"
check "a 200 MiB line: -n -b on the line after it" "=2:209715207:next" 300 -n -b next "$work/huge-line"
check "a 200 MiB line: regex over it" "=1" 300 -c 'a*needle$' "$work/huge-line"
check "a 200 MiB line: -B 5 -A 5 prints it" "=$(printf 'a%.0s' {1..200})" 300 -B 5 -A 5 needle "$work/huge-line"
# A sparse file of 20 GiB is one line of NUL bytes: it is read, never mapped or sized up front,
# and the line that cannot be held ends the run with "memory exhausted".
truncate -s 20G "$work/huge-sparse"
check "a 20 GiB sparse file (one line of NUL bytes): -c" "0" 300 -c x "$work/huge-sparse"

# Deeply nested groups, basic and extended.
printf 'a\nb\n' >"$work/huge-ab"
python3 -c 'import sys; sys.stdout.write("\\(" * 100000 + "a" + "\\)" * 100000 + "\n")' >"$work/huge-nested-basic"
python3 -c 'import sys; sys.stdout.write("(" * 100000 + "a" + ")" * 100000 + "\n")' >"$work/huge-nested-extended"
check "100000 nested groups (basic)" "a" 120 -f "$work/huge-nested-basic" "$work/huge-ab"
check "100000 nested groups (extended)" "a" 120 -E -f "$work/huge-nested-extended" "$work/huge-ab"

# Counted repetition whose expansion is about 10^9 positions.
printf 'aaaa\n' >"$work/huge-a"
check 'a\{32767\}\{32767\}' "2:" 120 'a\{32767\}\{32767\}' "$work/huge-a"
check '-E (a{32767}){32767}' "2:" 120 -E '(a{32767}){32767}' "$work/huge-a"

# A 10 MiB pattern (through -f: an argument cannot be that long), and a line holding it.
python3 - "$work/huge-pattern" "$work/huge-pattern-input" <<'PY'
import sys
words = [b"alpha", b"beta", b"gamma", b"delta", b"omega"]
text = bytearray()
i = 0
while len(text) < 10 * (1 << 20):
    text += words[i % 5] + b"_" + str(i).encode() + b" "
    i += 1
open(sys.argv[1], "wb").write(bytes(text) + b"\n")
open(sys.argv[2], "wb").write(b"no\n" + bytes(text) + b"\nno\n")
PY
check "a 10 MiB pattern, fixed string" "=1" 300 -c -F -f "$work/huge-pattern" "$work/huge-pattern-input"
check "a 10 MiB pattern, basic regex" "1" 300 -c -f "$work/huge-pattern" "$work/huge-pattern-input"

# -f with 10000 lines of words, against a 10 MB input with three lines that hold one of them.
python3 - "$work/huge-words" "$work/huge-words-input" <<'PY'
import sys
open(sys.argv[1], "w").write("".join("word%05dx\n" % i for i in range(10000)))
with open(sys.argv[2], "w") as f:
    filler = "".join("filler line %d with wordy words and word1234 but no hit\n" % i
                     for i in range(1000))
    for k in range(180):
        f.write(filler)
        if k in (3, 90, 179):
            f.write("here is word%05dx in a line\n" % (k * 37))
PY
check "-f with 10000 words, basic regex" "=3" 300 -c -f "$work/huge-words" "$work/huge-words-input"
check "-f with 10000 words, extended regex" "=3" 300 -c -E -f "$work/huge-words" "$work/huge-words-input"
check "-f with 10000 words, fixed strings" "=3" 300 -c -F -f "$work/huge-words" "$work/huge-words-input"
check "-f with 10000 words, basic regex, -w -i" "=3" 300 -c -w -i -f "$work/huge-words" "$work/huge-words-input"

# Trie preparation must grow linearly: one -F -i keyword of a single repeated byte, whose trie is a
# chain with a failure chain as long as each node is deep, at 250 000 and at 1 000 000 bytes. Four
# times the work may take at most about eight times as long (the smaller time counts as 20 ms at
# least, so that timer noise cannot fail it).
python3 -c 'print("a" * 250000)' >"$work/huge-chain-small"
python3 -c 'print("a" * 1000000)' >"$work/huge-chain-large"
printf 'aaa\n' >"$work/huge-chain-input"
check_scaling() {
  local name="$1" small="$2" large="$3"
  shift 3
  local start middle end small_ms large_ms verdict="ok"
  start=$(date +%s%N)
  "$dorv" "$@" -f "$small" "$work/huge-chain-input" >/dev/null || true
  middle=$(date +%s%N)
  "$dorv" "$@" -f "$large" "$work/huge-chain-input" >/dev/null || true
  end=$(date +%s%N)
  small_ms=$(((middle - start) / 1000000))
  large_ms=$(((end - middle) / 1000000))
  if ((large_ms > 8 * (small_ms > 20 ? small_ms : 20))); then
    verdict="FAIL"
    failures=$((failures + 1))
  fi
  printf '%-14s %-52s %sms then %sms for 4x the work\n' "$verdict" "$name" "$small_ms" "$large_ms"
}
check_scaling "trie preparation, -F -i a{250000} and a{1000000}" "$work/huge-chain-small" \
  "$work/huge-chain-large" -c -F -i

# An automaton whose states run away: a[ab]\{30\}c has a state for every set of the last 31
# bytes that were a. 50 MB of random a/b lines, every 1000th holding one planted match.
python3 - "$work/huge-runaway" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], "w") as f:
    for i in range(500000):
        line = "".join(random.choice("ab") for _ in range(99))
        if i % 1000 == 0:
            line = line[:40] + "a" + "".join(random.choice("ab") for _ in range(30)) + "c" + line[72:]
        f.write(line + "\n")
PY
check 'runaway states: a[ab]\{30\}c' "=500" 120 -c 'a[ab]\{30\}c' "$work/huge-runaway"
check 'runaway states: -E (a|b)a[ab]{30}c' "=500" 120 -c -E '(a|b)a[ab]{30}c' "$work/huge-runaway"

# Back-references whose matching can take exponentially many paths on one line of 40 'a's.
python3 -c 'print("a" * 40 + "bc")' >"$work/huge-as"
check 'backtracking: \(a*\)*b\1' "=1" 60 -c '\(a*\)*b\1' "$work/huge-as"
check 'backtracking: \(\(a*\)*\)*c\1' "=1" 60 -c '\(\(a*\)*\)*c\1' "$work/huge-as"
check 'backtracking: \(a\|aa\)*\(b\)\2' "=0" 60 -c '\(a\|aa\)*\(b\)\2' "$work/huge-as"
check 'backtracking: -E ((a*)*)*c\1 -w' "=0" 60 -c -E -w '((a*)*)*c\1' "$work/huge-as"
# Stacked loops on the engine's path under -w -x, which retries from every start of a line of
# 2000 'a's that holds no match: the loops are compiled as one, so this takes as long as .*x.
python3 -c 'print("a" * 2000 + "xa")' >"$work/huge-stacked"
check 'backtracking: -E -w -x ()\1(.***x)' "=0" 60 -c -E -w -x '()\1(.***x)' "$work/huge-stacked"

# ---- Input through pipes, and before-context that is never printed --------------------------
# A long line arriving through a pipe in small pieces, and a huge -B under -c, must cost in
# proportion to the input. scales NAME SMALL LARGE DORV-ARGUMENTS... feeds each file through cat
# (LARGE holds 4x the bytes of SMALL), takes the best of three runs, and fails when the large run
# takes more than 8x the small one (the small time counted as at least 0.02 s, below which the
# machine's noise rules).
best_of_three() {
  local best="" start end took
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    cat "$1" | "${@:2}" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
    if [[ -z "$best" ]] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then
      best=$took
    fi
  done
  echo "$best"
}
scales() {
  local name="$1" small="$2" large="$3"
  shift 3
  local t_small t_large verdict="ok"
  t_small=$(best_of_three "$small" "$dorv" "$@")
  t_large=$(best_of_three "$large" "$dorv" "$@")
  if awk -v s="$t_small" -v l="$t_large" 'BEGIN { if (s < 0.02) s = 0.02; exit !(l > 8 * s) }'; then
    verdict="FAIL"
    failures=$((failures + 1))
  fi
  printf '%-14s %-52s %ss -> %ss for 4x the work\n' "$verdict" "$name" "$t_small" "$t_large"
}

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
for name, size in (("huge-pipe-line-small", 12_500_000), ("huge-pipe-line-large", 50_000_000)):
    with open(f"{work}/{name}", "wb") as f:
        f.write(b"a" * size + b"x\n")
line = b"some words of a line of text that goes on for a while, number %07d\n"
for name, count in (("huge-context-small", 240_000), ("huge-context-large", 960_000)):
    with open(f"{work}/{name}", "wb") as f:
        f.write(b"".join(line % i for i in range(count)))
PY
scales "a long line through a pipe: -c" "$work/huge-pipe-line-small" "$work/huge-pipe-line-large" -c x
scales "a long line through a pipe: -n -b" "$work/huge-pipe-line-small" "$work/huge-pipe-line-large" -n -b x
scales "-c -B 2000000000 through a pipe" "$work/huge-context-small" "$work/huge-context-large" -c -B 2000000000 zzz
# Printed context: a huge -B with no selected line keeps every line while the pipe brings it in
# small reads (once moved at every read); every line printed as after-context or with -v.
scales "-B 2000000000 through a pipe, nothing selected" "$work/huge-context-small" "$work/huge-context-large" -B 2000000000 zzz
scales "-n -A 2000000000 through a pipe, all printed" "$work/huge-context-small" "$work/huge-context-large" -n -A 2000000000 number
scales "-v -n -B 5 -A 5 through a pipe, all printed" "$work/huge-context-small" "$work/huge-context-large" -v -n -B 5 -A 5 zzz
# Unprinted before-context keeps nothing, so a plain count is due even in little memory.
memory_kb=307200 check "-c -B 2000000000 in 300 MB of address space" "=0" 120 -c -B 2000000000 zzz "$work/huge-context-large"
memory_kb=307200 check "-l -B 2000000000 in 300 MB of address space" "=" 120 -l -B 2000000000 zzz "$work/huge-context-large"
# ---- end of the block on pipes and unprinted context -------------------------------------------
# Guarded loops around a group before a back-reference: the states the engine remembers must not
# multiply with how far each loop has come. (a+)+++?+++\1b explores about n^2 states on a line
# of n a's, so twice the line is 4x the work; ()\1((.*)*\r\r) explores states in proportion to
# the line, so 4x the line is 4x the work (both took exponential time once).
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
for name, line in (("huge-stacked-small", b"b" + b"a" * 600 + b"c\n"),
                   ("huge-stacked-large", b"b" + b"a" * 1200 + b"c\n"),
                   ("huge-starred-small", b"rr" + b"a" * 250_000 + b"\n"),
                   ("huge-starred-large", b"rr" + b"a" * 1_000_000 + b"\n")):
    open(f"{work}/{name}", "wb").write(line)
PY
scales 'backtracking: -E (a+)+++?+++\1b, 600 and 1200 a'"'"'s' "$work/huge-stacked-small" \
  "$work/huge-stacked-large" -c -E '(a+)+++?+++\1b'
scales 'backtracking: -E ()\1((.*)*\r\r), 250 KB and 1 MB' "$work/huge-starred-small" \
  "$work/huge-starred-large" -c -E '()\1((.*)*\r\r)'
# ---- Compile time of long patterns: 4x the work may take at most about 8x the time ----
# compile_scaling NAME SMALL-PATTERN LARGE-PATTERN DORV-OPTIONS...
#   Each pattern is read with -f from a file and searched for in a one-line input, so compiling
#   is all the work; the large pattern makes 4x the work of the small one. Best of three runs of
#   each; a time under 20 ms counts as 20 ms, which is start-up.
compile_ms() {
  local best=0 start end ms rc
  for _ in 1 2 3; do
    start=$(date +%s%N)
    set +e
    (
      ulimit -v "$memory_kb"
      exec timeout 120 "$dorv" "$@" >/dev/null 2>"$work/huge-err"
    )
    rc=$?
    set -e
    end=$(date +%s%N)
    ((rc <= 1)) || { echo "status $rc: $(head -c 200 "$work/huge-err")"; return 1; }
    ms=$(((end - start) / 1000000))
    ((ms < 20)) && ms=20
    ((best == 0 || ms < best)) && best=$ms
  done
  echo "$best"
}
compile_scaling() {
  local name="$1" small="$2" large="$3"
  shift 3
  printf '%s\n' "$small" >"$work/huge-scaling-small"
  printf '%s\n' "$large" >"$work/huge-scaling-large"
  compile_scaling_files "$name" "$work/huge-scaling-small" "$work/huge-scaling-large" "$@"
}
# compile_scaling_files NAME SMALL-FILE LARGE-FILE DORV-OPTIONS...: the same with the patterns in
# files, for patterns too long for a shell word.
compile_scaling_files() {
  local name="$1" small="$2" large="$3"
  shift 3
  printf 'x\n' >"$work/huge-scaling-input"
  local t1 t4 verdict="FAIL"
  t1=$(compile_ms "$@" -f "$small" "$work/huge-scaling-input") || t1="($t1)"
  t4=$(compile_ms "$@" -f "$large" "$work/huge-scaling-input") || t4="($t4)"
  if [[ "$t1" =~ ^[0-9]+$ && "$t4" =~ ^[0-9]+$ ]] && ((t4 <= 8 * t1)); then verdict="ok"; fi
  [[ "$verdict" == FAIL ]] && failures=$((failures + 1))
  printf '%-14s %-52s %s ms, 4x the work %s ms\n' "$verdict" "$name" "$t1" "$t4"
}
# The must-string pass on long repetitive patterns: the work is bounded by its budget, which a
# quadratic substring search once charged as linear (20000 a's took 90 s).
compile_scaling "must strings: 20000 a's, 80000 a's" "$(printf 'a%.0s' {1..20000})" \
  "$(printf 'a%.0s' {1..80000})"
compile_scaling 'must strings: a\{8000\}, a\{32000\}' 'a\{8000\}' 'a\{32000\}'
compile_scaling 'must strings: \(ab\)\{4000\}, \{16000\}' '\(ab\)\{4000\}' '\(ab\)\{16000\}'
compile_scaling "must strings: -E a...|a...|b, runs of 20000, 80000" \
  "$(printf 'a%.0s' {1..20000})|$(printf 'a%.0s' {1..20000})|b" \
  "$(printf 'a%.0s' {1..80000})|$(printf 'a%.0s' {1..80000})|b" -E
# Optional anchors: the follow sets of (\b?x?){n}y hold n^2 positions in all; {4000} makes 4x
# those of {2000}. Closing every follow set over its anchors took 1.7 s for {400}, 47 s for {1000}.
compile_scaling '-E (\b?x?){2000}y, {4000}' '(\b?x?){2000}y' '(\b?x?){4000}y' -E
# Back-references after nullable groups: a run of n nullable \9 once linked every one to all
# the later ones, n^2/2 followers in all (30000 took 8.8 s and 3.9 GB).
compile_scaling '\(a\|b\) nine times, \9 7500 times, 30000 times' \
  "$(printf '\\(a\\|b\\)%.0s' {1..9})$(printf '\\9%.0s' {1..7500})" \
  "$(printf '\\(a\\|b\\)%.0s' {1..9})$(printf '\\9%.0s' {1..30000})"
# Long literals and counted repetitions: the automaton's storage per position is a few words,
# and its build and the must-string pass take time in proportion to the positions.
compile_scaling 'a\{4000000\}, a\{16000000\}' 'a\{4000000\}' 'a\{16000000\}'
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
random.seed(3)
letters = "abcdefghijklmnopqrstuvwxyz"
for name, size in (("huge-literal-small", 1 << 20), ("huge-literal-large", 4 << 20)):
    with open(f"{work}/{name}", "w") as f:
        f.write("".join(random.choice(letters) for _ in range(size)) + "\n")
for name, count in (("huge-wordlist-small", 2500), ("huge-wordlist-large", 10000)):
    with open(f"{work}/{name}", "w") as f:
        for _ in range(count):
            f.write("".join(random.choice(letters) for _ in range(random.randint(4, 10))) + "\n")
PY
compile_scaling_files "a 1 MiB literal, a 4 MiB literal" "$work/huge-literal-small" \
  "$work/huge-literal-large"
compile_scaling_files "-f with 2500 random words, 10000" "$work/huge-wordlist-small" \
  "$work/huge-wordlist-large"
# peak_memory NAME LIMIT-KB DORV-ARGUMENTS...: the run's peak resident memory must stay within the
# limit (skipped without /usr/bin/time). Compiling is the work here: the figures show what the
# automaton and the engine keep per position of a long pattern.
peak_memory() {
  local name="$1" limit="$2"
  shift 2
  if [[ ! -x /usr/bin/time ]]; then
    printf '%-14s %-52s no /usr/bin/time\n' "skipped" "$name"
    return
  fi
  local kb verdict="ok"
  kb=$({ /usr/bin/time -f '%M' "$dorv" "$@" 2>&1 >/dev/null || true; } | tail -n 1)
  if ! [[ "$kb" =~ ^[0-9]+$ ]] || ((kb > limit)); then
    verdict="FAIL"
    failures=$((failures + 1))
  fi
  printf '%-14s %-52s %s KB at the peak (limit %s KB)\n' "$verdict" "$name" "$kb" "$limit"
}
# The limits: 300 MB for sixteen million positions, and 40 bytes per byte of a 4 MiB literal.
peak_memory 'memory: a\{16000000\}' 307200 -c 'a\{16000000\}' "$work/huge-scaling-input"
memory_kb=524288 check 'a\{16000000\} in 512 MiB of address space' "=0" 120 -c 'a\{16000000\}' \
  "$work/huge-scaling-input"
peak_memory "memory: a 4 MiB literal" 163840 -c -f "$work/huge-literal-large" \
  "$work/huge-scaling-input"
# ---- end of the compile-time block ----

if ((with_4gib)); then
  # 483183821 lines of 10 bytes (4831838210 bytes, past 4 GiB), then one more line.
  echo "writing a file past 4 GiB ..."
  { yes abcdefghi || true; } | head -n 483183821 >"$work/huge-4gib"
  printf 'last line\n' >>"$work/huge-4gib"
  memory_kb=unlimited
  check "past 4 GiB: -c" "=483183821" 1800 -c -F abc "$work/huge-4gib"
  check "past 4 GiB: -n -b on the last line" "=483183822:4831838210:last line" 1800 -n -b last "$work/huge-4gib"
  check "past 4 GiB: -c -v" "=1" 1800 -c -v abc "$work/huge-4gib"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
