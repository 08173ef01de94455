// The daemon's command line, its exit statuses and where it listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Daemon.h"
#include "Eavesdropper.h"
#include "Eventually.h"
#include "Shell.h"

using namespace testsupport;

namespace {

struct RefusedArguments {
    const char* name;
    std::vector<std::string> arguments;
};

class DaemonRefusesArguments : public ::testing::TestWithParam<RefusedArguments> {};

TEST_P(DaemonRefusesArguments, ExitsWithOneAndPrintsNothing) {
    DaemonDir dir;
    writeFile(dir.file("ovpn.pid"), "0");
    std::string command = shellQuote(dir.daemon());
    for (const auto& argument : GetParam().arguments) {
        command += " " + shellQuote(argument);
    }
    std::string output;
    EXPECT_EQ(1, run(command, &output));
    EXPECT_EQ("", output);
    EXPECT_EQ("0", readFile(dir.file("ovpn.pid"))) << "pid files are left alone";
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonRefusesArguments,
                         ::testing::Values(RefusedArguments{"none", {}},
                                           RefusedArguments{"two", {"9090", "9091"}},
                                           RefusedArguments{"text", {"abc"}},
                                           RefusedArguments{"beyond32bit", {"4294967296"}}),
                         [](const auto& info) { return std::string(info.param.name); });

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

TEST(DaemonArguments, LeadingSpaceAndTrailingLetterServeThePortOnLoopbackOnly) {
    DaemonDir dir;
    TempDir out;
    const ScratchVar scratch;
    const int port = freeLoopbackPort();
    ChildProcess daemon;
    daemon.start({dir.daemon(), " " + std::to_string(port) + "x"}, out.file("output"), nullptr,
                 {scratch.mount()});
    // It says it serves once it listens.
    ASSERT_TRUE(daemon.waitForOutput("\n", 15000)) << daemon.output();
    EXPECT_EQ("Starting the server...\n", daemon.output());
    EXPECT_TRUE(accepts(port));
    std::string listening;
    run("ss -Hltn sport = :" + std::to_string(port), &listening);
    EXPECT_NE(std::string::npos, listening.find("127.0.0.1:" + std::to_string(port))) << listening;
    EXPECT_EQ(std::string::npos, listening.find("*:" + std::to_string(port))) << listening;
    EXPECT_EQ(std::string::npos, listening.find("0.0.0.0:" + std::to_string(port))) << listening;
}

// A daemon that cannot listen on its port says so on standard error and in "zavo.log" and exits
// with status 1, so that whoever started it (a service manager) knows: here another user took the
// port first, or the number is no TCP port.
TEST(DaemonArguments, ADaemonThatCannotListenExitsOneAndSaysWhy) {
    struct Row {
        const char* name;
        std::string port;
        const char* reason;
    };
    const int held = freeLoopbackPort();
    const Eavesdropper otherUser("127.0.0.1", held, kNobody);
    const std::vector<Row> rows = {
        {"held by another user", std::to_string(held), "Address already in use"},
        {"beyond the TCP ports", "65536", "not a TCP port"},
        {"negative", "-1", "not a TCP port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonDir dir;
        const ScratchVar scratch;
        std::string output;
        EXPECT_EQ(1, run(daemonCommand(dir, scratch, {row.port}), &output));
        const std::string problem =
            "cannot listen on 127.0.0.1:" + row.port + ": " + std::string(row.reason);
        EXPECT_EQ("quillon: " + problem + "; exiting\n", output);
        EXPECT_NE(std::string::npos, dir.text("zavo.log").find("Not serving: " + problem))
            << dir.text("zavo.log");
    }
    EXPECT_EQ(0, otherUser.accepted()) << "the daemon connected to the other user's listener";
}

// A socket handed over by the service manager that is not a TCP listener on 127.0.0.1 at the
// daemon's port is refused: the daemon does not serve on it, nor anywhere else.
struct HandOverCase {
    const char* name;
    HandedOverSocket::Kind kind;
    const char* address;
    int portOffset;       // the daemon's argument: the socket's port plus this
    const char* count;    // LISTEN_FDS
    const char* problem;  // {PORT}: the daemon's argument, {BOUND}: the socket's port
};

void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

class HandedOverSocketRefused : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(HandedOverSocketRefused, ExitsOneAndSaysWhy) {
    const HandOverCase& c = GetParam();
    DaemonDir dir;
    HandedOverSocket socket(c.kind, c.address);
    const int port = socket.port() + c.portOffset;
    std::unique_ptr<DaemonProcess> started;
    {
        const HandedOverSocket::Inheritable handing(socket);
        started = std::make_unique<DaemonProcess>(dir, port, nullptr, std::vector<BindMount>{},
                                                  socket.launcher(c.count));
    }
    DaemonProcess& daemon = *started;
    ASSERT_TRUE(eventually([&] { return !daemon.process().running(); }, std::chrono::seconds(30)))
        << daemon.output();
    EXPECT_EQ(std::optional<int>(1), daemon.process().exitStatus()) << daemon.output();
    std::string problem = c.problem;
    for (const auto& [name, value] :
         {std::make_pair("{PORT}", port), std::make_pair("{BOUND}", socket.port())}) {
        const std::size_t at = problem.find(name);
        if (at != std::string::npos) {
            problem.replace(at, std::string(name).size(), std::to_string(value));
        }
    }
    EXPECT_EQ(0u, daemon.output().rfind("quillon: ", 0)) << daemon.output();
    EXPECT_NE(std::string::npos, daemon.output().find(problem)) << daemon.output();
    EXPECT_EQ(std::string::npos, daemon.output().find("Starting the server")) << daemon.output();
    EXPECT_NE(std::string::npos, dir.text("zavo.log").find(problem)) << dir.text("zavo.log");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandedOverSocketRefused,
    ::testing::Values(
        HandOverCase{"AnotherPort", HandedOverSocket::Kind::Listening, "127.0.0.1", 1, "1",
                     "listening on 127.0.0.1:{PORT}: it is bound to 127.0.0.1:{BOUND}"},
        HandOverCase{"EveryAddress", HandedOverSocket::Kind::Listening, "0.0.0.0", 0, "1",
                     "listening on 127.0.0.1:{PORT}: it is bound to 0.0.0.0:{BOUND}"},
        HandOverCase{"NotListening", HandedOverSocket::Kind::Bound, "127.0.0.1", 0, "1",
                     "listening on 127.0.0.1:{PORT}: not listening"},
        HandOverCase{"Datagram", HandedOverSocket::Kind::Datagram, "127.0.0.1", 0, "1",
                     "listening on 127.0.0.1:{PORT}: not a TCP socket of IPv4"},
        HandOverCase{"TwoSockets", HandedOverSocket::Kind::Listening, "127.0.0.1", 0, "2",
                     "the service manager handed over 2 sockets"}),
    [](const auto& info) { return std::string(info.param.name); });

// The README's socket and service units are what systemd 252 accepts, and the socket is the one
// the daemon takes: 127.0.0.1 at the port the service gives it.
TEST(DaemonArguments, TheReadmesUnitsPassSystemdsCheck) {
    const std::string readme = readFile(QUILLON_SOURCE_DIR "/README.md");
    const DaemonDir dir;
    TempDir units("units");
    std::vector<std::string> paths;
    std::string both;
    for (const std::string name : {"quillon.socket", "quillon.service"}) {
        const std::string heading = "`/etc/systemd/system/" + name + "`:\n\n```ini\n";
        const std::size_t begin = readme.find(heading);
        ASSERT_NE(std::string::npos, begin) << name;
        std::string unit = readme.substr(begin + heading.size());
        unit = unit.substr(0, unit.find("```\n"));
        both += unit;
        // The installed daemon is checked to be there: the laid-out one stands in for it.
        const std::size_t installed = unit.find("/opt/quillon/quillon");
        if (installed != std::string::npos) {
            unit.replace(installed, std::string("/opt/quillon/quillon").size(), dir.daemon());
        }
        paths.push_back(units.file(name));
        writeFile(paths.back(), unit);
    }
    std::string output;
    EXPECT_EQ(0, run("/usr/bin/systemd-analyze verify " + shellQuote(paths[0]) + " " +
                         shellQuote(paths[1]),
                     &output))
        << output;
    EXPECT_EQ("", output);
    EXPECT_NE(std::string::npos, both.find("\nListenStream=127.0.0.1:9090\n")) << both;
    EXPECT_NE(std::string::npos, both.find("\nExecStart=/opt/quillon/quillon 9090\n")) << both;
}

}  // namespace
