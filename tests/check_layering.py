#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

The layers, from the top: front, io, matchers, then dfa, literal and zaqregex side by side, then
base. A file may include headers of its own folder and of the layers below it; the engine
(zaqregex) includes nothing else of the project. Run from anywhere: it reads the src/ folder
beside tests/.
"""
import pathlib
import re
import sys

RANK = {"base": 0, "dfa": 1, "literal": 1, "zaqregex": 1, "matchers": 2, "io": 3, "front": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def allowed(source_layer, target_layer):
    if source_layer == target_layer:
        return True
    if source_layer == "zaqregex":
        return False
    return RANK[target_layer] < RANK[source_layer]


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                       pathlib.Path(__file__).resolve().parent.parent / "src")
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == src:
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in RANK:
            faults.append(f"{path}: folder '{layer}' has no place in the layering")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target not in RANK:
                faults.append(f"{path}:{number}: includes from unknown folder '{target}'")
            elif not allowed(layer, target):
                faults.append(f"{path}:{number}: {layer}/ may not include {target}/: {line.strip()}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} upward or sideways include(s)")
        return 1
    print("layering: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
