// The C host and the Java host each drive one full session through the engine's exports, run
// inside the test network's client namespace against a real OpenVPN server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OpenVpnTestNetwork.h"
#include "SessionNetwork.h"
#include "Shell.h"

using testsupport::shellQuote;

namespace {

using testsupport::kOpenVpn;

class HostSessionTest : public testsupport::SessionNetworkTest {
protected:
    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        testsupport::writeFile(work.file("client.ovpn"), network->clientConfig(), 0600);
    }

    // The host's arguments: work directory, OpenVPN, configuration file, user, password.
    std::string sessionArguments() const {
        return shellQuote(work.path()) + " " + kOpenVpn + " " +
               shellQuote(work.file("client.ovpn")) + " " + shellQuote(network->userName()) + " " +
               shellQuote(network->password());
    }

    // Runs the host in the client namespace and checks what it reports and what it leaves.
    void runSession(const std::string& command) {
        std::string output;
        const int status = network->clientNamespace().exec(command, &output);
        EXPECT_EQ(status, 0) << output << "--- server\n" << network->serverLog();
        EXPECT_NE(output.find("session: complete, tunnel address '" +
                              network->firstClientAddress() + "'"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("no error reported"), std::string::npos) << output;
        std::string left;
        testsupport::run("ip netns pids " + network->clientNamespace().name(), &left);
        EXPECT_EQ(left, "") << "processes left in the client namespace";
        hostOutput = output;
    }

    testsupport::TempDir work{"hostwork"};
    std::string hostOutput;
};

TEST_F(HostSessionTest, TheCHostDrivesAFullSession) {
    runSession(std::string(OSTREL_C_HOST) + " " + sessionArguments());
}

TEST_F(HostSessionTest, TheJavaHostDrivesAFullSessionUnderCheckJni) {
    const std::string environment = OSTREL_JVM_ENVIRONMENT;
    runSession((environment.empty() ? "" : "env " + environment + " ") + OSTREL_JAVA +
               " -Xcheck:jni -Djava.library.path=" + OSTREL_LIBRARY_DIR + " -cp " +
               OSTREL_JAVA_CLASS_PATH + " ostreljava.bridge.test.SessionHost " +
               sessionArguments());
    EXPECT_EQ(hostOutput.find("WARNING in native method"), std::string::npos) << hostOutput;
    EXPECT_EQ(hostOutput.find("FATAL ERROR in native method"), std::string::npos) << hostOutput;
}

}  // namespace
