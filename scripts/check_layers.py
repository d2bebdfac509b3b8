#!/usr/bin/env python3
"""Fails when an include points up the layers written in cmake/layers.txt.

Usage: check_layers.py [ROOT [LAYERS]] (LAYERS defaults to ROOT/cmake/layers.txt). Reads every .h and .cpp below each library's src, tests and bench
folders, resolves each quoted include the way the build does (beside the file first, then each
library's src folder) and prints one line per include that reaches a library or a folder on the
same or a later line. Exits 1 when there is any, 2 when the layers file is off.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
PARTS = ("src", "tests", "bench")


def read_layers(path):
    sections, current = {}, None
    if not os.path.isfile(path):
        sys.exit(f"{path}: no layers file")
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            if current is None:
                sys.exit(f"{path}:{n}: names before the first [section]")
            level = len(set(current.values()))
            for name in line.split():
                if name in current:
                    sys.exit(f"{path}:{n}: {name} stands twice")
                current[name] = level
    if "libraries" not in sections:
        sys.exit(f"{path}: no [libraries] section")
    return sections.pop("libraries"), sections


def sources(root, lib):
    for part in PARTS:
        top = os.path.join(root, lib, part)
        for folder, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    yield part, os.path.join(folder, name)


def owner(root, libs, file_path, target):
    """The (library, part, path below the part) of the file an include names, or None."""
    beside = os.path.normpath(os.path.join(os.path.dirname(file_path), target))
    candidates = [beside] + [os.path.join(root, lib, "src", target) for lib in libs]
    for c in candidates:
        if os.path.isfile(c):
            rel = os.path.relpath(c, root).split(os.sep)
            if len(rel) >= 3 and rel[0] in libs and rel[1] in PARTS:
                return rel[0], rel[1], rel[2:]
            return None
    return None


def check(root, layers):
    libs, folder_orders = read_layers(layers)
    faults = []
    for lib in libs:
        if not os.path.isdir(os.path.join(root, lib)):
            faults.append(f"cmake/layers.txt: no library folder {lib}")
    for key, order in folder_orders.items():
        lib, _, part = key.partition("/")
        top = os.path.join(root, lib, part)
        if lib not in libs or not os.path.isdir(top):
            sys.exit(f"cmake/layers.txt: [{key}] names no library's folder")
        for name in sorted(os.listdir(top)):
            if os.path.isdir(os.path.join(top, name)) and name not in order:
                faults.append(f"{key}/{name}: a folder missing from cmake/layers.txt")
    for lib in libs:
        for part, path in sources(root, lib):
            here = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    found = owner(root, libs, path, m.group(1))
                    if not found:
                        continue  # a system or generated header
                    to_lib, to_part, to_path = found
                    where = f"{here}:{n}: {m.group(1)}"
                    if to_lib != lib:
                        fixture = part != "src" and to_lib == "testing"
                        if to_part != "src" or (libs[to_lib] >= libs[lib] and not fixture):
                            faults.append(f"{where} reaches up from {lib} to {to_lib}")
                        continue
                    if part != "src":
                        continue  # tests and benchmarks see all of their library
                    if to_part != "src":
                        faults.append(f"{where} reaches from {lib}/src into {lib}/{to_part}")
                        continue
                    order = folder_orders.get(f"{lib}/src")
                    here_parts = os.path.relpath(path, os.path.join(root, lib, "src")).split(os.sep)
                    if not order or len(here_parts) < 2 or len(to_path) < 2:
                        continue  # files at the top of src stand outside the folder order
                    a, b = here_parts[0], to_path[0]
                    if a != b and a in order and b in order and order[b] >= order[a]:
                        side = "beside" if order[b] == order[a] else "above"
                        faults.append(f"{where} reaches from {lib}/src/{a} to {b}, {side} it")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    layers = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(root, "cmake", "layers.txt")
    faults = check(root, layers)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against cmake/layers.txt")
        return 1
    print("every include points down the layers of cmake/layers.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
