/*
 * Runs a Python DNS responder as a child process in a namespace and steers it through files in a
 * temporary folder. The script reads the records file and checks the hold and truncate flag files
 * afresh on every question, so a test changes its behaviour without restarting it. The script logs
 * each question as a query line, and queries and waitForQueries count those lines in the captured
 * output. The constructor writes the script and an empty records file, starts it and waits until
 * it prints serving.
 */
#include "NameServer.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "NetNamespace.h"

namespace testsupport {

namespace {

// The server: one thread per question, so that a held one keeps no other from its answer.
const char* const kServer = R"PY(
import os, socket, struct, sys, threading, time
address, folder = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ':' in address else socket.AF_INET
types = {1: 'A', 28: 'AAAA'}

def flag(name):
    return os.path.exists(os.path.join(folder, name))

def records():
    try:
        with open(os.path.join(folder, 'records')) as f:
            return [line.split() for line in f if len(line.split()) == 3]
    except OSError:
        return []

def question(packet):
    at, labels = 12, []
    while packet[at]:
        labels.append(packet[at + 1:at + 1 + packet[at]].decode('ascii', 'replace'))
        at += 1 + packet[at]
    qtype, qclass = struct.unpack('!HH', packet[at + 1:at + 5])
    return '.'.join(labels).lower(), qtype, packet[12:at + 5]

def answer(packet, transport):
    ident, flags = struct.unpack('!HH', packet[:4])
    name, qtype, asked = question(packet)
    print('query %s %s %s' % (transport, name, types.get(qtype, str(qtype))), flush=True)
    while flag('hold'):
        time.sleep(0.02)
    if transport == 'udp' and flag('truncate'):
        return struct.pack('!HHHHHH', ident, 0x8380 | (flags & 0x0100), 1, 0, 0, 0) + asked
    family_of = {'A': socket.AF_INET, 'AAAA': socket.AF_INET6}
    known = [r for r in records() if r[0].lower() == name or
             (r[0].startswith('*.') and name.endswith(r[0][1:].lower()))]
    found = [r for r in known if r[1] == types.get(qtype)]
    body = b''
    for r in found:
        data = socket.inet_pton(family_of[r[1]], r[2])
        body += struct.pack('!HHHIH', 0xc00c, qtype, 1, 5, len(data)) + data
    rcode = 0 if known else 3
    return struct.pack('!HHHHHH', ident, 0x8180 | (flags & 0x0100) | rcode, 1, len(found), 0,
                       0) + asked + body

def serve_udp(sock):
    while True:
        packet, peer = sock.recvfrom(4096)
        def one(packet=packet, peer=peer):
            try:
                sock.sendto(answer(packet, 'udp'), peer)
            except Exception as e:
                print('error %s' % e, flush=True)
        threading.Thread(target=one, daemon=True).start()

def serve_tcp(listener):
    while True:
        conn, _ = listener.accept()
        def one(conn=conn):
            try:
                with conn:
                    while True:
                        head = conn.recv(2, socket.MSG_WAITALL)
                        if len(head) < 2:
                            return
                        packet = conn.recv(struct.unpack('!H', head)[0], socket.MSG_WAITALL)
                        reply = answer(packet, 'tcp')
                        conn.sendall(struct.pack('!H', len(reply)) + reply)
            except Exception as e:
                print('error %s' % e, flush=True)
        threading.Thread(target=one, daemon=True).start()

udp = socket.socket(family, socket.SOCK_DGRAM)
udp.bind((address, 53))
tcp = socket.socket(family, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((address, 53))
tcp.listen(16)
threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
print('serving', flush=True)
serve_udp(udp)
)PY";

// A flag is on while its file exists, whatever the file holds, since the script only tests for
// existence; unlinking a file that is not there leaves the flag off and its error is ignored.
void setFlag(const TempDir& dir, const std::string& name, bool on) {
    if (on) {
        writeFile(dir.file(name), "");
    } else {
        ::unlink(dir.file(name).c_str());
    }
}

}  // namespace

NameServer::NameServer(const NetNamespace& ns, const std::string& address)
    : serverAddress(address) {
    writeFile(dir.file("server.py"), kServer);
    // With empty records every question gets NXDOMAIN and no answer records until setRecords gives
    // some.
    writeFile(dir.file("records"), "");
    // With -u the script's prints reach the log without buffering; its two arguments are the
    // address to bind and the folder holding records and flags.
    server.start({"/usr/bin/python3", "-u", dir.file("server.py"), address, dir.path()},
                 dir.file("log"), &ns);
    // The script prints serving only after binding port 53 for UDP and TCP, so both transports
    // accept questions once this passes; if a bind fails, no serving line appears and this throws
    // with the log.
    if (!server.waitForOutput("serving", 10000)) {
        throw std::runtime_error("the name server did not start: " + server.output());
    }
}

void NameServer::setRecords(const std::string& lines) {
    // Whole at once: a question never reads half of it.
    writeFile(dir.file("records.new"), lines);
    ::rename(dir.file("records.new").c_str(), dir.file("records").c_str());
}

// Each held question polls the flag every 20 ms, so clearing it releases all waiting questions at
// about that delay.
void NameServer::hold(bool held) { setFlag(dir, "hold", held); }

// Only UDP replies change: they repeat the question with no records, while TCP questions are still
// answered from the records.
void NameServer::truncateUdp(bool truncated) { setFlag(dir, "truncate", truncated); }

// Counts log lines starting "query TRANSPORT NAME " with the trailing space, so a.test matches
// "query udp a.test A" but not "query udp a.test.x A"; the name must equal the lowercased dotted
// form the script prints.
std::size_t NameServer::queries(const std::string& name, const std::string& transport) const {
    const std::string text = server.output();
    std::size_t count = 0;
    for (const std::string& kind : {std::string("udp"), std::string("tcp")}) {
        // An empty transport counts both kinds; any word other than udp or tcp counts nothing.
        if (transport.empty() || transport == kind) {
            count += countOf(text, "query " + kind + " " + name + " ");
        }
    }
    return count;
}

bool NameServer::waitForQueries(const std::string& name, std::size_t count, int timeoutMs,
                                const std::string& transport) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The log is checked before every deadline test, so a count of 0 returns true at once, and the
    // last check falls after the final 10 ms sleep.
    while (queries(name, transport) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
