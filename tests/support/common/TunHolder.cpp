/*
 * Starts a Python child that opens the tun device inside a namespace and waits for its ready line,
 * and searches a namespace's IPv4 routes for a text fragment.
 */
#include "TunHolder.h"

#include <gtest/gtest.h>

#include "IpJson.h"

namespace testsupport {

namespace {

const char* const kTunHolder =
    "import fcntl, os, struct, time\n"
    "fd = os.open('/dev/net/tun', os.O_RDWR)\n"
    "fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', b'tun0', 0x1001))\n"
    "print('ready', flush=True)\n"
    "time.sleep(100000)\n";

}  // namespace

void holdTunDevice(ChildProcess& process, const std::string& outputFile, const NetNamespace& ns) {
    process.start({"/usr/bin/python3", "-c", kTunHolder}, outputFile, &ns);
    // The script prints ready only after its ioctl returned, since a failure raises and ends it
    // first.
    EXPECT_TRUE(process.waitForOutput("ready", 10000)) << process.output();
}

bool hasIpv4Route(const NetNamespace& ns, const std::string& fragment) {
    const NetNamespace::Enter inside(ns);
    for (const std::string& line : ipv4RouteLines(false)) {
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace testsupport
