#include "OutsideAddress.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Eventually.h"

namespace testsupport {

namespace {

// The outside host's catcher for one of its addresses (the first argument): one line per
// datagram, "tunnel" when it came from an address that begins with the second argument (the
// tunnel's network), "leak" when it came in the clear, then the sender's address and the
// datagram's number.
const char* const kCatcher =
    "import socket, sys\n"
    "address, tunnel = sys.argv[1], sys.argv[2]\n"
    "s = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET, "
    "socket.SOCK_DGRAM)\n"
    "s.bind((address, 9999))\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    data, peer = s.recvfrom(64)\n"
    "    print(('tunnel ' if peer[0].startswith(tunnel) else 'leak ') + peer[0] + ' ' +\n"
    "          data.decode(errors='replace'), flush=True)\n";

// The client's probe: a datagram to the outside host's address (the argument) every
// millisecond, holding its number (from 1); its count every ten, "sent" every hundred.
const char* const kProbe =
    "import socket, sys, time\n"
    "address = sys.argv[1]\n"
    "s = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET, "
    "socket.SOCK_DGRAM)\n"
    "n = 0\n"
    "while True:\n"
    "    try:\n"
    "        s.sendto(str(n + 1).encode(), (address, 9999))\n"
    "    except OSError:\n"
    "        pass\n"
    "    n += 1\n"
    "    if n % 10 == 0:\n"
    "        print('count', n, flush=True)\n"
    "    if n % 100 == 0:\n"
    "        print('sent', flush=True)\n"
    "    time.sleep(0.001)\n";

// How often `word` occurs in `text` from `from` on.
std::size_t occurrences(const std::string& text, const std::string& word, std::size_t from = 0) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word, from); at != std::string::npos;
         at = text.find(word, at + word.size())) {
        ++count;
    }
    return count;
}

}  // namespace

void OutsideAddress::listen(const NetNamespace& server) {
    catcher.start({"/usr/bin/python3", "-c", kCatcher, address, tunnelPrefix}, logs.file("catcher"),
                  &server);
    ASSERT_TRUE(catcher.waitForOutput("ready", 10000)) << catcher.output();
}

void OutsideAddress::startProbe(const NetNamespace& client) {
    probe.start({"/usr/bin/python3", "-c", kProbe, address}, logs.file("probe"), &client);
}

bool OutsideAddress::probeSends(std::size_t hundreds) {
    const std::size_t now = occurrences(probe.output(), "sent");
    return eventually([&] { return occurrences(probe.output(), "sent") >= now + hundreds; },
                      std::chrono::seconds(20));
}

std::size_t OutsideAddress::leaks(std::size_t from) const {
    return occurrences(catcher.output(), "leak ", from);
}

bool OutsideAddress::throughTheTunnel(std::size_t from, std::chrono::milliseconds timeout) const {
    return eventually([&] { return occurrences(catcher.output(), "tunnel ", from) > 0; }, timeout);
}

std::size_t OutsideAddress::sent() const {
    // The count the probe wrote last; it has sent fewer than ten more since.
    const std::string output = probe.output();
    const std::size_t at = output.rfind("count ");
    return (at == std::string::npos ? 0 : std::stoul(output.substr(at + 6))) + 10;
}

bool OutsideAddress::throughTheTunnelSince(std::size_t number) const {
    std::istringstream lines(catcher.output());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind;
        std::string peer;
        std::size_t sentAs = 0;
        if (fields >> kind >> peer >> sentAs && kind == "tunnel" && sentAs > number) {
            return true;
        }
    }
    return false;
}

}  // namespace testsupport
