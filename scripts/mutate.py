#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Mutation testing of the newer sources: how many deliberate small faults
the unit, thread and golden-table tests catch.

Each mutant in scripts/mutants.txt is a file, an exact source snippet (its
anchor) and the snippet's replacement.  The script copies the tree into
scratch copies under build/mutate/ (one per worker), configures a Release
build in each, and for every mutant: replaces the anchor in the scratch
copy's source, rebuilds, runs `ctest -L "unit|threads"` (and the Python
package's tests, label python, where a Python 3 with NumPy, SciPy, pytest
and pybind11 is found; and, for a mutant of the MPI header, the mpi label
too, in a build configured with KVT_DERIV_MPI_TESTS), and restores the
source.  A mutant of a header-only face (FACE_TESTS: the Ceres and Eigen
faces) runs only the tests of the programs built on that header.  The
working tree is never written.

A mutant is
  killed       some test failed,
  survived     every test passed,
  stale        its anchor is not in the file exactly once: the source
               changed; rewrite the mutant against the new text,
  unbuildable  it does not compile: rewrite it (left out of the ratio).
A mutant marked `equivalent:` in the list cannot change behaviour (the
reason is given there); it is built and run like the others but left out
of the kill ratio, and reported if a test kills it after all.

A developer tool, not part of scripts/test.sh: `--only PREFIX` runs one
family (ad. adaptive, ba. batch, sp. sparse, pa. pattern detection, opt.
options, face. C++ face, cf./ed. Ceres and Eigen faces, jn./mp. journal
and MPI, py. Python); each job builds and tests on 2 cores, and the whole
list (385 mutants) takes about 20 minutes with --jobs 5.

Usage: scripts/mutate.py [--jobs N] [--only SUBSTRING] [--list FILE]
  --jobs N        parallel scratch copies (default: cores / 2, at least 1);
                  each runs ctest with 2 jobs
  --only S        only the mutants whose name contains S
Exit status: 0 when every behaviour-changing mutant is killed and none is
stale, 1 otherwise, 2 on a setup failure.
"""

import argparse
import concurrent.futures
import os
import queue
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRATCH = os.path.join(ROOT, "build", "mutate")
TEST_TIMEOUT = 120  # seconds per test: a mutant may loop forever
MPI_HEADER = "deriv/kvt_deriv_mpi.hpp"  # its mutants also run the tests of label mpi
WITH_MPI = False  # set when a selected mutant is one of them


def _python_with_package_tools():
    for exe in ("python3", "/usr/bin/python3"):
        path = shutil.which(exe)
        if path and subprocess.run([path, "-c", "import numpy, scipy, pytest, pybind11"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return path
    return None


# The Python package's mutants need its build and tests.
_PYTHON = _python_with_package_tools()
PYTHON_FLAGS = ["-DKVT_DERIV_PYTHON=ON", f"-DKVT_DERIV_PYTHON_EXECUTABLE={_PYTHON}"] if _PYTHON else []
LABELS = "unit|threads|python" if _PYTHON else "unit|threads"


class Mutant:
    def __init__(self, name, path, line):
        self.name, self.path, self.line = name, path, line
        self.find, self.replace, self.equivalent = [], [], None

    def anchor(self):
        return "\n".join(self.find)

    def replacement(self):
        return "\n".join(self.replace)


def parse(list_path):
    """Blocks of
         === NAME FILE
         - anchor line (one or more; joined with newlines)
         + replacement line (zero or more)
         equivalent: REASON      (optional)
       '#' lines between blocks are comments."""
    mutants, cur = [], None
    with open(list_path) as fh:
        for no, raw in enumerate(fh, 1):
            line = raw.rstrip("\n")
            if line.startswith("=== "):
                parts = line[4:].split()
                if len(parts) != 2:
                    sys.exit(f"{list_path}:{no}: expected '=== NAME FILE'")
                cur = Mutant(parts[0], parts[1], no)
                mutants.append(cur)
            elif cur is None or not line.strip() or line.startswith("#"):
                continue
            elif line.startswith("- "):
                cur.find.append(line[2:])
            elif line.startswith("+ ") or line == "+":
                cur.replace.append(line[2:])
            elif line.startswith("equivalent:"):
                cur.equivalent = line[len("equivalent:"):].strip()
            else:
                sys.exit(f"{list_path}:{no}: unexpected line: {line}")
    names = [m.name for m in mutants]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        sys.exit(f"duplicate mutant names: {sorted(dup)}")
    for m in mutants:
        if not m.find:
            sys.exit(f"{list_path}:{m.line}: mutant {m.name} has no anchor")
    return mutants


def run(cmd, cwd, timeout=None):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout


def prepare(worker):
    """A fresh copy of the tree and a configured, built, passing Release build."""
    base = os.path.join(SCRATCH, f"w{worker}")
    src, bld = os.path.join(base, "src"), os.path.join(base, "build")
    if os.path.exists(src):
        shutil.rmtree(src)
    ignore = shutil.ignore_patterns("build", ".git", "__pycache__")
    # Fresh modification times (shutil.copy, not copy2): the scratch build
    # may hold objects of the last mutant of an earlier run, newer than the
    # working tree's files.
    shutil.copytree(ROOT, src, ignore=ignore, symlinks=True, copy_function=shutil.copy)
    rc, out = run(["cmake", "-S", src, "-B", bld, "-DCMAKE_BUILD_TYPE=Release",
                   "-DKVT_DERIV_PACKAGE_TESTS=OFF", "-DKVT_DERIV_BUILD_EXAMPLES=OFF"] + PYTHON_FLAGS
                  + (["-DKVT_DERIV_MPI_TESTS=ON"] if WITH_MPI else []), base)
    if rc:
        return None, f"configure failed in {bld}:\n{out[-3000:]}"
    ok, out = build_and_test(bld)
    if ok is not True:
        return None, f"the unmutated tree does not pass in {bld}:\n{out[-3000:]}"
    return (src, bld), None


# Header-only faces: their mutants run the tests of the programs that
# include them (a ctest -R regex over the test names), not the whole suite.
FACE_TESTS = {
    "deriv/kvt_deriv_ceres.hpp": r"^Ceres\.",
    "deriv/kvt_deriv_eigen.hpp": r"^Eigen",
}


def build_and_test(bld, labels=LABELS, path=None):
    """True: every test passed; False: a test failed; 'build': it did not build."""
    rc, out = run(["cmake", "--build", bld, "-j", "2"], bld)
    if rc:
        return "build", out
    select = ["-R", FACE_TESTS[path]] if path in FACE_TESTS else []
    try:
        rc, out = run(["ctest", "-L", labels, *select, "-j", "2", "--no-tests=error", "--stop-on-failure",
                       "--timeout", str(TEST_TIMEOUT)], bld, timeout=30 * TEST_TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, "ctest timed out"
    return rc == 0, out


def first_failure(out):
    """The name of the first test that failed, from ctest's output."""
    for line in out.splitlines():
        if "***Failed" in line or "***Timeout" in line or "***Exception" in line or "Not Run" in line:
            m = re.search(r"Test\s+#\d+: (\S+)", line)
            return m.group(1) if m else line.strip()[:60]
    return ""


def apply_and_run(m, dirs):
    src, bld = dirs
    path = os.path.join(src, m.path)
    try:
        with open(path) as fh:
            text = fh.read()
    except OSError:
        return "stale", "no such file"
    count = text.count(m.anchor())
    if count != 1:
        return "stale", f"anchor found {count} times"
    mutated = text.replace(m.anchor(), m.replacement(), 1)
    try:
        with open(path, "w") as fh:
            fh.write(mutated)
        ok, out = build_and_test(bld, LABELS + "|mpi" if m.path == MPI_HEADER else LABELS, m.path)
    finally:
        with open(path, "w") as fh:
            fh.write(text)
    if ok == "build":
        return "unbuildable", ""
    return ("survived", "") if ok else ("killed", first_failure(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--only", default="")
    ap.add_argument("--list", default=os.path.join(ROOT, "scripts", "mutants.txt"))
    args = ap.parse_args()
    mutants = [m for m in parse(args.list) if args.only in m.name]
    if not mutants:
        sys.exit("no mutants selected")
    global WITH_MPI
    WITH_MPI = any(m.path == MPI_HEADER for m in mutants)
    jobs = max(1, min(args.jobs, len(mutants)))
    t0 = time.time()
    print(f"{len(mutants)} mutants, {jobs} scratch copies under {SCRATCH}", flush=True)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        prepared = list(pool.map(prepare, range(jobs)))
    for dirs, err in prepared:
        if err:
            print(err)
            return 2
    free = queue.Queue()
    for dirs, _ in prepared:
        free.put(dirs)

    def task(m):
        dirs = free.get()
        try:
            return m, apply_and_run(m, dirs)
        finally:
            free.put(dirs)

    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for m, (outcome, note) in pool.map(task, mutants):
            results.append((m, outcome, note))
            tag = outcome + (" (equivalent)" if m.equivalent else "")
            print(f"  {m.name:<44} {tag:<22} {note}", flush=True)

    print()
    layers = {"ad": "adaptive", "b": "batch", "mv": "multivariate", "sp": "sparse", "ck": "checker",
              "cs": "complex step", "cf": "Ceres face", "ed": "Eigen face", "shg": "sparse", "js": "multivariate"}

    def layer(m):
        return layers.get(m.name.split(".", 1)[0], m.name.split(".", 1)[0])

    files = sorted({m.path for m in mutants})
    print(f"{'file':<26}{'mutants':>8}{'killed':>8}{'survived':>10}{'stale':>7}{'equiv':>7}{'unbuilt':>9}{'ratio':>9}")
    totals = dict(all=0, killed=0, survived=0, stale=0, equiv=0, unbuilt=0)

    def row(label, rs):
        k = sum(1 for m, o, _ in rs if o == "killed" and not m.equivalent)
        s = sum(1 for m, o, _ in rs if o == "survived" and not m.equivalent)
        st = sum(1 for m, o, _ in rs if o == "stale")
        eq = sum(1 for m, o, _ in rs if m.equivalent and o != "stale")
        ub = sum(1 for m, o, _ in rs if o == "unbuildable" and not m.equivalent)
        ratio = f"{100.0 * k / (k + s):.1f}%" if k + s else "-"
        print(f"{label:<26}{len(rs):>8}{k:>8}{s:>10}{st:>7}{eq:>7}{ub:>9}{ratio:>9}")
        return k, s, st, eq, ub

    for f in files:
        row(f, [r for r in results if r[0].path == f])
    print()
    for lay in sorted({layer(m) for m in mutants}):
        row("layer " + lay, [r for r in results if layer(r[0]) == lay])
    k, s, st, eq, ub = row("total", results)
    print(f"\nkill ratio over behaviour-changing mutants: {k} of {k + s}"
          + (f" = {100.0 * k / (k + s):.1f}%" if k + s else ""))
    for m, o, note in results:
        if o == "survived" and not m.equivalent:
            print(f"SURVIVED  {m.name} ({m.path}, {os.path.basename(args.list)}:{m.line})")
        if o == "stale":
            print(f"STALE     {m.name} ({m.path}, {os.path.basename(args.list)}:{m.line}): {note}")
        if o == "unbuildable":
            print(f"UNBUILT   {m.name} ({m.path}, {os.path.basename(args.list)}:{m.line}): does not compile")
        if m.equivalent and o == "killed":
            print(f"NOT EQUIVALENT after all: {m.name} was killed by {note}")
    print(f"({time.time() - t0:.0f} s)")
    return 0 if s == 0 and st == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
