#!/usr/bin/env python3
"""Regenerates cmake/startup_order.txt, the functions a program start runs.

    scripts/startup_order.py [build-dir]     (default: build/release)

Configures the release build with RIGKIT_LINK_MAP=ON and builds the four
programs, then runs the cheap commands of each (--help, version, env, with
and without --json) under valgrind's lackey tool, which reports every block
of code as it is entered. The link map turns those addresses into the
linker's input sections, one per function. The list names them, those every
run enters first, then those fewer runs enter, each group in the order the
runs first enter it. cmake/startup_order.cmake says how the release link
uses it. Commit the new list.

Needs valgrind and a compiler able to build the release programs. The
programs run with a scratch HOME and XDG directories, as
bench/startup_bench.sh runs them, so the operator's files are not touched.
The addresses come from the build itself, so the list can be made from a
build that already uses an older list. RIGKIT_LINK_MAP stays on in that
build directory; turn it off there with -DRIGKIT_LINK_MAP=OFF if the maps
are not wanted.
"""

import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ["dravin-admin", "dravin-deploy", "dravin-report", "dravin-rigkit-config"]
COMMANDS = [["--help"], ["version"], ["version", "--json"], ["env"], ["env", "--json"]]
# The lines the linker script accepts (see cmake/startup_order.cmake).
FUNCTION = re.compile(r"^\.text\.[A-Za-z0-9_.]+$")
OBJECT = re.compile(r"^[A-Za-z0-9_+-][A-Za-z0-9_.+-]*(:[A-Za-z0-9_.+-]+)?$")

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(SRC, "cmake", "startup_order.txt")


def fail(msg):
    sys.exit("startup_order: " + msg)


def build(build_dir):
    subprocess.run(["cmake", "-S", SRC, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DRIGKIT_TESTS=OFF", "-DRIGKIT_LINK_MAP=ON"], check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("JOBS", "3")
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target"] + PROGRAMS, check=True,
                   stdout=subprocess.DEVNULL)


def read_map(path):
    """The input sections of the program's text, sorted: starts, ends, and
    (section name, file) pairs."""
    sections = []
    in_map = False
    pending = None  # a section name whose address is on the next line
    place = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    with open(path) as f:
        for line in f:
            if not in_map:
                # Before this line the map lists discarded sections, at address 0.
                in_map = line.startswith("Linker script and memory map")
                continue
            m = re.match(r"^ (\.text\S*)(.*)$", line)
            if m:
                name, rest = m.group(1), m.group(2)
                if not rest.strip():
                    pending = name
                    continue
                line, pending = rest, name
            if pending is None:
                continue
            m = place.match(line)
            name, pending = pending, None
            if m:
                start, size = int(m.group(1), 16), int(m.group(2), 16)
                if size:
                    sections.append((start, start + size, (name, m.group(3).strip())))
    if not sections:
        fail(f"no text sections in {path}")
    sections.sort()
    return [s[0] for s in sections], [s[1] for s in sections], [s[2] for s in sections]


def entry(section, file):
    """The list's line for an input section, or None for one it cannot name.

    A function's own section is named by itself. Objects built without a
    section per function (the C run-time start files, the unwinder of
    libgcc_eh.a) have one .text, named by its file: "crtbeginS.o(.text)",
    "libgcc_eh.a:unwind-dw2.o(.text)". The objects of the link-time
    optimiser are temporary files and have no text of their own."""
    if section != ".text":
        return section if FUNCTION.match(section) else None
    m = re.match(r"^(?:.*/)?([^/()]+\.a)\(([^/()]+)\)$", file)
    name = f"{m.group(1)}:{m.group(2)}" if m else os.path.basename(file)
    if "ltrans" in name or not OBJECT.match(name):
        return None
    return name + "(.text)"


def elf_entry(path):
    with open(path, "rb") as f:
        head = f.read(32)
    if head[:4] != b"\x7fELF" or head[4] != 2:
        fail(f"{path} is not a 64-bit ELF file")
    return int.from_bytes(head[24:32], "little")


def trace(prog, args, env):
    """Addresses of the program's code blocks in the order first entered,
    relative to its load address."""
    cmd = ["valgrind", "-d", "--tool=lackey", "--trace-superblocks=yes", "--basic-counts=no",
           "--vex-guest-chase=no", prog] + args
    r = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        fail(f"{' '.join([os.path.basename(prog)] + args)} exited with {r.returncode} under valgrind:\n"
             + "\n".join(l for l in r.stderr.splitlines() if not l.startswith("SB "))[-2000:])
    # valgrind's address-space listing names the program's file index; its
    # segment at file offset 0 is where the program was loaded.
    real = os.path.realpath(prog)
    index = None
    base = None
    seen = set()
    order = []
    for line in r.stderr.splitlines():
        if line.startswith("SB "):
            a = int(line[3:], 16)
            if a not in seen:
                seen.add(a)
                order.append(a)
            continue
        if base is None:
            m = re.search(r"aspacem \((\d+),(\d+),\d+\) (.*)$", line)
            if m and index is None and os.path.realpath(m.group(3)) == real:
                index = f"({m.group(1)},{m.group(2)})"
                continue
            m = re.search(r"aspacem\s+\d+: file ([0-9a-f]+)-[0-9a-f]+ .* o=0\s+(\(\d+,\d+\))", line)
            if m and index is not None and m.group(2) == index:
                base = int(m.group(1), 16)
    if base is None:
        fail(f"valgrind did not say where it loaded {prog}")
    if base + elf_entry(prog) not in seen:
        fail(f"the entry point of {prog} is not among the traced blocks: wrong load address")
    return [a - base for a in order]


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SRC, "build", "release"))
    if not shutil.which("valgrind"):
        fail("valgrind is not installed (apt-get install valgrind)")
    build(build_dir)

    first = {}  # entry -> position in the order entries were first entered
    runs = {}   # entry -> the runs that entered it
    for p in PROGRAMS:
        prog = os.path.join(build_dir, "src", p)
        starts, ends, secs = read_map(prog + ".map")
        with tempfile.TemporaryDirectory() as scratch:
            runtime = os.path.join(scratch, "run")
            os.mkdir(runtime, 0o700)
            env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=scratch + "/config",
                       XDG_DATA_HOME=scratch + "/data", XDG_CACHE_HOME=scratch + "/cache",
                       XDG_RUNTIME_DIR=runtime)
            # The first run creates the state file; the list is for the runs after.
            subprocess.run([prog, "env", "--json"], env=env, stdout=subprocess.DEVNULL, check=True)
            for args in COMMANDS:
                run = " ".join([p] + args)
                for a in trace(prog, args, env):
                    i = bisect.bisect_right(starts, a) - 1
                    if i < 0 or a >= ends[i]:
                        continue  # libraries, the loader, the PLT
                    name = entry(*secs[i])
                    if name:
                        first.setdefault(name, len(first))
                        runs.setdefault(name, set()).add(run)

    # What every run enters comes first and what only some enter after it,
    # grouped by the runs that enter it, so that each run's code lies in as
    # few windows as the sizes allow; within a group, in the order entered.
    names = sorted(first, key=lambda n: (-len(runs[n]), sorted(runs[n]), first[n]))

    with open(OUT + ".tmp", "w") as f:
        f.write("# The code a start of the programs runs, most shared first.\n")
        f.write("# Generated by scripts/startup_order.py; cmake/startup_order.cmake says why.\n")
        for n in names:
            f.write(n + "\n")
    os.replace(OUT + ".tmp", OUT)
    print(f"startup_order: {len(names)} functions written to {os.path.relpath(OUT, SRC)}")


if __name__ == "__main__":
    main()
