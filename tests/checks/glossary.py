#!/usr/bin/env python3
"""Checks GLOSSARY.md against the names in use and the folders of the tree.

  glossary.py SOURCE_DIR TREE          check; exit 1 listing what is missing
  glossary.py SOURCE_DIR TREE --list   print every prefix with its libraries

Prefixes. The names are the defined symbols of the product's libraries in
TREE (nm: exported and file-level functions and variables of every static
library, shared library and addon built from a product folder, test
libraries left out), outside C++ namespaces and classes. A name's prefix is
its first segment before "_" (compared without case, so QVP_ and qvp_ are
one); a segment counts as a prefix once two or more names of one library
start with it and it is not an ordinary verb or word of the list below. For
the prefixes shared by a module's parts (UMBRELLA), the first two segments
count the same way.
Each prefix must be a term of the glossary: the bold text that opens an
entry ("- **qvp_ / qvc_ / qvd_**: ..."), with or without its "_".

Order. GLOSSARY.md has one "## " section per module; within a section the
entries are sorted by their first term, without case.

Folders. Every top-level folder and every folder directly under qvp2p/,
tplib/ and vur/ (and under vur/modules/) is named in README.md's
map (as `folder/` or `path/folder/`) or is a glossary term.
"""
import os
import re
import subprocess
import sys

# Folders of the tree whose libraries ship, and library names of tests.
PRODUCT_DIRS = ("tplib", "qvp2p", "daemon", "vur", "TolvanPlayer", "platform", "merid-player", "lib")
TEST_LIBRARY = re.compile(r"test|fake|standin|oracle|plugin|natlab|gtest|gmock|mutate", re.I)

# Built before the check runs: without them most names would go unseen.
REQUIRED = ("libqvp2p.so", "libTolvanPlayer.so", "libtolvanplatform.so", "libqvch_front.a")

# First segments that are ordinary English, not a module's prefix.
WORDS = set("""
accept add addr alive alloc answer append apply arm ask bad best bind block build call check choose
clear close collect compare connect copy count create current data decode del delete destroy do drain
drop encode ensure event fail fill find fire first flush free from get give go handle has hold in
init is join key kind list load local make mark new next now on open parse peer pop port post
prepare print process push put read record release remote remove reset restart run same segment send
server set settings start static stop store stream take text to try type update usable valid wait
wake want widen write audio media video modules query report pipe
""".split())

# Prefixes shared by several parts of a module: the second segment of their
# names names the part (tp_zio_, qvp_funnel_) and counts as a prefix too.
UMBRELLA = {"tp", "qvp", "qvtp", "qvinner", "yk"}

TERM = re.compile(r"^- \*\*(.+?)\*\*")


def product_libraries(tree):
    found = []
    for root, dirs, files in os.walk(tree):
        rel = os.path.relpath(root, tree)
        top = rel.split(os.sep)[0]
        if rel != "." and top not in PRODUCT_DIRS:
            dirs[:] = []
            continue
        dirs[:] = sorted(d for d in dirs if d != "CMakeFiles" and not d.startswith("_"))
        for f in sorted(files):
            if not re.search(r"\.(a|so(\.[0-9]+)*|node)$", f):
                continue
            if TEST_LIBRARY.search(f):
                continue
            path = os.path.join(root, f)
            if os.path.islink(path):
                continue
            found.append(path)
    return found


def names_of(path):
    out = subprocess.run(["nm", "-C", "--defined-only", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) < 3 or parts[1] not in "TtDdBbRr":
            continue
        name = parts[2]
        if "::" in name or name.startswith((".", "_")) or " " in name.split("(")[0]:
            continue
        name = name.split("(")[0].split("[")[0]
        if re.fullmatch(r"[A-Za-z][A-Za-z0-9]*_\w+", name):
            names.add(name)
    return names


def prefixes(tree):
    """{prefix: set of library names}"""
    found = {}
    for lib in product_libraries(tree):
        counts = {}
        for name in names_of(lib):
            parts = name.lower().split("_")
            counts.setdefault(parts[0], set()).add(name)
            if parts[0] in UMBRELLA and len(parts) >= 3 and parts[1] not in WORDS:
                counts.setdefault(f"{parts[0]}_{parts[1]}", set()).add(name)
        for first, names in counts.items():
            if len(names) >= 2 and first.split("_")[-1] not in WORDS:
                found.setdefault(first, set()).add(os.path.basename(lib))
    return found


def glossary_terms(text):
    """(terms, problems): every term of every entry; unsorted sections."""
    terms = set()
    problems = []
    section, firsts = None, []

    def close():
        keys = [k for k, _ in firsts]
        if keys != sorted(keys):
            for (a, la), (b, lb) in zip(firsts, firsts[1:]):
                if b < a:
                    problems.append(f"GLOSSARY.md:{lb}: section \"{section}\": \"{b}\" is not in order (after \"{a}\")")
                    break

    for n, line in enumerate(text.split("\n"), 1):
        if line.startswith("## "):
            if section is not None:
                close()
            section, firsts = line[3:].strip(), []
            continue
        m = TERM.match(line)
        if not m:
            continue
        raw = m.group(1)
        firsts.append((raw.strip("`").lower(), n))
        for part in re.split(r"\s*(?:/|,)\s*", raw):
            t = part.strip().strip("`").strip()
            if t:
                terms.add(t.lower())
                terms.add(t.rstrip("_").lower())
                terms.add(t.rstrip("/").lower())
    if section is not None:
        close()
    return terms, problems


def folders(source_dir):
    out = []
    for top in sorted(os.listdir(source_dir)):
        p = os.path.join(source_dir, top)
        if not os.path.isdir(p) or top in (".git", "build") or top.startswith("build-"):
            continue
        out.append(top)
    for parent in ("qvp2p", "tplib", "vur", "vur/modules"):
        p = os.path.join(source_dir, parent)
        if not os.path.isdir(p):
            continue
        for d in sorted(os.listdir(p)):
            if os.path.isdir(os.path.join(p, d)):
                out.append(f"{parent}/{d}")
    return out


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 2:
        sys.exit("usage: glossary.py SOURCE_DIR TREE [--list]")
    source_dir, tree = args
    built = {re.sub(r"(\.so)(\.[0-9]+)+$", r"\1", os.path.basename(p)) for p in product_libraries(tree)}
    missing = [lib for lib in REQUIRED if lib not in built]
    if missing:
        print(f"glossary.py: {', '.join(missing)} not built in {tree}: build them first", file=sys.stderr)
        return 2
    found = prefixes(tree)
    if "--list" in sys.argv:
        for p in sorted(found):
            print(f"{p}_  {' '.join(sorted(found[p]))}")
        return 0

    with open(os.path.join(source_dir, "GLOSSARY.md"), encoding="utf-8") as f:
        terms, problems = glossary_terms(f.read())
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    for p in sorted(found):
        if p not in terms and p + "_" not in terms:
            problems.append(f"prefix {p}_ (in {', '.join(sorted(found[p]))}) is not a glossary term")
    for d in folders(source_dir):
        base = d.rsplit("/", 1)[-1]
        if f"`{d}/`" in readme or f"`{d}/" in readme or base.lower() in terms:
            continue
        problems.append(f"folder {d}/ is named neither in README.md's map nor in GLOSSARY.md")
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(found)} prefixes, {len(folders(source_dir))} folders checked; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
