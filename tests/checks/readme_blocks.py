#!/usr/bin/env python3
"""Runs the shell blocks of the READMEs that are fenced as runnable.

  readme_blocks.py SOURCE_DIR TREE [README...]

A block whose fence reads "```sh runnable" is a promise that its commands
work as shown after the quick start, need no root, no network namespace and
no long run. Each such block runs with bash -e -o pipefail from SOURCE_DIR,
with "build/release" read as TREE (the tree the check runs in; the blocks'
own "cmake --build" lines build there) and TOLVAN_BUILD_DIR set to TREE.
Without README arguments, every README.md of the repository is read (the
build folder left out). Exits 1 naming each block that failed, with its
output; 2 when no runnable block is found at all.
"""
import os
import re
import subprocess
import sys

FENCE_OPEN = re.compile(r"^(\s*)```sh runnable\s*$")
BLOCK_TIMEOUT_S = 90


def readmes(source_dir):
    found = []
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d not in (".git", "build") and not d.startswith("build-"))
        if "README.md" in files:
            found.append(os.path.join(root, "README.md"))
    return sorted(found)


def blocks(path):
    """(first line number, text) of each runnable block of one file."""
    out = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE_OPEN.match(lines[i])
        if not m:
            i += 1
            continue
        indent = len(m.group(1))
        start = i + 1
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        if i == len(lines):
            sys.exit(f"{path}:{start}: runnable block without its closing fence")
        out.append((start + 1, "\n".join(body) + "\n"))
        i += 1
    return out


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: readme_blocks.py SOURCE_DIR TREE [README...]")
    source_dir = os.path.realpath(sys.argv[1])
    tree = os.path.realpath(sys.argv[2])
    files = [os.path.realpath(p) for p in sys.argv[3:]] or readmes(source_dir)
    env = dict(os.environ, TOLVAN_BUILD_DIR=tree)
    total = 0
    failed = []
    for path in files:
        rel = os.path.relpath(path, source_dir)
        for line, text in blocks(path):
            total += 1
            script = re.sub(r"(?<![\w/.-])(?:\./)?build/release(?=[/\s\"']|$)", tree, text)
            try:
                r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=source_dir, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   timeout=BLOCK_TIMEOUT_S)
                status, output = r.returncode, r.stdout
            except subprocess.TimeoutExpired as e:
                output = e.stdout or ""
                if isinstance(output, bytes):
                    output = output.decode(errors="replace")
                status = f"timed out after {BLOCK_TIMEOUT_S} s"
            if status != 0:
                failed.append(f"{rel}:{line}: block failed ({status})\n--- block\n{text}--- output\n{output}")
            else:
                print(f"{rel}:{line}: ok")
    if total == 0:
        print("no runnable block found", file=sys.stderr)
        return 2
    for f in failed:
        print(f, file=sys.stderr)
    print(f"{total - len(failed)} of {total} runnable blocks ran")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
