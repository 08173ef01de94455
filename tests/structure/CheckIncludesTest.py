#!/usr/bin/python3
"""Runs the include check over a tree with known wrong includes and compares its findings."""

import subprocess
import sys

script, tree = sys.argv[1], sys.argv[2]
result = subprocess.run([sys.executable, script, "--root", tree], capture_output=True, text=True)
found = [line for line in result.stdout.splitlines() if not line.startswith("check-includes:")]

expected = [
    'backend/Daemon.h:3: "management/Thing.h" is not a public header of the libraries '
    "(ostrel/src/management/Thing.h)",
    'backend/Daemon.h:7: "Missing.h" is not a header of this tree',
    'native/kestrin/src/management/Manager.h:3: "../../../../ostrel/src/management/Thing.h" '
    "reaches into the other library (ostrel/src/management)",
    'native/kestrin/src/management/Manager.h:4: "management/Missing.h" is not a header of this tree',
    'native/kestrin/src/utils/Printer.h:3: "bridges/Exports.h" includes native/kestrin/src/bridges, '
    "above native/kestrin/src/utils",
    'ostrel/src/api/AThing.h:3: "management/Thing.h" includes ostrel/src/management, '
    "above ostrel/src/api",
    'ostrel/src/management/UsesDaemon.h:3: "../../../backend/Helper.h" '
    "reaches into the other library (backend)",
]

failures = []
if result.returncode != 1:
    failures.append(f"exit code {result.returncode}, expected 1")
if found != expected:
    failures.append("findings differ:\n  got:\n    " + "\n    ".join(found) +
                    "\n  expected:\n    " + "\n    ".join(expected))
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
