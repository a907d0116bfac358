#!/usr/bin/env python3
"""Checks that README.md lists exactly the methods the addon exports.

  addon_methods.py README NODE ADDON

The methods are the names that open the list items of the README's section
on the addon ("- `name(...)`", several per item when separated by commas);
the addon's are the keys of the loaded module's exports. Exits 1 naming
every method on one side only.
"""
import os
import re
import subprocess
import sys

SECTION = "## The addon `tolvanPlayerCore`"


def documented(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start = text.find(SECTION)
    if start < 0:
        sys.exit(f"addon_methods.py: no section \"{SECTION}\" in {readme}")
    end = text.find("\n## ", start + len(SECTION))
    names = set()
    for line in text[start:end if end > 0 else len(text)].split("\n"):
        m = re.match(r"^- ((?:`\w+\([^`]*\)`(?:, )?)+):", line)
        if m:
            names.update(re.findall(r"`(\w+)\(", m.group(1)))
    return names


def exported(node, addon):
    script = "console.log(Object.keys(require(process.argv[1])).join('\\n'))"
    out = subprocess.run([node, "-e", script, addon], stdout=subprocess.PIPE, text=True, check=True).stdout
    return {n for n in out.split() if n}


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: addon_methods.py README NODE ADDON")
    readme, node, addon = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])
    doc, real = documented(readme), exported(node, addon)
    for n in sorted(real - doc):
        print(f"{n}: exported by the addon, not listed in {readme}", file=sys.stderr)
    for n in sorted(doc - real):
        print(f"{n}: listed in {readme}, not exported by the addon", file=sys.stderr)
    print(f"{len(doc & real)} methods listed and exported")
    return 1 if doc != real or not real else 0


if __name__ == "__main__":
    sys.exit(main())
