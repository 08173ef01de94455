// The journal of host changes in the test's process: its file as the daemon keeps it and the
// strict reading of a journal's text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HostJournal.h"
#include "Shell.h"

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

const std::vector<HostChange> kChanges = {
    HostChange::defaultRoute("10.201.0.1", 2, 0),
    HostChange::dns("eth0", "10.201.0.10,fd00::53"),
    HostChange::dns("wlan0", ""),
    HostChange::route("10.201.0.1", "255.255.255.255", "10.201.0.1"),
    HostChange::route("0.0.0.0", "128.0.0.0", ""),
    HostChange::mirror("tun0"),
    HostChange::removedRoute(kRoute, 3)};

const std::string kText =
    "quillon host changes 1\n"
    "default-route 10.201.0.1 2 0\n"
    "dns eth0 10.201.0.10,fd00::53\n"
    "dns wlan0 -\n"
    "route 10.201.0.1 255.255.255.255 10.201.0.1\n"
    "route 0.0.0.0 128.0.0.0 -\n"
    "mirror tun0\n"
    "removed-route 3 " +
    kRoute + "\n" + "end 7\n";

TEST(HostJournalText, IsWrittenAndReadBack) {
    EXPECT_EQ(kText, HostJournal::format(kChanges));
    std::vector<HostChange> read;
    ASSERT_TRUE(HostJournal::parse(kText, read));
    EXPECT_TRUE(read == kChanges);
    ASSERT_TRUE(HostJournal::parse("quillon host changes 1\nend 0\n", read));
    EXPECT_TRUE(read.empty());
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
        {"too large", header + std::string(70000, 'x') + "\nend 1\n"},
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

}  // namespace
