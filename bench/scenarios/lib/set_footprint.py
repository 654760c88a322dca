#!/usr/bin/env python3
"""The resident memory of a set of processes counted once per physical page.

Usage: set_footprint.py PID...  Prints "<total MB> <anonymous MB> <file MB>": every page that one
or more of the processes has resident (from /proc/PID/pagemap), each counted once however many
of them map it. That is what the set would take on a machine where no other program maps its
libraries: unlike the summed proportional set size, it does not change when other programs on
the machine load the same libraries (other WebKit views lower the summed PSS of a WebKit
application by tens of megabytes), so two sets measured minutes apart compare alike. Reading
page frame numbers needs root (CAP_SYS_ADMIN); without it the script says so and exits 2.
"""
import re
import struct
import sys

PAGE = 4096
HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) ")
PRESENT = 1 << 63
SWAPPED = 1 << 62
FILE_OR_SHARED = 1 << 61  # a page of a file (or shared anonymous memory), not a private one
PFN_MASK = (1 << 55) - 1


def resident_ranges(pid):
    """(start, end) of each mapping with resident pages, from smaps."""
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as source:
        for line in source:
            match = HEADER.match(line)
            if match:
                current = (int(match.group(1), 16), int(match.group(2), 16))
                continue
            if line.startswith("Rss:") and current and int(line.split()[1]) > 0:
                ranges.append(current)
    return ranges


def main():
    pids = sys.argv[1:]
    if not pids:
        sys.exit(__doc__)
    anon, files = set(), set()
    for pid in pids:
        try:
            ranges = resident_ranges(pid)
            pagemap = open(f"/proc/{pid}/pagemap", "rb")
        except OSError:
            continue  # ended meanwhile
        with pagemap:
            for start, end in ranges:
                pagemap.seek(start // PAGE * 8)
                data = pagemap.read((end - start) // PAGE * 8)
                for entry in struct.unpack(f"<{len(data) // 8}Q", data):
                    if entry & PRESENT and not entry & SWAPPED:
                        pfn = entry & PFN_MASK
                        if pfn == 0:
                            print("page frame numbers need root", file=sys.stderr)
                            sys.exit(2)
                        # A library's relocated data is an anonymous page in a file's mapping.
                        (files if entry & FILE_OR_SHARED else anon).add(pfn)
    mb = lambda pages: len(pages) * PAGE / (1024 * 1024)
    print(f"{mb(anon) + mb(files):.1f} {mb(anon):.1f} {mb(files):.1f}")


if __name__ == "__main__":
    main()
