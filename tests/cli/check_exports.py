#!/usr/bin/env python3
"""Checks that the shared library's dynamic symbol table defines exactly one function, dorvmain."""

import subprocess
import sys

# Symbols the static linker may define in any shared object for its own sections; they are not
# functions of ours. Everything else that is defined must be dorvmain.
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def main():
    if len(sys.argv) != 2:
        print("usage: check_exports.py LIBRARY", file=sys.stderr)
        return 2
    library = sys.argv[1]
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    symbols = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            symbols.append((fields[-2], fields[-1]))
    functions = [name for kind, name in symbols if kind in "TtWwi"]
    unexpected = [f"{kind} {name}" for kind, name in symbols
                  if name != "dorvmain" and name not in LINKER_SYMBOLS]
    ok = True
    if functions.count("dorvmain") != 1 or any(kind not in "T" for kind, name in symbols
                                                if name == "dorvmain"):
        print(f"{library}: dorvmain is not exported as one global text symbol")
        ok = False
    if unexpected:
        print(f"{library}: {len(unexpected)} unexpected exported symbol(s):")
        for entry in unexpected[:50]:
            print(f"  {entry}")
        ok = False
    if ok:
        print(f"{library}: exports exactly dorvmain")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
