#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks that the installed programs run and the man
# page, the library and both links are in place.
set -euo pipefail

build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/dorv bin/edorv bin/fdorv share/man/man1/dorv.1; do
  [[ -e "$prefix/$file" ]] || { echo "missing $file" >&2; exit 1; }
done
ls "$prefix"/lib*/libzaqdorv.so* >/dev/null

expect() {
  local want="$1" got
  shift
  got=$(printf 'abc\na.c\naa\n' | "$@")
  [[ "$got" == "$want" ]] || { echo "$*: expected '$want', got '$got'" >&2; exit 1; }
}
expect $'abc\na.c' "$prefix/bin/dorv" 'a.c'
expect 'a.c' "$prefix/bin/fdorv" 'a.c'
expect 'abc' "$prefix/bin/edorv" 'a(b|c)'
echo "installed programs and man page in place"
