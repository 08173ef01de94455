// The restore's decisions on a routing table of the test's own, in milliseconds: in which order
// the journal's changes go back, which removed default routes are dropped and why, what stays
// pending and what the front end is told, and the start-up replay of an earlier run's journal.
// The session tests prove the same on real routes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "FakeRouteTable.h"
#include "Shell.h"
#include "host/FilterRules.h"
#include "host/HostJournal.h"
#include "host/HostRestore.h"
#include "host/HostRoutes.h"

using namespace testsupport;

namespace {

const int kLan = 2;
const int kWifi = 3;
const int kDock = 4;

std::string routeText(int interfaceIndex, unsigned metric) {
    return defaultRoute({interfaceIndex}, metric).text;
}

class HostRestoreTest : public ::testing::Test {
protected:
    HostRestoreTest()
        : journal(dir.path()),
          table(journal),
          settings(table.operations),
          restore(
              table, settings, journal, [this](const std::string& t) { notices.push_back(t); },
              [this](const std::string& t) { logs.push_back(t); }) {}

    void record(const std::vector<HostChange>& changes) {
        for (const HostChange& change : changes) {
            ASSERT_TRUE(journal.add(change));
        }
    }
    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    TempDir dir{"restore"};
    HostJournal journal;
    FakeRouteTable table;
    FakeSettings settings;
    std::vector<std::string> notices;
    std::vector<std::string> logs;
    HostRestore restore;
};

const long long kNow = 1765000000;

struct OrderRow {
    const char* name;
    std::vector<HostChange> changes;  // oldest first
    std::vector<HostChange> order;    // as they are put back
};

std::ostream& operator<<(std::ostream& out, const OrderRow& row) { return out << row.name; }

class RestoreOrderTest : public ::testing::TestWithParam<OrderRow> {};

const HostChange kDns = HostChange::dns("eth0", "10.201.0.10");
const HostChange kPin = HostChange::route("198.51.100.7", "255.255.255.255", "10.201.0.1");
const HostChange kMirror = HostChange::mirror("tun0");
const HostChange kLanHeld = HostChange::removedRoute(routeText(kLan, 100), 0);
const HostChange kWifiHeld = HostChange::removedRoute(routeText(kWifi, 600), 0);
const HostChange kDockHeld = HostChange::removedRoute(routeText(kDock, 700), 0);
const HostChange kDockLater = HostChange::removedRoute(routeText(kDock, 50), 1, true);

INSTANTIATE_TEST_SUITE_P(
    Rows, RestoreOrderTest,
    ::testing::Values(OrderRow{"Nothing", {}, {}},
                      OrderRow{"NewestFirst", {kDns, kPin, kMirror}, {kMirror, kPin, kDns}},
                      // Routes of one metric keep the order the table listed them in.
                      OrderRow{"OneSweepInListedOrder",
                               {kLanHeld, kWifiHeld, kDockHeld, kDockLater},
                               {kDockLater, kLanHeld, kWifiHeld, kDockHeld}},
                      OrderRow{"ASweepAmongOtherChanges",
                               {kDns, kLanHeld, kWifiHeld, kMirror, kDockLater},
                               {kDockLater, kMirror, kLanHeld, kWifiHeld, kDns}},
                      // Only the routes next to each other in the journal are one run.
                      OrderRow{"ASweepSplitByAnotherChange",
                               {kLanHeld, kPin, kWifiHeld},
                               {kWifiHeld, kPin, kLanHeld}}),
    [](const ::testing::TestParamInfo<OrderRow>& info) { return info.param.name; });

TEST_P(RestoreOrderTest, NewestFirstButOneSweepAsListed) {
    EXPECT_EQ(GetParam().order, undoOrder(GetParam().changes));
}

struct DropRow {
    const char* name;
    HostChange change;
    std::vector<HostChange> others;  // the rest of the journal
    std::string because;             // "": put back
};

std::ostream& operator<<(std::ostream& out, const DropRow& row) { return out << row.name; }

class RestoreReasonTest : public ::testing::TestWithParam<DropRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, RestoreReasonTest,
    ::testing::Values(
        DropRow{"HeldWithoutExpiry", kLanHeld, {}, ""},
        DropRow{"HeldAndStillAlive",
                HostChange::removedRoute(routeText(kLan, 100), 0, false, kNow + 1),
                {},
                ""},
        DropRow{"HeldAndExpired",
                HostChange::removedRoute(routeText(kLan, 100), 0, false, kNow),
                {},
                "its lifetime has run out"},
        DropRow{"NewAndAdvertised",
                HostChange::removedRoute(routeText(kLan, 100), 2, true, kNow + 600),
                {},
                "it appeared during the session with an expiry; its router's next "
                "advertisement brings it back"},
        DropRow{
            "NewWithoutExpiry", HostChange::removedRoute(routeText(kLan, 100), 2, true), {}, ""},
        DropRow{"ALaterSweepOfItsInterfaceReplacesIt",
                kLanHeld,
                {HostChange::removedRoute(routeText(kLan, 50), 1, true)},
                "the network put a newer one in place"},
        DropRow{"ALaterSweepOfAnotherInterface",
                kLanHeld,
                {HostChange::removedRoute(routeText(kWifi, 50), 1, true)},
                ""},
        DropRow{"ALaterAdvertisedRouteReplacesNothing",
                kLanHeld,
                {HostChange::removedRoute(routeText(kLan, 50), 1, true, kNow + 600)},
                ""},
        DropRow{"TheSameSweepReplacesNothing",
                kLanHeld,
                {HostChange::removedRoute(routeText(kLan, 50), 0)},
                ""},
        DropRow{"NoRemovedRoute", kDns, {HostChange::removedRoute(routeText(kLan, 50), 1)}, ""}),
    [](const ::testing::TestParamInfo<DropRow>& info) { return info.param.name; });

TEST_P(RestoreReasonTest, NamesWhyARouteIsNotPutBack) {
    std::vector<HostChange> changes = {GetParam().change};
    changes.insert(changes.end(), GetParam().others.begin(), GetParam().others.end());
    EXPECT_EQ(GetParam().because, notPutBackBecause(GetParam().change, changes, kNow));
    EXPECT_EQ(GetParam().because == "the network put a newer one in place",
              isSupersededRoute(GetParam().change, changes));
}

// At the start-up replay each change goes back through the table or the library kind by kind,
// newest first within a kind (one sweep's routes as the table listed them), and is forgotten once
// it is back.
TEST_F(HostRestoreTest, ReplaysKindByKindNewestFirstEachSweepAsListed) {
    const std::vector<HostChange> changes = {kDns, kLanHeld, kWifiHeld, kPin, kMirror, kDockLater};
    record(changes);
    restore.replay(changes);
    EXPECT_EQ((std::vector<std::string>{
                  "remove route 198.51.100.7/255.255.255.255 via 10.201.0.1",
                  "restore " + kDockLater.address, "restore " + kLanHeld.address,
                  "restore " + kWifiHeld.address, "remove mirror tun0", "dns eth0 10.201.0.10"}),
              table.operations);
    EXPECT_TRUE(journal.changes().empty());
    EXPECT_EQ((std::vector<std::set<int>>{{kDock}, {kLan}, {kWifi}}), table.interfacesLeft());
    ASSERT_EQ(changes.size(), logs.size());
    EXPECT_EQ("Put back " + kPin.describe(), logs[0]);
    EXPECT_EQ("Put back " + kDns.describe(), logs.back());
}

// The host is put back in one order wherever it is put back: at the end of a session (undoAll),
// on a retry after a network change and at the start-up replay of an earlier run's journal, the
// same journal gives the same steps, whatever order it was written in.
TEST(HostRestoreOrderTest, IsTheSameAtTheEndOnRetryAndAtTheReplay) {
    // A piece of the tunnel's route the kill switch holds.
    const std::string held = hostroutes::piecesOf(splitRoute("0.0.0.0", 1, 7, 0).text).front();
    const std::vector<HostChange> journalOrder = {
        kDns,
        HostChange::packetFilter(filterrules::kTableName),
        HostChange::pin("198.51.100.7", "10.201.0.1", kLan),
        kMirror,
        HostChange::heldRoute(held),
        HostChange::takenRoute("10.67.0.0", "255.255.0.0", "10.201.0.1", kLan, 5),
        kLanHeld,
        HostChange::defaultRoute("10.201.0.1", kLan, 100),
        kPin,
    };
    const std::vector<std::string> expected = {
        "remove route 198.51.100.7/255.255.255.255 via 10.201.0.1",
        "add route 10.67.0.0/255.255.0.0 via 10.201.0.1 on 2 metric 5",
        "restore " + kLanHeld.address,
        "unpin 198.51.100.7 via 10.201.0.1",
        "remove",
        std::string("remove packet filter ") + filterrules::kTableName,
        "default-route via 10.201.0.1 on 2 metric 100",
        "remove mirror tun0",
        "dns eth0 10.201.0.10",
    };
    enum class Where { End, Retry, Replay };
    for (const Where where : {Where::End, Where::Retry, Where::Replay}) {
        TempDir dir{"restore-order"};
        HostJournal journal(dir.path());
        FakeRouteTable table(journal);
        FakeSettings settings(table.operations);
        table.pinned["198.51.100.7"] = {"10.201.0.1", kLan};
        table.held.push_back(held);
        for (const HostChange& change : journalOrder) {
            ASSERT_TRUE(journal.add(change));
        }
        HostRestore restore(
            table, settings, journal, [](const std::string&) {}, [](const std::string&) {});
        switch (where) {
            case Where::End:
                restore.undoAll();
                break;
            case Where::Retry:
                restore.retryPending();
                break;
            case Where::Replay:
                restore.replay(journal.changes());
                break;
        }
        EXPECT_EQ(expected, table.operations) << static_cast<int>(where);
        EXPECT_TRUE(journal.changes().empty()) << HostJournal::format(journal.changes());
    }
}

// After a network change everything recorded is tried again, kind by kind, whatever the order of
// the journal: the routes the daemon added first, then the front end's removed ones, the defaults
// next, DNS last.
TEST_F(HostRestoreTest, RetriesKindByKind) {
    const HostChange legacy = HostChange::defaultRoute("10.201.0.1", kLan, 100);
    const HostChange taken = HostChange::takenRoute("10.67.0.0", "255.255.0.0", "10.201.0.1", 2, 5);
    record({kPin, kDns, taken, kMirror, legacy, kLanHeld});
    restore.retryPending();
    EXPECT_EQ((std::vector<std::string>{
                  "remove route 198.51.100.7/255.255.255.255 via 10.201.0.1",
                  "add route 10.67.0.0/255.255.0.0 via 10.201.0.1 on 2 metric 5",
                  "restore " + kLanHeld.address, "default-route via 10.201.0.1 on 2 metric 100",
                  "remove mirror tun0", "dns eth0 10.201.0.10"}),
              table.operations);
    EXPECT_TRUE(journal.changes().empty());
}

// A route that is there already is left as it is, and its record goes.
TEST_F(HostRestoreTest, LeavesARouteThatIsThereAlready) {
    table.table = {defaultRoute({kLan}, 100)};
    record({kLanHeld});
    restore.undoRecorded(HostChange::Kind::RemovedRoute);
    EXPECT_EQ((std::vector<std::set<int>>{{kLan}}), table.interfacesLeft());
    EXPECT_TRUE(journal.changes().empty());
    EXPECT_TRUE(logs.empty()) << ::testing::PrintToString(logs);
}

// A recorded default whose link no longer holds an address of its family (the host roamed, the
// link lost its lease) went with its network: it is dropped, at the next network change already,
// and never added to the next network, even when that network's addresses are the same.
TEST_F(HostRestoreTest, ARouteGoesWithItsNetwork) {
    const HostChange lan = HostChange::removedRoute(defaultRoute({kLan}, 100, "10.61.1.1").text, 0);
    const HostChange wifi =
        HostChange::removedRoute(defaultRoute({kWifi}, 600, "10.62.0.1").text, 0);
    record({lan, wifi});
    table.gone = {kLan};
    restore.forgetGoneNetworks();
    EXPECT_EQ(std::vector<HostChange>{wifi}, journal.changes());
    EXPECT_TRUE(logged("Dropped " + lan.describe() + ": its network is gone"))
        << ::testing::PrintToString(logs);
    // The next network on that link, with the same addresses: nothing of the old one is added.
    table.gone.clear();
    table.table = {defaultRoute({kLan}, 100, "10.61.1.254")};
    restore.retryPending();
    EXPECT_EQ(
        (std::vector<std::string>{defaultRoute({kLan}, 100, "10.61.1.254").text, wifi.address}),
        [&] {
            std::vector<std::string> texts;
            for (const DefaultRoute& route : table.table) {
                texts.push_back(route.text);
            }
            return texts;
        }());
    EXPECT_TRUE(journal.changes().empty());
}

// OpenVPN's plain redirect-gateway deleted the host's default and made its own copy at its exit
// ("default via GW dev IF", without the protocol, source or metric of the DHCP client's): the
// recorded route comes back exactly and the copy goes; a default of the link through another
// gateway that the network brought since keeps its place and the recorded one is dropped.
TEST_F(HostRestoreTest, TheRecordedDefaultReplacesOpenVpnsCopy) {
    const std::string dhcp = defaultRoute({kLan}, 100, "10.61.1.1").text;
    record({HostChange::removedRoute(dhcp, 0)});
    table.table = {defaultRoute({kLan}, 0, "10.61.1.1"), defaultRoute({kWifi}, 600, "10.62.0.1")};
    restore.undoRecorded(HostChange::Kind::RemovedRoute);
    std::vector<std::string> texts;
    for (const DefaultRoute& route : table.table) {
        texts.push_back(route.text);
    }
    EXPECT_EQ((std::vector<std::string>{defaultRoute({kWifi}, 600, "10.62.0.1").text, dhcp}),
              texts);
    EXPECT_TRUE(journal.changes().empty());

    // A new router on the link: its route stays, the recorded one does not come back over it.
    const std::string renewed = defaultRoute({kLan}, 100, "10.61.1.254").text;
    table.table = {defaultRoute({kLan}, 100, "10.61.1.254")};
    record({HostChange::removedRoute(dhcp, 1)});
    restore.undoRecorded(HostChange::Kind::RemovedRoute);
    ASSERT_EQ(1u, table.table.size());
    EXPECT_EQ(renewed, table.table[0].text);
    EXPECT_TRUE(journal.changes().empty());
}

// The kill switch's own routes go at the end, also when they went with their interface already.
TEST_F(HostRestoreTest, RemovesTheKillSwitchsOwnRoutes) {
    const std::string block = hostroutes::blockRouteText(AF_INET, 0);
    const std::string gonePiece = hostroutes::piecesOf(splitRoute("0.0.0.0", 1, 7, 0).text).front();
    record({HostChange::heldRoute(block), HostChange::heldRoute(gonePiece)});
    ASSERT_EQ(0, table.add(block));
    restore.retryPending();
    EXPECT_TRUE(table.held.empty());
    EXPECT_TRUE(journal.changes().empty());
    EXPECT_TRUE(logs.empty()) << ::testing::PrintToString(logs);
}

// An earlier run's session under the kill switch: the tunnel's pieces, recorded after the packet
// filter, go at start before it, also one that went with its device; nothing is left.
TEST_F(HostRestoreTest, ReplayRemovesTheTunnelsPiecesBeforeThePacketFilter) {
    const std::vector<std::string> pieces = hostroutes::piecesOf(splitRoute("::", 0, 7, 1024).text);
    ASSERT_EQ(16u, pieces.size());
    {
        HostJournal earlier(dir.path());
        ASSERT_TRUE(earlier.add(HostChange::packetFilter("quillon")));
        ASSERT_TRUE(earlier.update(
            {HostChange::heldRoute(pieces[0]), HostChange::heldRoute(pieces[1])}, {}));
    }
    // The second piece went with its device.
    table.held = {pieces[0]};
    HostRestore::replayLeftover(dir.path(), table, settings);
    EXPECT_EQ((std::vector<std::string>{"remove", "remove", "remove packet filter quillon"}),
              table.operations);
    EXPECT_TRUE(table.held.empty());
    EXPECT_NE(0, ::access(dir.file("host-changes").c_str(), F_OK)) << "nothing is left";
}

// The kill switch's packet filter goes after the routes are back, and stays recorded (the host
// blocked, the removal retried) while it cannot be removed.
TEST_F(HostRestoreTest, RemovesThePacketFilterLast) {
    record({HostChange::packetFilter("quillon"), HostChange::mirror("tun0"),
            HostChange::route("10.9.0.0", "255.255.0.0", "10.8.0.5")});
    settings.refusing = {"remove packet filter quillon"};
    restore.retryPending();
    EXPECT_EQ((std::vector<HostChange>{HostChange::packetFilter("quillon")}), journal.changes());
    EXPECT_TRUE(restore.pending());
    settings.refusing.clear();
    restore.retryPending();
    EXPECT_TRUE(journal.changes().empty());
    EXPECT_EQ((std::vector<std::string>{"remove route 10.9.0.0/255.255.0.0 via 10.8.0.5",
                                        "remove packet filter quillon", "remove mirror tun0",
                                        "remove packet filter quillon"}),
              table.operations);
}

// A held route with an expiry comes back with the life it has left, never for good.
TEST_F(HostRestoreTest, ARouteWithAnExpiryComesBackWithTheLifeItHasLeft) {
    const HostChange expiring =
        HostChange::removedRoute(routeText(kLan, 100), 0, false, ::time(nullptr) + 600);
    record({expiring});
    restore.undoRecorded(HostChange::Kind::RemovedRoute);
    ASSERT_EQ(1u, table.table.size());
    EXPECT_GT(table.table[0].expiresIn, 0);
    EXPECT_LE(table.table[0].expiresIn, 600);
}

struct DroppedRow {
    const char* name;
    std::vector<HostChange> journal;
    std::vector<FakeRouteTable::Refusal> refusal;  // the table's answer for the first route
    std::string log;                               // the line that says why, for the first route
    std::vector<std::set<int>> left;               // the interfaces of the routes put back
};

std::ostream& operator<<(std::ostream& out, const DroppedRow& row) { return out << row.name; }

class RestoreDroppedTest : public HostRestoreTest,
                           public ::testing::WithParamInterface<DroppedRow> {};

const HostChange kExpired = HostChange::removedRoute(routeText(kLan, 100), 0, false, 1000);
const HostChange kAdvertised =
    HostChange::removedRoute(routeText(kLan, 100), 1, true, 4000000000LL);
const HostChange kReplacing = HostChange::removedRoute(routeText(kLan, 50), 1, true);

INSTANTIATE_TEST_SUITE_P(
    Rows, RestoreDroppedTest,
    ::testing::Values(
        DroppedRow{"Expired",
                   {kExpired},
                   {},
                   "Dropped " + kExpired.describe() + ": its lifetime has run out",
                   {}},
        DroppedRow{"Advertised",
                   {kAdvertised},
                   {},
                   "Dropped " + kAdvertised.describe() +
                       ": it appeared during the session with an expiry; its router's next "
                       "advertisement brings it back",
                   {}},
        DroppedRow{"Superseded",
                   {kLanHeld, kReplacing},
                   {},
                   "Dropped " + kLanHeld.describe() + ": the network put a newer one in place",
                   {{kLan}}},
        DroppedRow{"GatewayUnreachable",
                   {kLanHeld, kWifiHeld},
                   {{hostroutes::Restore::Unreachable, ENETUNREACH}},
                   "Dropped " + kLanHeld.describe() + ": its gateway is not reachable (" +
                       std::strerror(ENETUNREACH) + ")",
                   {{kWifi}}}),
    [](const ::testing::TestParamInfo<DroppedRow>& info) { return info.param.name; });

// A dropped route is not fought for: its record goes with a line that says why, and only the
// others come back.
TEST_P(RestoreDroppedTest, IsForgottenWithItsReason) {
    record(GetParam().journal);
    if (!GetParam().refusal.empty()) {
        table.refused[GetParam().journal[0].address] = GetParam().refusal[0];
    }
    restore.undoRecorded(HostChange::Kind::RemovedRoute);
    EXPECT_TRUE(logged(GetParam().log)) << ::testing::PrintToString(logs);
    EXPECT_EQ(GetParam().left, table.interfacesLeft());
    EXPECT_TRUE(journal.changes().empty());
    restore.reportPending(true);
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
}

// A route the table does not take back now stays recorded and pending: the end of the connection
// says so, a network change that does not help says nothing new, and the change that lets it
// back says "Host restored" once.
TEST_F(HostRestoreTest, ARefusedRouteStaysPendingUntilANetworkChangeLetsItBack) {
    record({kLanHeld, kWifiHeld});
    table.refused[kLanHeld.address] = {hostroutes::Restore::Failed, EEXIST};
    table.refused[kWifiHeld.address] = {hostroutes::Restore::Failed, ENETDOWN};
    EXPECT_FALSE(restore.pending());
    restore.undoRecorded(HostChange::Kind::RemovedRoute);
    EXPECT_EQ((std::vector<HostChange>{kLanHeld, kWifiHeld}), journal.changes());
    EXPECT_EQ((std::vector<std::string>{
                  "Cannot add back " + kLanHeld.describe() +
                      " now: another route of its metric holds its place",
                  "Could not put back " + kLanHeld.describe() +
                      ": it stays recorded, retried when the network changes",
                  "Cannot add back " + kWifiHeld.describe() + " now: " + std::strerror(ENETDOWN),
                  "Could not put back " + kWifiHeld.describe() +
                      ": it stays recorded, retried when the network changes"}),
              logs);
    restore.reportPending(true);
    EXPECT_TRUE(restore.pending());
    EXPECT_EQ((std::vector<std::string>{"Host not yet restored: 2 change(s) still recorded, put "
                                        "back when the network allows: " +
                                        kLanHeld.describe() + "; " + kWifiHeld.describe()}),
              notices);

    table.refused.erase(kWifiHeld.address);
    restore.retryPending();
    EXPECT_EQ(1u, notices.size()) << "still pending: told already";
    EXPECT_EQ((std::vector<HostChange>{kLanHeld}), journal.changes());

    table.refused.clear();
    restore.retryPending();
    restore.retryPending();
    EXPECT_EQ((std::vector<std::string>{notices[0], "Host restored"}), notices);
    EXPECT_FALSE(restore.pending());
    EXPECT_TRUE(journal.changes().empty());
    EXPECT_EQ((std::vector<std::set<int>>{{kWifi}, {kLan}}), table.interfacesLeft());
}

// The notice names four changes at most, and what the library could not put back stays too.
TEST_F(HostRestoreTest, TellsAtMostFourPendingChangesByName) {
    std::vector<HostChange> changes;
    for (int i = 0; i < 6; ++i) {
        changes.push_back(HostChange::mirror("tun" + std::to_string(i)));
        settings.refusing.insert("remove mirror tun" + std::to_string(i));
    }
    record(changes);
    restore.retryPending();
    EXPECT_EQ(changes, journal.changes());
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(
        "Host not yet restored: 6 change(s) still recorded, put back when the network "
        "allows: " +
            changes[0].describe() + "; " + changes[1].describe() + "; " + changes[2].describe() +
            "; " + changes[3].describe() + "; and 2 more",
        notices[0]);
}

// A journal an earlier run left pends from the start: "Host restored" is said once it is back.
TEST_F(HostRestoreTest, AnEarlierRunsChangesPendFromTheStart) {
    record({kMirror});
    HostRestore next(
        table, settings, journal, [this](const std::string& t) { notices.push_back(t); },
        [](const std::string&) {});
    EXPECT_TRUE(next.pending());
    next.retryPending();
    EXPECT_EQ((std::vector<std::string>{"Host restored"}), notices);
}

// At start the journal of an earlier run is put back from its file; what cannot be put back now
// stays in the file, and the file goes once nothing is left.
TEST_F(HostRestoreTest, ReplaysTheJournalAnEarlierRunLeft) {
    const std::string path = dir.file("host-changes");
    {
        HostJournal earlier(dir.path());
        for (const HostChange& change : {kDns, kLanHeld, kWifiHeld, kPin, kExpired}) {
            ASSERT_TRUE(earlier.add(change));
        }
    }
    table.refused[kWifiHeld.address] = {hostroutes::Restore::Failed, EEXIST};
    HostRestore::replayLeftover(dir.path(), table, settings);
    EXPECT_EQ((std::vector<std::string>{"remove route 198.51.100.7/255.255.255.255 via 10.201.0.1",
                                        "restore " + kLanHeld.address,
                                        "restore " + kWifiHeld.address, "dns eth0 10.201.0.10"}),
              table.operations);
    EXPECT_EQ((std::vector<HostChange>{kWifiHeld}), HostJournal(dir.path()).changes());

    table.refused.clear();
    table.operations.clear();
    HostRestore::replayLeftover(dir.path(), table, settings);
    EXPECT_EQ((std::vector<std::string>{"restore " + kWifiHeld.address}), table.operations);
    EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "nothing is left";

    // A journal that is not the daemon's own is set aside and nothing is changed.
    writeFile(path, HostJournal::format({kMirror}));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    table.operations.clear();
    HostRestore::replayLeftover(dir.path(), table, settings);
    EXPECT_TRUE(table.operations.empty());
    EXPECT_EQ(0, ::access((path + ".unreadable").c_str(), F_OK));
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

}  // namespace
