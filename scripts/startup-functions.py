#!/usr/bin/env python3
"""Writes the list of the code sections a start of the program runs (src/startup-functions.txt).

    startup-functions.py PROGRAM LINK_MAP OUTPUT CALLGRIND_OUT...

PROGRAM is the program the runs were made with and LINK_MAP the map its link wrote; each
CALLGRIND_OUT is a callgrind record of one run (made with --demangle=no). Every function the
program's own code ran is looked up by its address in the section the link placed it from, so
that aliases (a constructor's two names), clones and functions the compiler renamed all lead to
the section the next link can place. The list is sorted, so that a new run changes only the
lines whose functions changed.
"""

import bisect
import os
import re
import subprocess
import sys

HEADER = """\
# The code sections a start of the program runs, one a line: the link places them side by side
# at the head of the program's code (see the top-level CMakeLists.txt). Made by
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
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    program, link_map, output = sys.argv[1:4]
    records = sys.argv[4:]
    sections = placed_text_sections(link_map)
    starts = [s[0] for s in sections]
    addresses = function_addresses(program)
    chosen, size = set(), 0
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
            size += sections[i][1]
    if not chosen:
        sys.exit("startup-functions: no function of %s ran in the records" % program)
    with open(output, "w", encoding="utf-8") as out:
        out.write(HEADER)
        for section in sorted(chosen):
            out.write(section + "\n")
    print("startup-functions: %d sections, %d bytes of code" % (len(chosen), size))


if __name__ == "__main__":
    main()
