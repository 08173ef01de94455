/*
 * Drives `VpnManager` against a `FakeBuilder` whose numbered fake commands are given bodies that
 * copy their payloads into a shared `Seen` record. From the tests' logs, 0 is start, 1 stop, 2
 * connect, 3 disconnect, 4 the crash handler, 5 the connection failure handler and 8 re-authorize.
 * The builder's journal records the order of command runs, receiver start/stop and component
 * destruction, and the tests compare that order. Logins can be held open with the
 * `loginEntered`/`loginRelease` latches so that other operations run on `testsupport::Background`
 * threads while a login is under way. Log checks read the `EngineLogRecorder` and keep only lines
 * in the manager's category. Asynchronous notifications are awaited with `eventually` or a bounded
 * `finishedWithin`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "EngineLogRecorder.h"
#include "FakeEngine.h"
#include "OpenVpnTestNetwork.h"
#include "api/CommandArgs.h"
#include "management/VpnManager.h"

using namespace ostrel::api;
using ostrel::management::VpnManager;
using testsupport::eventually;
using testsupport::FakeBuilder;
using testsupport::Latch;

namespace {

// The manager logs under its class's type name.
const std::string managerCategory = typeid(VpnManager).name();

// What the fake commands were given, copied while the payload was valid.
struct Seen {
    // Guards every field below, because fake command bodies and subscribers run on the channel's
    // and background threads as well as on the test thread.
    std::mutex mutex;
    std::optional<StartArgs> start;
    std::vector<ConnectArgs> connects;
    std::vector<std::string> details4, details5;
    std::vector<AuthenticationCredentials> credentials;
    // Kept only to compare with the process manager's address. It is never dereferenced through
    // this field.
    void* stopPayload = nullptr;
    // Directories of the runs whose owner the manager has released.
    std::vector<int> releasedDirectories;
};

// A manager built from fakes; the fake commands copy their payloads into `seen`.
class ManagerTest : public ::testing::Test {
protected:
    // Registers fakes for commands 0–5 and 8. Tests that need a different set call `build` again.
    void SetUp() override { build({0, 1, 2, 3, 4, 5, 8}); }

    void TearDown() override { release(); }

    // Releases any earlier manager first, so a test that rebuilds (as `build({})` does) does not
    // leak the one made in `SetUp`.
    void build(std::vector<int> numbers) {
        release();
        builder = boost::make_shared<FakeBuilder>(numbers);
        manager = new VpnManager(builder);
        // Returns nullptr for numbers not registered with the builder, so bodies are attached only
        // to fakes that exist. `build({})` attaches none.
        auto command = [this](int n) {
            return builder->commands.count(n) ? builder->commands[n] : nullptr;
        };
        if (auto c = command(0)) {
            c->body = [this](void* p) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                auto* args = static_cast<StartArgs*>(p);
                seen.start.emplace(*args);
                // Marks the fake process as running, so a later `start` sees a live process and
                // launches nothing, until a test clears the flag by hand.
                fakeOf(args->processManager)->isRunning = true;
                // Like the real command: the password OpenVPN was started with.
                const int run = runs(0);
                args->managementPassword = "password of run " + std::to_string(run);
                args->managementSocket = "/socket of run " + std::to_string(run);
                Seen* record = &seen;
                // A shared_ptr holding a null pointer is used only for its deleter. The deleter
                // appends the run number when the manager drops its last copy, which is how the
                // tests see when each run's directory is released. It captures a `Seen*` rather
                // than `this` so it needs only the record.
                args->managementDirectory =
                    std::shared_ptr<void>(static_cast<void*>(nullptr), [record, run](void*) {
                        std::lock_guard<std::mutex> lock(record->mutex);
                        record->releasedDirectories.push_back(run);
                    });
                return nullptr;
            };
        }
        if (auto c = command(1)) {
            c->body = [this](void* p) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.stopPayload = p;
                // `fakeOf` turns the payload, the process manager's address, back into the fake so
                // the stop is visible to the tests.
                fakeOf(p)->stop();
                return nullptr;
            };
        }
        if (auto c = command(2)) {
            // The copy is made in its own scope so `seen.mutex` is not held while the login blocks
            // on `loginRelease`. Other threads' commands can still record meanwhile.
            c->body = [this](void* p) -> void* {
                {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    seen.connects.push_back(*static_cast<ConnectArgs*>(p));
                }
                if (loginHeld) {
                    loginEntered.open();
                    loginRelease.waitOpen();
                }
                // A non-null result is a successful login. `workerStandIn` exists only to provide
                // a valid non-null address, and returning nullptr makes the manager treat the
                // login as failed.
                return loginSucceeds ? &workerStandIn : nullptr;
            };
        }
        // Like the real failure handlers: the crash handler disconnects and stops, the
        // connection failure handler disconnects.
        if (auto c = command(4)) {
            // The lock is dropped before calling back into the manager. `stop` runs command 1,
            // whose body locks the same non-recursive mutex, so holding it here would deadlock.
            c->body = [this](void* p) {
                {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    seen.details4.push_back(static_cast<const char*>(p));
                }
                manager->disconnect();
                manager->stop();
                return nullptr;
            };
        }
        if (auto c = command(5)) {
            c->body = [this](void* p) {
                {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    seen.details5.push_back(static_cast<const char*>(p));
                }
                manager->disconnect();
                return nullptr;
            };
        }
        if (auto c = command(8)) {
            c->body = [this](void* p) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.credentials.push_back(*static_cast<AuthenticationCredentials*>(p));
                return nullptr;
            };
        }
    }

    // The payload is the address of the `AProcessManager` sub-object. Converting `void*` back to
    // that base first and then down to the fake yields the right address even if the base is not
    // at offset zero.
    static testsupport::FakeProcessManager* fakeOf(void* processManager) {
        return static_cast<testsupport::FakeProcessManager*>(
            static_cast<AProcessManager*>(processManager));
    }

    // Nulling the pointer lets `TearDown` call this again after a test has released the manager
    // itself; `ReleaseDefault` then receives nullptr.
    void release() {
        AManager::ReleaseDefault(manager);
        manager = nullptr;
    }

    // `at` throws for a number that was never registered, rather than inventing a command.
    int runs(int number) { return builder->commands.at(number)->runs(); }

    // Lines come back in recording order, so callers can slice off the ones logged after a given
    // point.
    std::vector<std::string> managerLines(const std::string& level) {
        std::vector<std::string> found;
        for (const auto& line : logger.lines()) {
            if (logger.levelName(line.level) == level && line.category == managerCategory) {
                found.push_back(line.message);
            }
        }
        return found;
    }

    // Requires an exact match of the whole message, not a substring.
    bool logged(const std::string& level, const std::string& message) {
        for (const auto& line : managerLines(level)) {
            if (line == message) {
                return true;
            }
        }
        return false;
    }

    // The socket and port the next connect would use, read from the connect payload.
    std::string socketOfNextConnect() {
        manager->connect("u", "p");
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.connects.empty() ? "?"
                                     : seen.connects.back().host + "|" + seen.connects.back().port;
    }

    // Runs `operation` on another thread; false when it did not finish within ten seconds.
    static bool finishes(std::function<void()> operation) {
        testsupport::Background running(std::move(operation));
        return running.finishedWithin(std::chrono::seconds(10));
    }

    // The work directory contains a space and the config text contains newlines, so the tests can
    // confirm that both reach the launch command unchanged.
    static AManager::StartArguments arguments() {
        AManager::StartArguments a;
        a.workDir = "/tmp/work dir";
        a.openVpnPath = testsupport::kOpenVpn;
        a.configText = "client\nremote 10.0.0.1\n";
        a.caCertName = "ca.crt";
        a.isConfigRouting = true;
        return a;
    }

    testsupport::EngineLogRecorder logger;
    boost::shared_ptr<FakeBuilder> builder;
    VpnManager* manager = nullptr;
    Seen seen;
    // Read by the connect body when the login returns, so it must be set before the connect it is
    // meant to affect.
    bool loginSucceeds = true;
    // With it set, a login waits for `loginRelease` after opening `loginEntered`.
    std::atomic<bool> loginHeld{false};
    Latch loginEntered, loginRelease;
    int workerStandIn = 0;
};

TEST_F(ManagerTest, NewManagerHasNoProcessAndSetPortChangesNothing) {
    // No process has been launched yet, so the id is 0.
    EXPECT_EQ(0, manager->id());
    EXPECT_EQ("|", socketOfNextConnect()) << "no socket before a start, and never a port";
    // The disconnect ends the first login so that the next connect logs in again and records a
    // fresh payload whose port can be checked.
    manager->disconnect();
    manager->setManagementPort(31337);
    EXPECT_EQ("|", socketOfNextConnect());
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ("u", seen.connects.back().userName);
    EXPECT_EQ("p", seen.connects.back().password);
}

TEST_F(ManagerTest, StartHandsTheArgumentsToTheLaunchCommandAndSearchesNoPort) {
    AManager::StartArguments a = arguments();
    manager->start(a);

    ASSERT_EQ(1, runs(0));
    const StartArgs s = *seen.start;
    EXPECT_EQ("/tmp/work dir", s.workDir);
    EXPECT_EQ(testsupport::kOpenVpn, s.openVpnPath);
    EXPECT_EQ("client\nremote 10.0.0.1\n", s.configText);
    EXPECT_EQ("ca.crt", s.caCertName);
    EXPECT_TRUE(s.isConfigRouting);
    // The start payload carries the process manager as a pointer to its `AProcessManager` base, so
    // the fake is compared through the same upcast.
    EXPECT_EQ(static_cast<AProcessManager*>(builder->process.get()), s.processManager);
    EXPECT_EQ(0, builder->ports->searches);
    EXPECT_TRUE(logged("info", "Start the OpenVPN process"));
    EXPECT_EQ(builder->process->pid, manager->id());
    // The socket the launch made is the one connect uses, with the password the launch drew.
    EXPECT_EQ("/socket of run 1|", socketOfNextConnect());
    EXPECT_EQ("password of run 1", seen.connects.back().managementPassword);
    // Disconnecting alone keeps run 1's directory, because OpenVPN is still running; only `stop`
    // drops it.
    manager->disconnect();
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_TRUE(seen.releasedDirectories.empty()) << "kept while OpenVPN runs";
    }
    manager->stop();
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.releasedDirectories, std::vector<int>{1}) << "released at the stop";
    }
    // This second start reaches the fake again because `stop` ended run 1.
    manager->start(a);
    EXPECT_EQ("/socket of run 2|", socketOfNextConnect());
    EXPECT_EQ("password of run 2", seen.connects.back().managementPassword);
    manager->disconnect();
    // Release drops run 2's directory. `release` nulls `manager`, so `TearDown` passes nullptr
    // afterwards.
    release();
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.releasedDirectories, (std::vector<int>{1, 2})) << "released with the manager";
}

TEST_F(ManagerTest, SecondStartWhileRunningLaunchesNothing) {
    AManager::StartArguments a = arguments();
    manager->start(a);
    manager->connect("u", "p");
    const std::string firstSocket = seen.connects.back().host;

    // The fake process still reports running, so this start must launch nothing, search no port
    // and run neither failure handler (4) nor disconnect (3).
    manager->start(a);

    EXPECT_EQ(0, builder->ports->searches);
    EXPECT_EQ(1, runs(0));
    EXPECT_EQ(0, runs(4));
    EXPECT_EQ(0, runs(3));
    EXPECT_TRUE(builder->process->isRunning);
    EXPECT_TRUE(logged("info", "The OpenVPN process is already started"));
    // After a disconnect the next connect logs in again, and its payload still names run 1's
    // socket because no new launch happened.
    manager->disconnect();
    EXPECT_EQ(firstSocket + "|", socketOfNextConnect());
}

TEST_F(ManagerTest, StartAfterTheProcessEndedLaunchesAgain) {
    AManager::StartArguments a = arguments();
    manager->start(a);
    // Simulates a process that ended before its exit event arrived. The next start must relaunch
    // and drop the ended run's directory.
    builder->process->isRunning = false;  // ended, its exit not yet handled
    manager->start(a);
    EXPECT_EQ(2, runs(0));
    EXPECT_FALSE(logged("info", "The OpenVPN process is already started"));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.releasedDirectories, std::vector<int>{1}) << "the ended run's directory goes";
}

// No TCP port is needed any more: a port search that finds nothing does not stop the start.
TEST_F(ManagerTest, StartNeedsNoFreePort) {
    // Makes the fake port finder come back empty; `finishes` makes a start that waited on a port
    // fail rather than hang.
    builder->ports->port = 0;
    AManager::StartArguments a = arguments();
    ASSERT_TRUE(finishes([&] { manager->start(a); }));
    EXPECT_EQ(1, runs(0));
    EXPECT_EQ(0, runs(4));
    EXPECT_EQ(0, builder->ports->searches);
    EXPECT_EQ("/socket of run 1|", socketOfNextConnect());
}

// A second connect while a login runs, from another thread, starts no second login; nor does
// one while the connection is up. The running login goes on to its one outcome.
TEST_F(ManagerTest, ConnectWhileALoginRunsOrAConnectionIsUpStartsNoOtherLogin) {
    AManager::StartArguments a = arguments();
    manager->start(a);
    // Holds the first login inside command 2 until `loginRelease` opens, so the later connects
    // arrive while it is under way.
    loginHeld = true;
    testsupport::Background first([&] { manager->connect("u", "p"); });
    ASSERT_TRUE(loginEntered.waitOpen());
    std::vector<std::unique_ptr<testsupport::Background>> others;
    for (int i = 0; i < 4; ++i) {
        others.emplace_back(new testsupport::Background([&] { manager->connect("u", "p"); }));
    }
    for (auto& other : others) {
        EXPECT_TRUE(other->finishedWithin(std::chrono::seconds(10)))
            << "a second connect does not wait for the first";
    }
    // Only the held login ran command 2; the four other connects only logged that a connection was
    // under way.
    EXPECT_EQ(1, runs(2));
    EXPECT_TRUE(logged("info", "A connection to the OpenVPN Management Interface is under way"));
    loginRelease.open();
    ASSERT_TRUE(first.finishedWithin(std::chrono::seconds(10)));
    // Once the login succeeded, a further connect finds the connection up and starts no login.
    manager->connect("u", "p");
    EXPECT_EQ(1, runs(2));
    EXPECT_TRUE(logged("info", "Connection to the OpenVPN Management Interface already exists"));
    // After a disconnect, the next connect logs in again.
    loginHeld = false;
    manager->disconnect();
    manager->connect("u", "p");
    EXPECT_EQ(2, runs(2));
}

// A failed login ends the attempt: the next connect tries again.
TEST_F(ManagerTest, AFailedLoginLetsTheNextConnectTry) {
    loginSucceeds = false;
    // The first login returned nullptr, so the manager holds no connection and the second connect
    // logs in again.
    manager->connect("u", "p");
    manager->connect("u", "p");
    EXPECT_EQ(2, runs(2));
}

// Credentials longer than OpenVPN takes are not sent: no login runs, AuthenticationFailed is
// raised and the refusal is logged. The longest accepted ones are sent unchanged.
TEST_F(ManagerTest, OverlongCredentialsAreNotSent) {
    std::vector<int> stateEvents;
    std::mutex eventsMutex;
    manager->subscribeOnStateChanges([&](ENotificationTypes t, const char*) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        stateEvents.push_back(t);
    });
    // The longest credential is exactly `cMaxCredentialBytes` bytes; `tooLong` is one byte more.
    // Each refused pair has at least one over-long field.
    const std::string longest(AManager::cMaxCredentialBytes, 'x');
    const std::string tooLong = longest + "y";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {tooLong, "p"}, {"u", tooLong}, {tooLong, tooLong}};
    for (const auto& credentials : refused) {
        manager->connect(credentials.first, credentials.second);
    }
    EXPECT_EQ(0, runs(2));
    // State events are delivered asynchronously, so the test waits until one event has arrived per
    // refused pair.
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lock(eventsMutex);
            return stateEvents.size() == refused.size();
        },
        std::chrono::seconds(10)));
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        EXPECT_EQ(stateEvents, std::vector<int>(refused.size(), AuthenticationFailed));
    }
    // One error line per refusal, and no others, since nothing failed earlier in this test.
    EXPECT_EQ(managerLines("error").size(), refused.size());

    manager->connect(longest, longest);
    ASSERT_EQ(1, runs(2));
    EXPECT_EQ(seen.connects.back().userName, longest);
    EXPECT_EQ(seen.connects.back().password, longest);
}

TEST_F(ManagerTest, ConnectReAuthorizeDisconnectFollowTheConnectionState) {
    // Before any connection, re-authorize must not run command 8.
    manager->reAuthorize("u", "p");
    EXPECT_EQ(0, runs(8));
    EXPECT_TRUE(logged("info",
                       "Re-authentication is not possible as there's no connection to OpenVPN "
                       "Management console yet"));

    manager->connect("user", "secret");
    EXPECT_EQ(1, runs(2));
    EXPECT_TRUE(builder->journal->contains("receiver start"));

    manager->connect("user", "secret");
    EXPECT_EQ(1, runs(2));
    EXPECT_TRUE(logged("info", "Connection to the OpenVPN Management Interface already exists"));

    manager->reAuthorize("again", "pass word");
    ASSERT_EQ(1, runs(8));
    EXPECT_EQ("again", seen.credentials[0].userName);
    EXPECT_EQ("pass word", seen.credentials[0].password);

    // After the disconnect there is no connection, so the later re-authorize again runs nothing.
    // The journal shows the receiver stopped before command 3.
    manager->disconnect();
    EXPECT_EQ(1, runs(3));
    manager->reAuthorize("u", "p");
    EXPECT_EQ(1, runs(8));
    const auto entries = builder->journal->entries();
    const std::vector<std::string> expected = {"command 2", "receiver start", "command 8",
                                               "receiver stop", "command 3"};
    EXPECT_EQ(expected, entries);
}

TEST_F(ManagerTest, FailedLoginLeavesTheManagerDisconnected) {
    loginSucceeds = false;
    manager->connect("u", "p");
    // A failed login logs this error and never starts the receiver.
    EXPECT_TRUE(logged("error", "Cannot connect to the OpenVPN Management console"));
    EXPECT_FALSE(builder->journal->contains("receiver start"));
    manager->reAuthorize("u", "p");
    EXPECT_EQ(0, runs(8));
    manager->connect("u", "p");
    EXPECT_EQ(2, runs(2));
}

TEST_F(ManagerTest, DisconnectDuringTheLoginWins) {
    loginHeld = true;
    testsupport::Background login([&] { manager->connect("u", "p"); });
    ASSERT_TRUE(loginEntered.waitOpen());
    // Disconnect runs while command 2 is held. When the login then returns successfully, the
    // manager runs command 3 a second time instead of starting the receiver, as the expected
    // journal shows.
    manager->disconnect();
    loginRelease.open();
    ASSERT_TRUE(login.finishedWithin(std::chrono::seconds(10)));

    // The login's connection is closed again, no receiver starts, and the manager stays
    // disconnected: a new connect logs in again.
    const std::vector<std::string> expected = {"command 2", "receiver stop", "command 3",
                                               "command 3"};
    EXPECT_EQ(expected, builder->journal->entries());
    manager->reAuthorize("u", "p");
    EXPECT_EQ(0, runs(8));
    loginHeld = false;
    manager->connect("u", "p");
    EXPECT_EQ(2, runs(2));
    EXPECT_TRUE(builder->journal->contains("receiver start"));
}

// A stop while a login is under way ends that login first: whatever the login raises belongs to
// the stopped run and comes before stop returns, and the login leaves the manager disconnected.
TEST_F(ManagerTest, StopWaitsForTheLoginUnderWay) {
    AManager::StartArguments a = arguments();
    manager->start(a);
    loginHeld = true;
    testsupport::Background login([&] { manager->connect("u", "p"); });
    ASSERT_TRUE(loginEntered.waitOpen());
    testsupport::Background stopping([&] { manager->stop(); });
    // A quiet window: the stop must still be waiting for the held login.
    EXPECT_FALSE(stopping.finishedWithin(std::chrono::milliseconds(300)))
        << "stop returned while its run's login was still under way";
    EXPECT_TRUE(builder->journal->contains("command 3")) << "the stop interrupts the login";
    loginRelease.open();
    // `stop` may return only after the login is released and finished.
    ASSERT_TRUE(stopping.finishedWithin(std::chrono::seconds(10)));
    // The login has ended inside the manager; its call may still be returning on its thread.
    ASSERT_TRUE(login.finishedWithin(std::chrono::seconds(10)));
    manager->reAuthorize("u", "p");
    // With no connection left, the re-authorize runs nothing.
    EXPECT_EQ(0, runs(8)) << "the stopped run's login left no connection";
}

TEST_F(ManagerTest, WithoutACommandReceiverConnectAndDisconnectTouchNone) {
    // Removes the receiver, so connect and disconnect must skip the receiver start and stop steps.
    manager->setCommandReceiver(nullptr);
    EXPECT_EQ(nullptr, manager->getCommandReceiver());
    manager->connect("u", "p");
    manager->disconnect();
    EXPECT_FALSE(builder->journal->contains("receiver start"));
    EXPECT_FALSE(builder->journal->contains("receiver stop"));
}

TEST_F(ManagerTest, StopHandsTheProcessManagerToTheStopCommand) {
    AManager::StartArguments a = arguments();
    manager->start(a);
    manager->stop();
    EXPECT_TRUE(logged("info", "Stop the OpenVPN process"));
    // The stop payload is the same `AProcessManager` address that was given to start.
    EXPECT_EQ(static_cast<void*>(static_cast<AProcessManager*>(builder->process.get())),
              seen.stopPayload);
    // After a stop the manager reports no process id.
    EXPECT_EQ(0, manager->id());
    // Stopped: the next start launches again.
    manager->start(a);
    EXPECT_EQ(2, runs(0));
}

// A stop without a disconnect ends the management connection too: the next session's connect
// logs in instead of finding a connection to an OpenVPN that is gone.
TEST_F(ManagerTest, StopWhileConnectedClosesTheConnectionFirst) {
    AManager::StartArguments a = arguments();
    manager->start(a);
    manager->connect("u", "p");
    manager->stop();
    manager->reAuthorize("u", "p");
    EXPECT_EQ(0, runs(8)) << "no connection after the stop";
    manager->start(a);
    manager->connect("u", "p");
    EXPECT_EQ(2, runs(2));
    EXPECT_FALSE(logged("info", "Connection to the OpenVPN Management Interface already exists"));
    manager->stop();
    // With no connection left, the third stop runs only command 1, as the final journal entries
    // show.
    manager->stop();  // nothing connected: the connection is not closed again
    const std::vector<std::string> expected = {
        "command 0", "command 2", "receiver start", "receiver stop",  "command 3",
        "command 1", "command 0", "command 2",      "receiver start", "receiver stop",
        "command 3", "command 1", "command 1"};
    EXPECT_EQ(expected, builder->journal->entries());
}

TEST_F(ManagerTest, WithNoCommandRegisteredEachOperationLogsItsNumber) {
    // Rebuilds with no commands registered, so every dispatch fails with the "not registered"
    // error.
    build({});
    AManager::StartArguments a = arguments();
    const struct {
        const char* name;
        std::function<void()> operation;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    } cases[] = {
        {"start",
         [&] { manager->start(a); },
         {"Command for this action is not registered. Action value - 0"},
         {"Start the OpenVPN process"}},
        {"stop",
         [&] { manager->stop(); },
         {"Command for this action is not registered. Action value - 1"},
         {"Stop the OpenVPN process"}},
        {"connect",
         [&] { manager->connect("u", "p"); },
         {"Command for this action is not registered. Action value - 2",
          "Cannot connect to the OpenVPN Management console"},
         {}},
        {"disconnect",
         [&] { manager->disconnect(); },
         {"Command for this action is not registered. Action value - 3"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting lines beforehand lets each case compare only the lines its own operation added.
        const size_t errorsBefore = managerLines("error").size();
        const size_t infosBefore = managerLines("info").size();
        c.operation();
        const auto errors = managerLines("error");
        const auto infos = managerLines("info");
        EXPECT_EQ(c.errors, std::vector<std::string>(errors.begin() + errorsBefore, errors.end()));
        EXPECT_EQ(c.infos, std::vector<std::string>(infos.begin() + infosBefore, infos.end()));
    }
}

// Each host callback records how many times commands 4 and 5 had run when it was called. "5:1" on
// the link error and "4:1" on the exit therefore show that the failure command ran before the host
// subscriber was told.
TEST_F(ManagerTest, OnlyExitAndLinkErrorRunAFailureCommandAheadOfHostSubscribers) {
    // For each event the host subscriber notes which failure commands had already run.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> hostSaw;
    manager->subscribeOnStateChanges([&](ENotificationTypes t, const char* detail) {
        std::lock_guard<std::mutex> lock(mutex);
        hostSaw.push_back({t, std::string(detail) + " 4:" + std::to_string(runs(4)) +
                                  " 5:" + std::to_string(runs(5))});
    });
    // Sends kinds 0–16 except the two failure kinds, which is 15 notifications. None may run a
    // failure command or end `wait`.
    for (int kind = 0; kind <= 16; ++kind) {
        if (kind != OvpnProcessExited && kind != MgmtConnectionError) {
            builder->channel->notifyStateChanges(static_cast<ENotificationTypes>(kind), "d");
        }
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return hostSaw.size() == 15;
    }));
    EXPECT_EQ(0, runs(4));
    EXPECT_EQ(0, runs(5));
    testsupport::Background waiting([&] { manager->wait(); });
    // `wait` must still be blocked 700 ms after the 15 ordinary events.
    EXPECT_FALSE(waiting.finishedWithin(std::chrono::milliseconds(700)));

    builder->channel->notifyStateChanges(MgmtConnectionError, "Connection reset by peer");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return hostSaw.size() == 16;
    }));
    // The test expects the pair (3, ...) for `MgmtConnectionError`. Command 5 had run once before
    // the subscriber saw it, and command 4 had not run.
    EXPECT_EQ(std::make_pair(3, std::string("Connection reset by peer 4:0 5:1")), hostSaw.back());
    EXPECT_EQ(std::vector<std::string>{"Connection reset by peer"}, seen.details5);
    // The link error lets `wait` return.
    EXPECT_TRUE(waiting.finishedWithin(std::chrono::seconds(10)));

    builder->channel->notifyStateChanges(OvpnProcessExited, "4242");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return hostSaw.size() == 17;
    }));
    // The test expects the pair (1, ...) for the exit. The crash handler (command 4) had already
    // run, and it called `stop`, so command 1 ran once.
    EXPECT_EQ(std::make_pair(1, std::string("4242 4:1 5:1")), hostSaw.back());
    EXPECT_EQ(std::vector<std::string>{"4242"}, seen.details4);
    EXPECT_EQ(1, runs(1));  // the crash handler stopped OpenVPN
}

// The exit of an earlier run, delivered after a new start, must not stop the new run.
TEST_F(ManagerTest, TheLateExitOfAnEarlierRunLeavesTheCurrentRunAlone) {
    AManager::StartArguments a = arguments();
    manager->start(a);
    // Sets the current run's pid after the start, so an exit detail of "4242" names an earlier
    // run.
    builder->process->pid = 5151;  // the run that start launched
    // The exit detail is a pid string. The manager compares it with the current run's id and
    // ignores a mismatch, running neither the crash handler nor a stop.
    builder->channel->notifyStateChanges(OvpnProcessExited, "4242");
    ASSERT_TRUE(eventually(
        [&] { return logged("info", "The exit of an earlier OpenVPN run is ignored, pid 4242"); }));
    EXPECT_EQ(0, runs(4));
    EXPECT_EQ(0, runs(1));
    EXPECT_EQ(5151, manager->id());
    testsupport::Background waiting([&] { manager->wait(); });
    EXPECT_FALSE(waiting.finishedWithin(std::chrono::milliseconds(700)));

    // The current run's own exit is handled.
    builder->channel->notifyStateChanges(OvpnProcessExited, "5151");
    EXPECT_TRUE(waiting.finishedWithin(std::chrono::seconds(10)));
    EXPECT_EQ(1, runs(4));
    EXPECT_EQ(std::vector<std::string>{"5151"}, seen.details4);
}

TEST_F(ManagerTest, TheErrorIsRecordedOnlyAfterTheFailureCommandReturned) {
    Latch commandMayEnd;
    // This body blocks until released, so the test can observe `wait` while the failure command is
    // still running.
    builder->commands[4]->body = [&](void*) -> void* {
        commandMayEnd.waitOpen();
        return nullptr;
    };
    builder->channel->notifyStateChanges(OvpnProcessExited, "4242");
    ASSERT_TRUE(eventually([&] { return runs(4) == 1; }));
    testsupport::Background waiting([&] { manager->wait(); });
    // `wait` stays blocked while command 4 has not returned, which shows the error is recorded
    // only after the command returns.
    EXPECT_FALSE(waiting.finishedWithin(std::chrono::milliseconds(700)));
    commandMayEnd.open();
    EXPECT_TRUE(waiting.finishedWithin(std::chrono::seconds(10)));
}

TEST_F(ManagerTest, ReleaseWaitsForTheHandlerInFlightAndUnsubscribesIt) {
    Latch commandEntered, commandMayEnd;
    auto journal = builder->journal;
    // This body uses the manager after the test has begun releasing it, so release must wait until
    // the body returns.
    builder->commands[4]->body = [&](void*) -> void* {
        commandEntered.open();
        commandMayEnd.waitOpen();
        // Like the real crash handler: uses the manager and through it the process manager.
        manager->disconnect();
        manager->stop();
        journal->add("crash handler done");
        return nullptr;
    };
    // With the builder's reference dropped, the process manager is destroyed only when the manager
    // releases it, and the journal records that moment.
    builder->process.reset();  // the manager is the only owner now
    // The channel and crash handler are copied here so they outlive `builder.reset()` and can be
    // used after the release.
    auto channel = builder->channel;
    auto crashHandler = builder->commands[4];

    channel->notifyStateChanges(OvpnProcessExited, "4242");
    ASSERT_TRUE(commandEntered.waitOpen());
    testsupport::Background releasing([&] {
        AManager::ReleaseDefault(manager);
        journal->add("released");
    });
    // Release must still be blocked while the crash handler is in flight.
    EXPECT_FALSE(releasing.finishedWithin(std::chrono::milliseconds(300)));
    commandMayEnd.open();
    ASSERT_TRUE(releasing.finishedWithin(std::chrono::seconds(10)));
    manager = nullptr;
    builder.reset();

    const auto entries = journal->entries();
    // Gives an entry's position in the journal. An entry that is missing gets the journal's size,
    // which sorts after every entry that is present.
    const auto at = [&](const std::string& e) {
        return std::find(entries.begin(), entries.end(), e) - entries.begin();
    };
    EXPECT_LT(at("crash handler done"), at("process manager destroyed"));
    EXPECT_LT(at("process manager destroyed"), at("released"));

    // Released: a later exit reaches no handler of the manager.
    channel->notifyStateChanges(OvpnProcessExited, "4242");
    // A quiet window: a delivery that must reach no handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, crashHandler->runs());
}

TEST_F(ManagerTest, ReleaseWhileConnectedClosesTheConnectionBeforeTheComponentsGo) {
    manager->connect("u", "p");
    auto journal = builder->journal;
    // Dropping the test's references to the process manager and receiver, and then the builder,
    // leaves the manager as their owner. The journal shows the connection closed (receiver stop,
    // command 3) before the process manager is destroyed.
    builder->process.reset();
    builder->receiver.reset();
    builder.reset();
    release();
    const std::vector<std::string> expected = {"command 2", "receiver start", "receiver stop",
                                               "command 3", "process manager destroyed"};
    EXPECT_EQ(expected, journal->entries());
}

TEST_F(ManagerTest, SubscriptionsReachTheChannelAndTheProcessManager) {
    std::mutex mutex;
    std::vector<std::string> got;
    auto record = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(s);
    };
    // Traffic and state subscriptions return distinct non-null handles; log streaming returns a
    // `boost::signals2` connection.
    void* traffic = manager->subscribeOnTrafficStats(
        [&](int in, int out) { record(std::to_string(in) + "/" + std::to_string(out)); });
    void* state = manager->subscribeOnStateChanges(
        [&](ENotificationTypes t, const char* d) { record(std::to_string(t) + ":" + d); });
    boost::signals2::connection lines =
        manager->subscribeOnLogStreaming([&](const char* line) { record(line); });
    EXPECT_NE(nullptr, traffic);
    EXPECT_NE(nullptr, state);
    EXPECT_NE(traffic, state);
    EXPECT_TRUE(lines.connected());

    builder->channel->notifyTrafficStats(10, 20);
    builder->channel->notifyStateChanges(TunnelIpAssigned, "10.8.0.6");
    // Feeds a raw output line through the fake process manager, which reaches the log-streaming
    // subscriber unchanged, CR LF included.
    builder->process->lines("Initialization Sequence Completed\r\n");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size() == 3;
    }));
    // The three notifications come from different sources with no fixed arrival order, so they are
    // sorted before comparing. The state event shows as 7 for `TunnelIpAssigned`.
    std::sort(got.begin(), got.end());
    const std::vector<std::string> expected = {"10/20", "7:10.8.0.6",
                                               "Initialization Sequence Completed\r\n"};
    EXPECT_EQ(expected, got);
}

TEST_F(ManagerTest, PushedCommandsGoToTheQueue) {
    manager->pushOpenVpnCommand("state");
    manager->pushOpenVpnCommand("bytecount 1");
    // Pushed commands come out of the queue in the order they were pushed.
    EXPECT_EQ("state", builder->queue->pop());
    EXPECT_EQ("bytecount 1", builder->queue->pop());
    EXPECT_TRUE(builder->queue->empty());
}

}  // namespace
