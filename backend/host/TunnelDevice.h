#pragma once

#include <string>
#include <vector>

// The tunnel as the kernel knows it: the tun device an OpenVPN process holds open, never an
// interface found by an address that a VPN server chose.

struct TunnelDevice {
    std::string name;
    int index = 0;  // the kernel's interface index; 0 when there is none
    // The device's addresses of both families, as inet_ntop writes them.
    std::vector<std::string> addresses;

    bool holds(const std::string& address) const;
};

// The device name of a tun descriptor's fdinfo text (its "iff:" line); "" when the text has
// none. Pure.
std::string tunNameFromFdinfo(const std::string& fdinfo);

// The tun device that the process `pid` holds open through /dev/net/tun (the first such
// descriptor), with its index and addresses in the caller's network namespace. False when the
// process is gone, is not root's, holds no tun device, or the device is gone. Reads /proc;
// any thread; no lock.
bool findTunnelDevice(long long pid, TunnelDevice& device);

// The name of an interface other than `except` that holds `address` (IPv4 or IPv6 text); ""
// when none does or the text is no address.
std::string interfaceHolding(const std::string& address, const std::string& except);
