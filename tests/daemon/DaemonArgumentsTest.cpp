// The daemon's command line, its exit statuses and where it listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Daemon.h"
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
    ASSERT_TRUE(eventually([&] { return accepts(port); })) << daemon.output();
    EXPECT_EQ("Starting the server...\n", daemon.output());
    std::string listening;
    run("ss -Hltn sport = :" + std::to_string(port), &listening);
    EXPECT_NE(std::string::npos, listening.find("127.0.0.1:" + std::to_string(port))) << listening;
    EXPECT_EQ(std::string::npos, listening.find("*:" + std::to_string(port))) << listening;
    EXPECT_EQ(std::string::npos, listening.find("0.0.0.0:" + std::to_string(port))) << listening;
}

TEST(DaemonArguments, PortInUsePrintsStartingAndExitsZero) {
    DaemonDir dir;
    const ScratchVar scratch;
    BusyLoopbackPort taken;
    std::string output;
    EXPECT_EQ(0, run(daemonCommand(dir, scratch, {std::to_string(taken.port())}), &output));
    EXPECT_EQ("Starting the server...\n", output);
}

}  // namespace
