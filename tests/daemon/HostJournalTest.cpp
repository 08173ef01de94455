// The journal of host changes in the test's process: its file as the daemon keeps it and the
// strict reading of a journal's text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeRouteTable.h"
#include "Shell.h"
#include "StepWatch.h"
#include "host/HostJournal.h"
#include "host/HostRoutes.h"

using namespace testsupport;

namespace {

// The kernel's message of "default via 10.201.0.1 proto boot metric 100" in the main table:
// rtmsg (IPv4, prefix 0, table 254, protocol 3, scope 0, unicast, no flags), then the gateway and
// the metric attributes.
const std::string kRouteHeader = "02000000fe03000100000000";
const std::string kRouteAttributes =
    "080005000ac90001"
    "0800060064000000";
const std::string kRoute = kRouteHeader + kRouteAttributes;
// "2000::/3 via fe80::1 dev 2 proto ra metric 1024": rtmsg (IPv6, prefix 3, table 254, protocol
// 9), then the destination, the gateway, the interface and the metric.
const std::string kSplitRoute =
    "0a030000fe090001"
    "00000000"
    "1400010020000000000000000000000000000000"
    "14000500fe800000000000000000000000000001"
    "0800040002000000"
    "0800060000040000";

const std::vector<HostChange> kChanges = {
    HostChange::defaultRoute("10.201.0.1", 2, 0),
    HostChange::dns("eth0", "10.201.0.10,fd00::53"),
    HostChange::dns("wlan0", ""),
    HostChange::route("10.201.0.1", "255.255.255.255", "10.201.0.1"),
    HostChange::route("0.0.0.0", "128.0.0.0", ""),
    HostChange::mirror("tun0"),
    HostChange::removedRoute(kRoute, 3),
    HostChange::removedRoute(kSplitRoute, 4, true, 1765000000),
    HostChange::pin("198.51.100.7", "10.201.0.1", 2),
    HostChange::pin("2001:db8::7", "fe80::1", 2147483647),
    HostChange::heldRoute(hostroutes::blockRouteText(AF_INET6, 15)),
    HostChange::heldRoute(
        hostroutes::piecesOf(testsupport::splitRoute("0.0.0.0", 1, 7, 0).text).front()),
    HostChange::takenRoute("10.67.0.0", "255.255.0.0", "10.69.0.254", 7, 0),
    HostChange::packetFilter("quillon")};

const std::string kText =
    "quillon host changes 1\n"
    "default-route 10.201.0.1 2 0\n"
    "dns eth0 10.201.0.10,fd00::53\n"
    "dns wlan0 -\n"
    "route 10.201.0.1 255.255.255.255 10.201.0.1\n"
    "route 0.0.0.0 128.0.0.0 -\n"
    "mirror tun0\n"
    "removed-route 3 " +
    kRoute + " held -\n" + "removed-route 4 " + kSplitRoute + " new 1765000000\n" +
    "pin 198.51.100.7 10.201.0.1 2\n"
    "pin 2001:db8::7 fe80::1 2147483647\n"
    "held-route " +
    hostroutes::blockRouteText(AF_INET6, 15) + "\nheld-route " +
    hostroutes::piecesOf(testsupport::splitRoute("0.0.0.0", 1, 7, 0).text).front() +
    "\n"
    "taken-route 10.67.0.0 255.255.0.0 10.69.0.254 7 0\n"
    "packet-filter inet quillon\n"
    "end 14\n";

TEST(HostJournalText, IsWrittenAndReadBack) {
    EXPECT_EQ(kText, HostJournal::format(kChanges));
    std::vector<HostChange> read;
    ASSERT_TRUE(HostJournal::parse(kText, read));
    EXPECT_TRUE(read == kChanges);
    ASSERT_TRUE(HostJournal::parse("quillon host changes 1\nend 0\n", read));
    EXPECT_TRUE(read.empty());
    // An earlier version's removed route: there before the session, without an expiry.
    ASSERT_TRUE(HostJournal::parse(
        "quillon host changes 1\nremoved-route 3 " + kRoute + "\nend 1\n", read));
    EXPECT_TRUE(read == std::vector<HostChange>{HostChange::removedRoute(kRoute, 3)});
    EXPECT_FALSE(read[0].isNewRoute());
    // An earlier version's pin, a route like any other: read as such, undone as such.
    ASSERT_TRUE(HostJournal::parse(
        "quillon host changes 1\nroute 198.51.100.7 255.255.255.255 10.201.0.1\nend 1\n", read));
    EXPECT_TRUE(read == std::vector<HostChange>{
                            HostChange::route("198.51.100.7", "255.255.255.255", "10.201.0.1")});
    EXPECT_EQ(HostChange::Kind::Route, read[0].kind);
    // Nothing is written that the reader would refuse.
    EXPECT_EQ("", HostJournal::format({HostChange::pin("2001:DB8::7", "fe80::1", 2)}));
    EXPECT_EQ("", HostJournal::format({HostChange::pin("2001:db8::7", "", 2)}));
}

TEST(HostJournalText, RefusesAnythingElse) {
    const std::string header = "quillon host changes 1\n";
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"empty", ""},
        {"no line feed at the end", kText.substr(0, kText.size() - 1)},
        {"no end line", kText.substr(0, kText.find("end"))},
        {"wrong count", header + "mirror tun0\nend 2\n"},
        {"other version", "quillon host changes 2\nend 0\n"},
        {"carriage return", header + "mirror tun0\r\nend 1\n"},
        {"zero byte", header + std::string("mirror tun0\0x", 13) + "\nend 1\n"},
        {"two spaces", header + "mirror  tun0\nend 1\n"},
        {"trailing space", header + "mirror tun0 \nend 1\n"},
        {"extra word", header + "mirror tun0 tun1\nend 1\n"},
        // Only the daemon's own table is ever named: no other table of the host is removed.
        {"another table", header + "packet-filter inet filter\nend 1\n"},
        {"another family", header + "packet-filter ip quillon\nend 1\n"},
        {"unknown kind", header + "rule 10.0.0.0\nend 1\n"},
        {"interface name with a slash", header + "mirror ../tun0\nend 1\n"},
        {"interface name too long", header + "mirror abcdefghijklmnop\nend 1\n"},
        {"not an address", header + "route 10.0.0.256 255.0.0.0 -\nend 1\n"},
        {"leading zero", header + "route 010.0.0.0 255.0.0.0 -\nend 1\n"},
        {"bad gateway", header + "route 10.0.0.0 255.0.0.0 gw\nend 1\n"},
        {"bad server", header + "dns eth0 10.0.0.1;rm\nend 1\n"},
        {"empty server", header + "dns eth0 10.0.0.1,\nend 1\n"},
        {"negative index", header + "default-route 10.0.0.1 -1 0\nend 1\n"},
        {"index beyond 32 bits", header + "default-route 10.0.0.1 4294967296 0\nend 1\n"},
        {"index with a sign", header + "default-route 10.0.0.1 +2 0\nend 1\n"},
        {"too large", header + std::string(HostJournal::kMaxBytes, 'x') + "\nend 1\n"},
        {"route text of odd length", header + "removed-route 0 " + kRoute + "0\nend 1\n"},
        {"route text in upper case", header + "removed-route 0 02000000FE03000100000000\nend 1\n"},
        {"route of another table",
         header + "removed-route 0 02000000ff030001" + kRoute.substr(16) + "\nend 1\n"},
        {"route that is not a default",
         header + "removed-route 0 02180000fe030001" + kRoute.substr(16) + "\nend 1\n"},
        {"route attribute beyond the message",
         header + "removed-route 0 " + kRoute + "0c00\nend 1\n"},
        {"route with an attribute that makes no route (an encapsulation)",
         header + "removed-route 0 " + kRoute + "0800160001000000\nend 1\n"},
        {"route without its sweep", header + "removed-route " + kRoute + "\nend 1\n"},
        {"route of prefix 4",
         header + "removed-route 0 0a040000fe090001" + kSplitRoute.substr(16) + " held -\nend 1\n"},
        {"route destination of the other family",
         header + "removed-route 0 02010000fe030001080001000a000000 held -\nend 1\n"},
        {"route of an unknown origin", header + "removed-route 0 " + kRoute + " old -\nend 1\n"},
        {"route with an origin only", header + "removed-route 0 " + kRoute + " held\nend 1\n"},
        {"route expiring at 0", header + "removed-route 0 " + kRoute + " new 0\nend 1\n"},
        {"route expiring with a sign", header + "removed-route 0 " + kRoute + " new +5\nend 1\n"},
        {"taken route without a gateway",
         header + "taken-route 10.67.0.0 255.255.0.0 - 7 0\nend 1\n"},
        {"taken route on interface 0",
         header + "taken-route 10.67.0.0 255.255.0.0 10.69.0.254 0 0\nend 1\n"},
        {"taken route of a negative metric",
         header + "taken-route 10.67.0.0 255.255.0.0 10.69.0.254 7 -1\nend 1\n"},
        {"taken route without its metric",
         header + "taken-route 10.67.0.0 255.255.0.0 10.69.0.254 7\nend 1\n"},
        {"pin without its interface", header + "pin 2001:db8::7 fe80::1\nend 1\n"},
        {"pin without a gateway", header + "pin 2001:db8::7 - 2\nend 1\n"},
        {"pin of a name", header + "pin vpn.example.test 10.0.0.1 2\nend 1\n"},
        {"pin with a prefix", header + "pin 2001:db8::/64 fe80::1 2\nend 1\n"},
        {"pin with a scope", header + "pin 2001:db8::7 fe80::1%eth0 2\nend 1\n"},
        {"pin through a gateway of the other family",
         header + "pin 2001:db8::7 10.0.0.1 2\nend 1\n"},
        {"pin in upper case", header + "pin 2001:DB8::7 fe80::1 2\nend 1\n"},
        {"pin not in its shortest form", header + "pin 2001:db8:0::7 fe80::1 2\nend 1\n"},
        {"pin with a leading zero", header + "pin 198.51.100.07 10.0.0.1 2\nend 1\n"},
        {"pin on interface 0", header + "pin 2001:db8::7 fe80::1 0\nend 1\n"},
        {"pin on a negative interface", header + "pin 2001:db8::7 fe80::1 -2\nend 1\n"},
        {"pin on an interface with a leading zero", header + "pin 2001:db8::7 fe80::1 02\nend 1\n"},
        {"pin on an interface beyond 32 bits",
         header + "pin 2001:db8::7 fe80::1 2147483648\nend 1\n"},
        {"pin with an extra word", header + "pin 2001:db8::7 fe80::1 2 x\nend 1\n"},
        // An earlier version's kill switch routes: only the pieces it made, as it made them.
        {"held route that is a default",
         header + "held-route " + testsupport::defaultRoute({2}, 100).text + "\nend 1\n"},
        {"held route of another prefix",
         header + "held-route " + testsupport::splitRoute("0.0.0.0", 1, 7, 0).text + "\nend 1\n"},
        {"held unreachable route of another metric",
         header + "held-route " +
             hostroutes::blockRouteText(AF_INET, 3).replace(48, 8, "64000000") + "\nend 1\n"},
        {"held route with host bits",
         header + "held-route " + hostroutes::blockRouteText(AF_INET, 3).replace(33, 1, "1") +
             "\nend 1\n"},
        {"held route without a word", header + "held-route\nend 1\n"},
        {"held route with an extra word",
         header + "held-route " + hostroutes::blockRouteText(AF_INET, 3) + " x\nend 1\n"},
        {"route expiry too long",
         header + "removed-route 0 " + kRoute + " new 1234567890123\nend 1\n"},
        {"more entries than the bound",
         [&] {
             std::string text = header;
             for (std::size_t i = 0; i <= HostJournal::kMaxEntries; ++i) {
                 text += "mirror tun" + std::to_string(i) + "\n";
             }
             return text + "end " + std::to_string(HostJournal::kMaxEntries + 1) + "\n";
         }()},
    };
    for (const auto& text : texts) {
        std::vector<HostChange> read = {HostChange::mirror("kept")};
        EXPECT_FALSE(HostJournal::parse(text.second, read)) << text.first;
        EXPECT_TRUE(read.empty()) << text.first;
    }
}

// The file holds exactly the changes not yet put back, 0600, and is gone once none is left.
TEST(HostJournalFile, FollowsTheChanges) {
    TempDir dir("journal");
    const std::string path = dir.file("host-changes");
    HostJournal journal(dir.path());
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
    for (const HostChange& change : kChanges) {
        EXPECT_TRUE(journal.add(change));
    }
    EXPECT_TRUE(journal.add(kChanges[0])) << "an equal change is recorded once";
    EXPECT_EQ(kText, readFile(path));
    struct stat info;
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_NE(0, ::access((path + ".new").c_str(), F_OK));

    journal.remove(kChanges[1]);
    std::vector<HostChange> left = kChanges;
    left.erase(left.begin() + 1);
    EXPECT_EQ(HostJournal::format(left), readFile(path));
    EXPECT_TRUE(journal.changes() == left);

    // A change the file cannot hold is not recorded at all (so it is not to be made).
    const HostChange odd = HostChange::mirror("tun 0");
    EXPECT_FALSE(journal.add(odd));
    EXPECT_FALSE(journal.contains(odd));
    EXPECT_EQ(HostJournal::format(left), readFile(path));

    // A journal opened on the same directory (the next run) holds what the file holds.
    EXPECT_TRUE(HostJournal(dir.path()).changes() == left);

    for (const HostChange& change : kChanges) {
        journal.remove(change);
    }
    EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "nothing is left";
    EXPECT_TRUE(journal.changes().empty());
}

// A removed route of about `size` bytes of text: kRoute with metric `metric` and a metrics
// attribute of filler.
std::string largeRoute(int metric, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string metricHex;
    for (int i = 0; i < 4; ++i) {
        const int byte = (metric >> (8 * i)) & 255;
        metricHex += std::string(1, digits[byte >> 4]) + digits[byte & 15];
    }
    const std::size_t filler = (size - 40) / 2 / 4 * 4;
    const int length = static_cast<int>(filler + 4);
    const std::string lengthHex = std::string(1, digits[(length >> 4) & 15]) + digits[length & 15] +
                                  digits[(length >> 12) & 15] + digits[(length >> 8) & 15];
    return kRouteHeader + "080005000ac90001" + "08000600" + metricHex + lengthHex + "0800" +
           std::string(2 * filler, '0');
}

// The writer stops where the reader does: whatever the journal holds, a later run reads back,
// whether entries or bytes reach the bound first; what would go beyond is not recorded.
TEST(HostJournalFile, StaysWithinTheBoundItReads) {
    struct Row {
        const char* name;
        std::function<HostChange(int)> change;
    };
    const std::vector<Row> rows = {
        {"many small entries", [](int i) { return HostChange::mirror("tun" + std::to_string(i)); }},
        {"large routes", [](int i) { return HostChange::removedRoute(largeRoute(i, 1000), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir("journal");
        const std::string path = dir.file("host-changes");
        HostJournal journal(dir.path());
        // Filled a batch at a time, then a change at a time up to where the writer stops.
        int recorded = 0;
        for (int step : {64, 1}) {
            for (;;) {
                std::vector<HostChange> batch;
                for (int i = recorded; i < recorded + step; ++i) {
                    batch.push_back(row.change(i));
                }
                if (recorded > static_cast<int>(HostJournal::kMaxEntries) ||
                    !journal.update(batch, {})) {
                    break;
                }
                recorded += step;
            }
        }
        EXPECT_LE(static_cast<std::size_t>(recorded), HostJournal::kMaxEntries);
        EXPECT_GT(recorded, 100);
        EXPECT_FALSE(journal.contains(row.change(recorded)));
        const std::string text = readFile(path);
        EXPECT_LE(text.size(), HostJournal::kMaxBytes);
        std::vector<HostChange> read;
        EXPECT_TRUE(HostJournal::parse(text, read));
        EXPECT_EQ(static_cast<std::size_t>(recorded), read.size());
        EXPECT_TRUE(HostJournal(dir.path()).changes() == journal.changes());
        // A batch that would go beyond is not recorded at all; one that frees room is.
        EXPECT_FALSE(journal.update({row.change(recorded), row.change(recorded + 1)}, {}));
        EXPECT_EQ(text, readFile(path));
        EXPECT_TRUE(journal.update({row.change(recorded)}, {row.change(0)}));
        EXPECT_TRUE(journal.contains(row.change(recorded)));
        EXPECT_FALSE(journal.contains(row.change(0)));
        EXPECT_TRUE(HostJournal(dir.path()).changes() == journal.changes());
    }
    EXPECT_TRUE(HostJournal::format(std::vector<HostChange>(HostJournal::kMaxEntries + 1,
                                                            HostChange::mirror("tun0")))
                    .empty());
}

// A burst of changes is one write of the file (its new file renamed into place once), both ways,
// and all or nothing: one change that cannot be represented keeps the whole batch out.
TEST(HostJournalFile, RecordsABurstInOneWrite) {
    TempDir dir("journal");
    HostJournal journal(dir.path());
    std::vector<HostChange> burst;
    for (int i = 0; i < 300; ++i) {
        burst.push_back(HostChange::removedRoute(largeRoute(i, 120), 1, true, 1765000000 + i));
    }
    std::vector<HostChange> withOdd = burst;
    withOdd.insert(withOdd.begin() + 150, HostChange::mirror("tun 0"));
    EXPECT_FALSE(journal.update(withOdd, {}));
    EXPECT_TRUE(journal.changes().empty());
    EXPECT_NE(0, ::access(dir.file("host-changes").c_str(), F_OK));

    StepWatch watch(dir.path(), "host-changes", nullptr);
    ASSERT_TRUE(journal.update(burst, {}));
    EXPECT_TRUE(journal.changes() == burst);
    watch.catchUp();
    EXPECT_EQ((std::vector<std::string>{"created a new file of host-changes",
                                        "renamed a new file over host-changes"}),
              watch.steps());
    ASSERT_TRUE(journal.removeAll(burst));
    watch.catchUp();
    EXPECT_EQ("removed host-changes", watch.steps().back()) << watch.describe();
    EXPECT_EQ(3u, watch.steps().size()) << watch.describe();
}

}  // namespace
