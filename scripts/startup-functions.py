#!/usr/bin/env python3
"""Writes the list of the code sections a start of the program runs (src/startup-functions.txt).

    startup-functions.py PROGRAM LINK_MAP OUTPUT TITLE=RECORDS...

PROGRAM is the program the runs were made with and LINK_MAP the map its link wrote. Each
TITLE=RECORDS names one kind of start and the callgrind records of its run (made with
--demangle=no; every record whose name begins with RECORDS). Every function the program's own
code ran is looked up by its address in the section the link placed it from, so that aliases (a
constructor's two names), clones and functions the compiler renamed all lead to the section the
next link can place. The sections come in the order of the starts, each start adding those the
ones before it did not run, so that an earlier start's code stays together; within a start they
are sorted, so that a new run changes only the lines whose functions changed.
"""

import bisect
import glob
import os
import re
import subprocess
import sys

HEADER = """\
# The code sections the program's starts run, one a line: the link places them side by side, in
# this order, at the head of the program's code (see the top-level CMakeLists.txt). Made by
# scripts/order-functions.sh; a section the code no longer has is skipped by the link, and a
# function missing here is only placed further on.
"""


def placed_text_sections(link_map):
    """(address, size, name) of every code section the link placed, sorted by address."""
    sections = []
    lines = open(link_map, encoding="utf-8", errors="replace").read().split("\n")
    in_memory_map = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
        elif in_memory_map:
            m = re.match(r"^ (\.text\.[^ ]+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s.*)?$", line)
            if m:
                name, address, size = m.groups()
                if address is None and i + 1 < len(lines):
                    # A long name stands on a line of its own, its place on the next.
                    m2 = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s", lines[i + 1])
                    if m2:
                        address, size = m2.groups()
                        i += 1
                if address and int(address, 16) and int(size, 16):
                    sections.append((int(address, 16), int(size, 16), name))
        i += 1
    sections.sort()
    return sections


def function_addresses(program):
    addresses = {}
    symbols = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True,
                             check=True).stdout
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwWi":
            addresses.setdefault(fields[2], int(fields[0], 16))
    return addresses


def functions_run(program_name, records):
    """The names of the functions of the program's own object that ran in the records."""
    names = set()
    for record in records:
        objects, functions = {}, {}
        current_object = None
        for line in open(record, encoding="utf-8", errors="replace"):
            m = re.match(r"^(ob|fn|cob|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if not m:
                continue
            kind, number, name = m.groups()
            table = objects if kind in ("ob", "cob") else functions
            if name is not None:
                table[number] = name
            if kind == "ob":
                current_object = table[number]
            elif kind == "fn" and current_object and os.path.basename(current_object) == program_name:
                names.add(table[number])
    return names


def main():
    if len(sys.argv) < 5 or not all("=" in run for run in sys.argv[4:]):
        sys.exit(__doc__)
    program, link_map, output = sys.argv[1:4]
    runs = [run.split("=", 1) for run in sys.argv[4:]]
    sections = placed_text_sections(link_map)
    starts = [s[0] for s in sections]
    addresses = function_addresses(program)
    chosen, size, groups = set(), 0, []
    for title, prefix in runs:
        records = sorted(glob.glob(glob.escape(prefix) + "*"))
        if not records:
            sys.exit("startup-functions: no record of the run '%s' (%s*)" % (title, prefix))
        group = set()
        for name in functions_run(os.path.basename(program), records):
            address = addresses.get(name)
            if address is None:
                continue
            i = bisect.bisect_right(starts, address) - 1
            if i < 0 or address >= sections[i][0] + sections[i][1]:
                continue
            section = sections[i][2]
            # The link groups start-up and cold code by itself already.
            if section.startswith((".text.startup", ".text.unlikely", ".text.hot")):
                continue
            if section not in chosen:
                chosen.add(section)
                group.add(section)
                size += sections[i][1]
        groups.append((title, group))
    if not chosen:
        sys.exit("startup-functions: no function of %s ran in the records" % program)
    with open(output, "w", encoding="utf-8") as out:
        out.write(HEADER)
        for title, group in groups:
            out.write("\n# %s\n" % title)
            for section in sorted(group):
                out.write(section + "\n")
    print("startup-functions: %d sections, %d bytes of code" % (len(chosen), size))


if __name__ == "__main__":
    main()
