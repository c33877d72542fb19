#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks that the installed programs run, that every
# program name has its man page, and that install_manifest.txt lists exactly what was installed,
# so that removing the listed files leaves nothing behind.
set -euo pipefail

build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
manifest="$build/install_manifest.txt"

fail() {
  echo "$*" >&2
  exit 1
}

for name in dorv edorv fdorv; do
  [[ -x "$prefix/bin/$name" ]] || fail "missing bin/$name"
  page="$prefix/share/man/man1/$name.1"
  [[ -f "$page" ]] || fail "missing share/man/man1/$name.1"
  # A page that only sources another (".so man1/dorv.1") names it relative to the man tree.
  if source_line=$(grep -m 1 '^\.so ' "$page"); then
    [[ -f "$prefix/share/man/${source_line#.so }" ]] || fail "$name.1 sources a missing page: $source_line"
  fi
done
[[ -L "$prefix/bin/edorv" && -L "$prefix/bin/fdorv" ]] || fail "edorv and fdorv are not links"
ls "$prefix"/lib*/libzaqdorv.so* >/dev/null

expect() {
  local want="$1" got
  shift
  got=$(printf 'abc\na.c\naa\n' | "$@")
  [[ "$got" == "$want" ]] || fail "$*: expected '$want', got '$got'"
}
expect $'abc\na.c' "$prefix/bin/dorv" 'a.c'
expect 'a.c' "$prefix/bin/fdorv" 'a.c'
expect 'abc' "$prefix/bin/edorv" 'a(b|c)'

installed=$(cd "$prefix" && find . ! -type d | sed "s|^\.|$prefix|" | sort)
listed=$(sort "$manifest")
[[ "$installed" == "$listed" ]] ||
  fail "install_manifest.txt differs from the installed files:"$'\n'"$(diff <(echo "$listed") <(echo "$installed"))"
xargs rm -- <"$manifest"
[[ -z $(find "$prefix" ! -type d) ]] || fail "files left after removing the manifest's files"
echo "installed programs, man pages and manifest in place"
