#!/usr/bin/python3
"""Runs the circle check over small daemon trees and compares its findings with what they hold."""

import os
import subprocess
import sys

script, fixtures = sys.argv[1], sys.argv[2]

# (tree, exit code, findings): circles made by includes alone, by an include one way and a
# definition of the other unit's member the other way, and a tree whose dependencies all run
# one way (a member of a lower unit defined above it, a unit of its own members, main.cpp).
CASES = [
    ("circles", 1, [
        "circle of 3 units: Alpha, Beta, Gamma",
        '  Alpha -> Beta: backend/Alpha.h:3 includes "Beta.h"',
        '  Beta -> Gamma: backend/Beta.cpp:3 includes "Gamma.h"',
        '  Gamma -> Alpha: backend/Gamma.h:3 includes "Alpha.h"; '
        "backend/Gamma.cpp:5 defines Alpha::stop",
        "circle of 2 units: Handler, Network",
        '  Handler -> Network: backend/Handler.h:3 includes "Network.h"',
        "  Network -> Handler: backend/Network.cpp:5 defines Handler::name",
    ]),
    ("clean", 0, []),
]

failures = []
for tree, code, expected in CASES:
    result = subprocess.run([sys.executable, script, "--root", os.path.join(fixtures, tree)],
                            capture_output=True, text=True)
    found = [line for line in result.stdout.splitlines() if not line.startswith("check-circles:")]
    if result.returncode != code:
        failures.append(f"{tree}: exit code {result.returncode}, expected {code}")
    if found != expected:
        failures.append(f"{tree}: findings differ:\n  got:\n    " + "\n    ".join(found) +
                        "\n  expected:\n    " + "\n    ".join(expected))
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
