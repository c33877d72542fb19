#!/usr/bin/env python3
"""Checks that the shared library's dynamic symbol table defines exactly one symbol, the function
dorvmain: everything else is hidden, including the C++ runtime's inline and template code."""

import subprocess
import sys


def main():
    if len(sys.argv) != 2:
        print("usage: check_exports.py LIBRARY", file=sys.stderr)
        return 2
    library = sys.argv[1]
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    symbols = [tuple(line.split()[-2:]) for line in listing.splitlines() if line.split()]
    if symbols == [("T", "dorvmain")]:
        print(f"{library}: exports exactly dorvmain")
        return 0
    print(f"{library}: expected exactly one defined dynamic symbol, 'T dorvmain'; found "
          f"{len(symbols)}:")
    for kind, name in symbols[:50]:
        print(f"  {kind} {name}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
