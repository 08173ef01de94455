#!/usr/bin/python3
"""Fails when the daemon's executable imports a route export of the network library.

The daemon reads and changes routes through its own routing table (backend/host/RouteTable.h) only;
the library's route exports keep a file of deleted default routes of their own, which must never
be written or read on the daemon's behalf. The daemon still imports the library's DNS and
state-mirror exports: one of them must be among the imports, so that an empty reading (a stripped
or static executable) cannot pass.

Usage: DaemonImportsTest.py EXECUTABLE     (exit 0: clean, 1: a route export is imported)
"""

import subprocess
import sys

ROUTE_EXPORTS = {
    "DefaultGateways", "SetRoute", "SetDefaultGateway", "RemoveRoute",
    "RemoveDefaultGatewayForAddress", "RemoveDefaultGateway", "RemoveListedRoute",
    "InitNetworkRoute",
}
EXPECTED = "SetDNSForAdapter"


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    listing = subprocess.run(["nm", "-D", "--undefined-only", sys.argv[1]], check=True,
                             capture_output=True, text=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.split()}
    if EXPECTED not in imported:
        print(f"{sys.argv[1]}: {EXPECTED} is not among its imports: nothing was read")
        return 1
    wrong = sorted(ROUTE_EXPORTS & imported)
    for name in wrong:
        print(f"{sys.argv[1]} imports the network library's route export {name}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
