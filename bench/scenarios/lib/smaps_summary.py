#!/usr/bin/env python3
"""Where one process's resident memory lies, from a copy of /proc/PID/smaps.

Usage: smaps_summary.py FILE... [TOP]. Groups the mappings by what backs them (a file, the heap,
thread stacks, and anonymous mappings by size class, since the C allocator's arenas are 64 MiB
reservations and JavaScriptCore's and WebKit's allocators map smaller blocks of their own) and
prints the TOP largest groups by resident size (20), with their proportional, anonymous and
shared-clean parts in MB, then the totals. Several files (the processes of one application) are
summed group by group: a library mapped by three processes counts three times in the resident
column, as the summed resident memory does, and once in the proportional one.
"""
import collections
import re
import sys

FIELDS = ("Rss", "Pss", "Anonymous", "Shared_Clean", "Private_Clean")
HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


# Libraries that come as a family of files, counted as one: WebKit links every speech-synthesis
# voice and lexicon of flite, so each of its processes maps a dozen of them.
FAMILIES = ((re.compile(r"^libflite"), "libflite*.so (speech-synthesis voices, linked by WebKit)"),)


def group_of(path, size, perms):
    if path.startswith("/"):
        # Libraries by their file name without version, so that one library's parts add up.
        name = path.rsplit("/", 1)[-1]
        for pattern, family in FAMILIES:
            if pattern.match(name):
                return family
        return re.sub(r"\.so(\.[0-9.]+)?$", ".so", name) if ".so" in name else path
    if path in ("[heap]", "[stack]", "[vdso]", "[vvar]"):
        return path
    if path:
        return path  # [anon:name], memfd:, ...
    if perms.startswith("---"):
        return "anon guard pages"
    if size == 8 * 1024 * 1024 + 4096 or size == 8 * 1024 * 1024:
        return "anon 8 MiB (thread stacks)"
    if size >= 60 * 1024 * 1024:
        return "anon >= 60 MiB (allocator arenas, reservations)"
    if size >= 1024 * 1024:
        return "anon 1 to 60 MiB"
    return "anon < 1 MiB"


def main():
    args = sys.argv[1:]
    top = int(args.pop()) if len(args) > 1 and args[-1].isdigit() else 20
    if not args:
        sys.exit(__doc__)
    groups = collections.defaultdict(lambda: collections.Counter())
    for path in args:
        current = None
        with open(path) as source:
            for line in source:
                match = HEADER.match(line)
                if match:
                    start, end, perms, backing = match.groups()
                    current = groups[group_of(backing.strip(), int(end, 16) - int(start, 16), perms)]
                    current["mappings"] += 1
                    continue
                key, _, value = line.partition(":")
                if current is not None and key in FIELDS:
                    current[key] += int(value.split()[0])
    total = collections.Counter()
    for counts in groups.values():
        total.update(counts)
    mb = lambda kb: kb / 1024
    print(f"{'MB rss':>8} {'pss':>7} {'anon':>7} {'shared':>7} {'n':>5}  backing")
    for name, counts in sorted(groups.items(), key=lambda item: -item[1]["Rss"])[:top]:
        print(f"{mb(counts['Rss']):8.1f} {mb(counts['Pss']):7.1f} {mb(counts['Anonymous']):7.1f} "
              f"{mb(counts['Shared_Clean']):7.1f} {counts['mappings']:5d}  {name}")
    print(f"{mb(total['Rss']):8.1f} {mb(total['Pss']):7.1f} {mb(total['Anonymous']):7.1f} "
          f"{mb(total['Shared_Clean']):7.1f} {total['mappings']:5d}  total")


if __name__ == "__main__":
    main()
