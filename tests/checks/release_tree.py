#!/usr/bin/env python3
"""Checks that a Release tree with the tests builds.

  release_tree.py SOURCE_DIR TREE SOURCE...

Configures a Release tree (-O3, -Werror, tests on) in TREE and compiles the
test programs' precompiled header and the given test sources (paths relative
to SOURCE_DIR). GCC 12 reports false positives at -O3 in libstdc++ code that
test sources inline (cmake/TolvanTesting.cmake guards the test programs
against them); the given sources showed them before that guard. A whole
Release tree with every test costs more than the CI budget holds, so only
these are built. Exits 1 when configuring or any compilation fails.
"""
import json
import os
import subprocess
import sys


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    src, tree, sources = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3:]
    subprocess.run(["cmake", "-S", src, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTOLVAN_WERROR=ON", "-DTOLVAN_BUILD_TESTS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(tree, "compile_commands.json")) as f:
        commands = json.load(f)
    outputs = {}
    for c in commands:
        out = c.get("output")
        if out is None:  # Debian 12's CMake leaves the field out: the object follows -o
            args = c["command"].split()
            out = args[args.index("-o") + 1]
        outputs.setdefault(os.path.normpath(c["file"]), out)
    objects = []
    for s in sources:
        path = os.path.normpath(os.path.join(src, s))
        if path not in outputs:
            print("release_tree: no target compiles %s" % s, file=sys.stderr)
            return 1
        objects.append(outputs[path])
    done = subprocess.run(["ninja", "-C", tree] + objects)
    if done.returncode != 0:
        return 1
    print("release_tree: %d test sources build at -O3 with -Werror" % len(objects))
    return 0


if __name__ == "__main__":
    sys.exit(main())
