#!/usr/bin/python3
"""Fails when a source folder includes a header from a folder above it.

Dependencies run one way: exports -> managers -> helpers and records -> interfaces or the
platform layer, and the two libraries meet only in what both compile in: the logger, the
durable file writer, the child launcher and the netlink exchange. The daemon (backend/) stands
above both and includes only their public headers, the RPC headers and those shared pieces. Every
`#include "..."` of the library sources is resolved the way the compiler resolves it (beside the
including file, then the library's include roots) and the folder it lands in must rank no higher
than the including file's folder.

Usage: check-includes.py [--root DIR]     (exit 0: clean, 1: violations, 2: bad tree)
"""

import argparse
import os
import re
import sys

# (folder, library, rank): the longest folder that contains a file decides its layer. A file may
# include its own layer, lower ranks of its own library and the shared logger.
LAYERS = [
    ("ostrel/src/utility/logging", "shared", 0),
    ("common/files", "shared", 0),
    ("common/process", "shared", 0),
    ("common/netlink", "shared", 0),
    ("ostrel/src/api", "ostrel", 1),
    ("ostrel/src/utility", "ostrel", 2),
    ("ostrel/src/management", "ostrel", 3),
    ("ostrel/src/api/bridges", "ostrel", 4),
    ("native/kestrin/platform", "kestrin", 1),
    ("native/kestrin/src/records", "kestrin", 2),
    ("native/kestrin/src/utils", "kestrin", 3),
    ("native/kestrin/src/management", "kestrin", 4),
    ("native/kestrin/src/bridges", "kestrin", 5),
    ("backend", "daemon", 6),
]

# What the daemon may include of the libraries: their public headers and the RPC services'
# headers (the generated ones live in the build tree and are known by name).
DAEMON_MAY_INCLUDE = {
    "ostrel/src/api/AManager.h",
    "ostrel/src/api/ALogger.h",
    "native/kestrin/src/bridges/NativeRouteManagerAPI.h",
    "common/ProtocolLimits.h",
    "common/files/DurableFile.h",
    "common/process/ChildLauncher.h",
    "common/process/ProcessHandle.h",
    "common/netlink/Netlink.h",
}
GENERATED_RPC = {
    "request/BackendRequest.h", "request/request_types.h",
    "response/BackendResponse.h", "response/response_types.h",
}

# Include roots per source tree, in the order the build puts them on the include path.
ROOTS = [
    ("ostrel/src/utility/logging", ["ostrel/src/utility/logging"]),
    ("ostrel/src", ["ostrel/src", "ostrel/src/utility/logging", "common/process"]),
    ("common/files", ["common/files"]),
    ("common/process", ["common/process"]),
    ("common/netlink", ["common/netlink"]),
    ("native/kestrin/platform", ["native/kestrin/platform", "common/files", "common/netlink"]),
    ("native/kestrin/src",
     ["native/kestrin/src", "native/kestrin/platform", "ostrel/src/utility/logging",
      "common/files"]),
    ("backend",
     ["backend", "ostrel/src", "native/kestrin/src", "common", "common/files", "common/process",
      "common/netlink"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def longest(prefixes, path):
    best = None
    for entry in prefixes:
        folder = entry[0]
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = entry
    return best


def layer_of(path):
    return longest(LAYERS, path)


def resolve(root, source, name):
    candidates = [os.path.join(os.path.dirname(source), name)]
    tree = longest(ROOTS, source)
    for folder in tree[1] if tree else []:
        candidates.append(os.path.join(folder, name))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def daemon_problem(where, target, name):
    """The daemon stands above both libraries but sees only their public headers."""
    if target is None:
        return None if name in GENERATED_RPC else f"{where} is not a header of this tree"
    if target in DAEMON_MAY_INCLUDE or layer_of(target) == layer_of("backend/x"):
        return None
    return f"{where} is not a public header of the libraries ({target})"


def check(root):
    problems = []
    for top, _ in ROOTS:
        for directory, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith(SOURCES):
                    continue
                source = os.path.relpath(os.path.join(directory, file), root)
                own = layer_of(source)
                if own is None:
                    problems.append(f"{source}: in no known folder")
                    continue
                with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = resolve(root, source, match.group(1))
                        where = f"{source}:{number}: \"{match.group(1)}\""
                        if own[1] == "daemon":
                            problem = daemon_problem(where, target, match.group(1))
                            if problem:
                                problems.append(problem)
                            continue
                        if target is None:
                            problems.append(f"{where} is not a header of this tree")
                            continue
                        theirs = layer_of(target)
                        if theirs is None:
                            problems.append(f"{where} lands outside the library folders")
                        elif theirs[1] == "shared":
                            continue
                        elif theirs[1] != own[1]:
                            problems.append(f"{where} reaches into the other library ({theirs[0]})")
                        elif theirs[2] > own[2]:
                            problems.append(f"{where} includes {theirs[0]}, above {own[0]}")
    return sorted(set(problems))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args().root)
    if not os.path.isdir(os.path.join(root, "ostrel/src")):
        print(f"check-includes: {root} holds no ostrel/src", file=sys.stderr)
        return 2
    problems = check(root)
    for problem in problems:
        print(problem)
    print(f"check-includes: {len(problems)} include(s) against the direction of dependencies")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
