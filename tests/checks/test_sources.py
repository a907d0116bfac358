#!/usr/bin/env python3
"""Checks that every test source of the repository is built by some target.

  test_sources.py SOURCE_DIR TREE

A test source is a C or C++ file (.c, .cc, .cpp) anywhere below a folder
named "tests" (the build folders and .git left out). Each must be compiled in
TREE, as its compile_commands.json records: a test whose file no target
lists would otherwise never run while configure and build succeed. Exits 1
naming every source that no target compiles.
"""
import json
import os
import sys

SUFFIXES = (".c", ".cc", ".cpp")


def test_sources(source_dir):
    found = []
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d != ".git" and not (root == source_dir and d.startswith("build")))
        rel = os.path.relpath(root, source_dir)
        if "tests" not in rel.split(os.sep):
            continue
        found.extend(os.path.join(root, f) for f in sorted(files) if f.endswith(SUFFIXES))
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: test_sources.py SOURCE_DIR TREE")
    source_dir, tree = (os.path.realpath(a) for a in sys.argv[1:])
    db = os.path.join(tree, "compile_commands.json")
    try:
        with open(db, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"test_sources.py: cannot read {db}: {e}")
    compiled = {os.path.realpath(os.path.join(e.get("directory", tree), e["file"])) for e in entries}
    sources = test_sources(source_dir)
    missing = [s for s in sources if os.path.realpath(s) not in compiled]
    for s in missing:
        print(f"{os.path.relpath(s, source_dir)}: built by no target", file=sys.stderr)
    print(f"{len(sources) - len(missing)} of {len(sources)} test sources are built")
    return 1 if missing or not sources else 0


if __name__ == "__main__":
    sys.exit(main())
