#!/usr/bin/python3
"""Fails when units of the daemon (backend/) depend on each other in a circle.

A unit is X.h with X.cpp of the same folder (either alone is a unit too). Unit A depends on unit B
when a file of A includes B's header, and when a file of A defines a member of a class that B's
header declares (`void Handler::start() {` in Network.cpp makes Network depend on Handler: the
code is Handler's, only its file is Network's). Every group of units that reach each other
through such dependencies (a strongly connected component of more than one unit) is listed with
its units and, for each dependency between two of them, the first include and the first
definition that make it, so that a reader sees where to cut.

Usage: check-circles.py [--root DIR]     (exit 0: no circle, 1: circles, 2: bad tree)
"""

import argparse
import os
import re
import sys

DAEMON = "backend"
SOURCES = (".h", ".hpp", ".cpp", ".cc")
HEADERS = (".h", ".hpp")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# A class or struct with its body (not a declaration of the name alone, not an enum class).
CLASS = re.compile(r"(?<!enum )\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?(?::[^;{}()]*)?\{")
# A definition of a member at the start of a line: an optional return or variable type (names,
# scopes, template arguments, pointers and references, nothing that makes it an expression), then
# Class::member followed by its parameters, its initial value or its end.
MEMBER = re.compile(r"^(?:[\w:<>,*& ]+?[\s*&])?((?:\w+::)*\w+)::(~?\w+)\s*(?:\(|=|;|\{)")


def unit_of(path):
    return os.path.splitext(path)[0]


def code_lines(text):
    """The lines of a source with comments blanked (line numbers kept)."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return [line.split("//", 1)[0] for line in text.split("\n")]


def daemon_files(root):
    files = []
    for directory, _, names in os.walk(os.path.join(root, DAEMON)):
        for name in names:
            if name.endswith(SOURCES):
                files.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(files)


def resolve(root, source, name):
    """The daemon file an include names: beside the including file, then at the daemon's root."""
    for candidate in (os.path.join(os.path.dirname(source), name), os.path.join(DAEMON, name)):
        candidate = os.path.normpath(candidate)
        if candidate.startswith(DAEMON + "/") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def dependencies(root):
    """{(A, B): [why, ...]} for every unit A that depends on another unit B, reasons in order."""
    files = daemon_files(root)
    lines = {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines[path] = code_lines(f.read())

    owner = {}  # class name -> the units whose headers declare it
    for path in files:
        if path.endswith(HEADERS):
            for name in CLASS.findall("\n".join(lines[path])):
                owner.setdefault(name, set()).add(unit_of(path))

    edges = {}
    for path in files:
        unit = unit_of(path)
        for number, line in enumerate(lines[path], 1):
            match = INCLUDE.match(line)
            if match:
                target = resolve(root, path, match.group(1))
                if target is not None and unit_of(target) != unit:
                    edges.setdefault((unit, unit_of(target)), []).append(
                        f'{path}:{number} includes "{match.group(1)}"')
                continue
            if not line or line[0].isspace() or line.startswith(("#", "}", "return ")):
                continue
            match = MEMBER.match(line)
            if not match:
                continue
            scope = match.group(1)
            for declaring in sorted(owner.get(scope.split("::")[-1], ())):
                if declaring != unit:
                    edges.setdefault((unit, declaring), []).append(
                        f"{path}:{number} defines {scope}::{match.group(2)}")
    return edges


def circles(units, edges):
    """The strongly connected components of more than one unit (Tarjan), each sorted."""
    after = {unit: sorted(b for (a, b) in edges if a == unit) for unit in units}
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(start):
        # Iterative, so that a long chain of units does not reach Python's recursion limit.
        work = [(start, iter(after[start]))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            unit, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(after[successor])))
                    break
                if successor in on_stack:
                    low[unit] = min(low[unit], index[successor])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[unit])
                if low[unit] == index[unit]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == unit:
                            break
                    if len(component) > 1:
                        found.append(sorted(component))

    for unit in sorted(units):
        if unit not in index:
            visit(unit)
    return sorted(found)


def report(root):
    """The lines that describe every circle; empty when there is none."""
    edges = dependencies(root)
    units = {unit_of(path) for path in daemon_files(root)}
    lines = []
    for component in circles(units, edges):
        members = set(component)
        names = ", ".join(os.path.relpath(unit, DAEMON) for unit in component)
        lines.append(f"circle of {len(component)} units: {names}")
        for (a, b), reasons in sorted(edges.items()):
            if a in members and b in members:
                short_a, short_b = os.path.relpath(a, DAEMON), os.path.relpath(b, DAEMON)
                # The first include and the first definition: either alone keeps the edge.
                shown = [next(r for r in reasons if kind in r)
                         for kind in (" includes ", " defines ") if any(kind in r for r in reasons)]
                lines.append(f"  {short_a} -> {short_b}: {'; '.join(shown)}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args().root)
    if not os.path.isdir(os.path.join(root, DAEMON)):
        print(f"check-circles: {root} holds no {DAEMON}", file=sys.stderr)
        return 2
    lines = report(root)
    for line in lines:
        print(line)
    count = sum(1 for line in lines if line.startswith("circle"))
    print(f"check-circles: {count} circle(s) among the units of {DAEMON}/")
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main())
