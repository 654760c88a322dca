#!/usr/bin/env python3
"""Lists file-local names that two batched sources of one target both define.

A unity build (cmake/UnityBuild.cmake) compiles a target's sources in batches that share one
translation unit, so two files that each define, say, `trim` in an anonymous namespace fail to
compile once they land in the same batch, and which files share a batch changes as files are
added. This finds such names in every target of a configured build, whatever the batches are
today, from a rough reading of each file's unindented definitions (functions, constants, types,
aliases that differ, macros).

Usage: scripts/unity_collisions.py [BUILD_DIR]   (default: build)
Exits 1 and prints `target: name: files` lines when it finds any. Fix one by renaming the name
or sharing the helper, or else list the file in cmake/UnityApart.cmake.
"""
import collections
import json
import os
import re
import sys

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build')
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + '/'
commands = json.load(open(os.path.join(build, 'compile_commands.json')))

# Sources of each target that go into its batches: the files each unity source includes.
batched = collections.defaultdict(set)
for entry in commands:
    match = re.search(r'CMakeFiles/([^/]+)\.dir/Unity/unity_\d+_cxx\.cxx$', entry['file'])
    if not match:
        continue
    for line in open(entry['file']):
        inc = re.match(r'#include "(.+)"', line)
        # Generated sources (in the build folder) are left out: they are not ours to rename.
        if inc and inc.group(1).startswith(root) and not inc.group(1).startswith(build + '/'):
            batched[match.group(1)].add(inc.group(1))

DEFINITIONS = [
    re.compile(r'^(?:static\s+)?(?:constexpr|const|inline|constinit)\b[^=;(]*?\b([A-Za-z_]\w*)\s*(?:=|\{|\[)'),
    re.compile(r'^(?:struct|class|enum(?:\s+class)?|union)\s+([A-Za-z_]\w*)\b(?!\s*;)'),
    re.compile(r'^using\s+([A-Za-z_]\w*)\s*='),
    re.compile(r'^(?:static\s+|inline\s+|constexpr\s+|\[\[nodiscard\]\]\s+)*[\w:<>,\s\*&]+?\s+[\*&]?([A-Za-z_]\w*)\s*\((?:[^;]*$|.*\{)'),
]
KEYWORDS = {'main', 'operator', 'TEST', 'TEST_F', 'TEST_P', 'if', 'for', 'while', 'switch', 'return'}


def definitions(path):
    """Names defined at the start of a line, with the text of alias definitions."""
    found = {}
    anonymous = False  # inside `namespace {` ... `}  // namespace`
    raw_end = None  # the closing delimiter while inside a raw string literal (a page's script)
    for line in open(path, encoding='utf-8', errors='replace').read().split('\n'):
        if raw_end is not None:
            if raw_end in line:
                raw_end = None
            continue
        # What a raw string holds is text, not definitions of this file.
        raw = re.search(r'\bR"([^(\s]*)\(', line)
        if raw and (')' + raw.group(1) + '"') not in line[raw.end():]:
            raw_end = ')' + raw.group(1) + '"'
        macro = re.match(r'#\s*define\s+(\w+)', line)
        if macro:
            found['#' + macro.group(1)] = None
            continue
        if re.match(r'namespace\s*\{', line):
            anonymous = True
        elif re.match(r'\}\s*//\s*namespace\s*$', line):
            anonymous = False
        if not line or line[0] in ' \t#/}{':
            continue
        for kind, pattern in enumerate(DEFINITIONS):
            m = pattern.match(line)
            # A name after `::` defines a member or a function of a named namespace: not local.
            if m and m.group(1) not in KEYWORDS and not line[:m.start(1)].endswith('::'):
                # A function outside the anonymous namespace and neither static, inline nor
                # constexpr has external linkage: one of a header's functions, which another
                # file may overload. Two files' inline or constexpr definitions of one name
                # clash once batched.
                if kind == 3 and not anonymous and not re.match(r'(static|inline|constexpr)\b', line):
                    break
                found[m.group(1)] = line.split('//')[0].strip() if kind == 2 else None
                break
    return found


collisions = 0
for target, sources in sorted(batched.items()):
    where = collections.defaultdict(set)
    texts = collections.defaultdict(set)
    for path in sources:
        for name, text in definitions(path).items():
            where[name].add(os.path.relpath(path, root))
            texts[name].add(text)
    for name, files in sorted(where.items()):
        # The same alias repeated (`using Json = nlohmann::json;`) is allowed in one unit.
        if len(files) > 1 and not (len(texts[name]) == 1 and None not in texts[name]):
            print(f'{target}: {name}: {" ".join(sorted(files))}')
            collisions += 1
sys.exit(1 if collisions else 0)
