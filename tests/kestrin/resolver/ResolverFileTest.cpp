// The resolver file editor: tagged lines into and out of the resolver file, its backup, its id,
// and the texts and files it refuses. Every case that touches a file runs in a private mount
// namespace over a tmpfs /var of its own, so the host's resolver file never changes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "IsolatedNamespace.h"
#include "KestrinLogRecorder.h"
#include "PosixOnlyManager.h"
#include "ResolverSandbox.h"
#include "Shell.h"
#include "management/ManagementUtils.h"
#include "management/osx/OSXRouteManager.h"
#include "records/TextConversions.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::KestrinLogRecorder;
using testsupport::PosixOnlyManager;
using testsupport::readFile;
using testsupport::writeFile;
using LogLines = std::vector<KestrinLogRecorder::Line>;

const std::string kResolver = "/var/run/resolv.conf";
const std::string kBackupBase = "/var/db/resolv.conf-";
const std::string kWarning = " # AUTOMATICALLY GENERATED: DO NOT EDIT OR REMOVE THIS LINE";
// The file of the worked example: a bare "#", a search line, a server and an empty line.
const std::string kOriginal = "#\nsearch example.lan\nnameserver 192.168.1.1\n\n";

std::string addTag(const std::string& id) { return " # ostrel<add>@" + id + kWarning; }
std::string removeTag(const std::string& id) { return " # ostrel<rem>@" + id + kWarning; }
std::string added(const std::string& server, const std::string& id) {
    return "nameserver " + server + addTag(id) + "\n";
}
std::string commented(const std::string& line, const std::string& id) {
    return "#" + line + removeTag(id) + "\n";
}

// kOriginal after an edit that added `servers` under `id`.
std::string editedOriginal(const std::vector<std::string>& servers, const std::string& id) {
    std::string text;
    for (const std::string& server : servers) {
        text += added(server, id);
    }
    return text + "#\n" + commented("search example.lan", id) +
           commented("nameserver 192.168.1.1", id) + commented("", id);
}

// Runs `body` in a fresh mount namespace whose /var is a tmpfs holding only an empty /var/run.
void inSandbox(const std::function<void(IsolatedNamespace&)>& body) {
    IsolatedNamespace::run([&](IsolatedNamespace& ns) {
        testsupport::privateVarDirectories(ns);
        body(ns);
    });
}

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// The names in `dir`, sorted: shows a temporary file left behind.
std::set<std::string> entriesOf(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(d);
    }
    return names;
}

LogLines errorsIn(const KestrinLogRecorder& log) {
    LogLines errors;
    for (const auto& line : log.lines()) {
        if (line.level == ALogger::Error) errors.push_back(line);
    }
    return errors;
}

TEST(ResolverFileTest, EditsAsTheWorkedExampleAndRestoresByteForByte) {
    REQUIRE_NET_ADMIN();
    inSandbox([](IsolatedNamespace&) {
        KestrinLogRecorder log;
        writeFile(kResolver, kOriginal, 0644);
        PosixOnlyManager manager;

        ASSERT_EQ(manager.SetDNS({L"10.8.0.1", L"10.8.0.2"}), 0) << log.dump();
        const std::string id = UnixRouteManager::s_dnsUUID;
        const std::string first = editedOriginal({"10.8.0.1", "10.8.0.2"}, id);
        EXPECT_EQ(readFile(kResolver), first);
        EXPECT_EQ(readFile(kBackupBase + id), kOriginal);
        EXPECT_EQ(statusOf("/var/db").st_mode & 07777, 0700u);

        // 10.8.0.2 is there already: only 10.8.0.3 joins, at the top.
        ASSERT_EQ(manager.SetDNS({L"10.8.0.2", L"10.8.0.3"}), 0) << log.dump();
        EXPECT_EQ(UnixRouteManager::s_dnsUUID, id);
        EXPECT_EQ(readFile(kResolver), added("10.8.0.3", id) + first);
        EXPECT_EQ(readFile(kBackupBase + id), first);

        ASSERT_EQ(manager.RemoveDNS({}), 0) << log.dump();
        EXPECT_EQ(readFile(kResolver), kOriginal);
        EXPECT_FALSE(exists(kBackupBase + id));
        EXPECT_EQ(entriesOf("/var/run"), std::set<std::string>{"resolv.conf"});
        EXPECT_EQ(entriesOf("/var/db"), std::set<std::string>{});
        EXPECT_EQ(errorsIn(log), LogLines{}) << log.dump();
    });
}

TEST(ResolverFileTest, LineShapesAndTheirRestoration) {
    REQUIRE_NET_ADMIN();
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string other = "ffffffffffffffffffffffffffffffff";
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> servers;
        std::string after;
        std::string restored;
    };
    const std::vector<Case> cases = {
        {"an empty list comments out every active line",
         "search a\nnameserver 1.1.1.1\n",
         {},
         commented("search a", id) + commented("nameserver 1.1.1.1", id),
         "search a\nnameserver 1.1.1.1\n"},
        {"a last line without a line feed",
         "nameserver 1.1.1.1",
         {"10.0.0.1"},
         added("10.0.0.1", id) + commented("nameserver 1.1.1.1", id),
         "nameserver 1.1.1.1\n"},
        {"an indented comment is active", " # note\n", {}, commented(" # note", id), " # note\n"},
        {"another id's tags are plain text",
         "nameserver 9.9.9.9" + addTag(other) + "\n#search b" + removeTag(other) + "\n",
         {"10.0.0.1"},
         added("10.0.0.1", id) + commented("nameserver 9.9.9.9" + addTag(other), id) + "#search b" +
             removeTag(other) + "\n",
         "nameserver 9.9.9.9" + addTag(other) + "\n#search b" + removeTag(other) + "\n"},
        {"a server given twice is added twice",
         "",
         {"10.0.0.1", "10.0.0.1"},
         added("10.0.0.1", id) + added("10.0.0.1", id),
         ""},
        {"an added line stays in place and is not repeated",
         "#x\n" + added("10.0.0.1", id) + commented("y", id),
         {"10.0.0.1", "fd00::53"},
         added("fd00::53", id) + "#x\n" + added("10.0.0.1", id) + commented("y", id),
         "#x\ny\n"},
        {"an empty file", "", {}, "", ""},
    };
    inSandbox([&](IsolatedNamespace&) {
        KestrinLogRecorder log;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            writeFile(kResolver, c.before, 0644);
            ASSERT_TRUE(setCustomInfo(kResolver, "ostrel", id, c.servers)) << log.dump();
            EXPECT_EQ(readFile(kResolver), c.after);
            ASSERT_TRUE(removeCustomInfo(kResolver, "ostrel", id)) << log.dump();
            EXPECT_EQ(readFile(kResolver), c.restored);
        }
        EXPECT_EQ(errorsIn(log), LogLines{}) << log.dump();
    });
}

TEST(ResolverFileTest, IdIsThirtyTwoHexCharactersFixedForTheProcess) {
    const std::regex hex("[0-9a-f]*");
    for (unsigned count : {0u, 1u, 16u}) {
        const std::string text = generate_hex(count);
        EXPECT_EQ(text.size(), 2 * count);
        EXPECT_TRUE(std::regex_match(text, hex)) << text;
    }
    EXPECT_NE(generate_hex(16), generate_hex(16));
    int lowest = 255, highest = 0;
    for (int i = 0; i < 2000; ++i) {
        const int value = random_char();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 255);
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    EXPECT_LT(lowest, 16);
    EXPECT_GT(highest, 239);

    REQUIRE_NET_ADMIN();
    inSandbox([](IsolatedNamespace&) {
        writeFile(kResolver, kOriginal, 0644);
        PosixOnlyManager first;
        ASSERT_EQ(first.SetDNS({L"10.8.0.1"}), 0);
        const std::string id = UnixRouteManager::s_dnsUUID;
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        OSXRouteManager second;
        ASSERT_EQ(second.SetDNS({L"10.8.0.2"}), 0);
        EXPECT_EQ(UnixRouteManager::s_dnsUUID, id);
        EXPECT_EQ(readFile(kResolver), added("10.8.0.2", id) + editedOriginal({"10.8.0.1"}, id));
        EXPECT_EQ(entriesOf("/var/db"), std::set<std::string>{"resolv.conf-" + id});
    });
}

TEST(ResolverFileTest, LinkedResolverFileKeepsItsLink) {
    REQUIRE_NET_ADMIN();
    inSandbox([](IsolatedNamespace&) {
        KestrinLogRecorder log;
        ASSERT_EQ(::mkdir("/var/run/real", 0755), 0);
        writeFile("/var/run/real/resolv.conf", kOriginal, 0644);
        ASSERT_EQ(::symlink("real/resolv.conf", kResolver.c_str()), 0);
        PosixOnlyManager manager;

        const auto checkLink = [] {
            struct stat link;
            ASSERT_EQ(::lstat(kResolver.c_str(), &link), 0);
            EXPECT_TRUE(S_ISLNK(link.st_mode));
            char target[64] = {};
            EXPECT_GT(::readlink(kResolver.c_str(), target, sizeof target - 1), 0);
            EXPECT_STREQ(target, "real/resolv.conf");
        };
        ASSERT_EQ(manager.SetDNS({L"10.8.0.1"}), 0) << log.dump();
        checkLink();
        const std::string id = UnixRouteManager::s_dnsUUID;
        EXPECT_EQ(readFile("/var/run/real/resolv.conf"), editedOriginal({"10.8.0.1"}, id));
        EXPECT_EQ(readFile(kBackupBase + id), kOriginal);

        ASSERT_EQ(manager.RemoveDNS({}), 0) << log.dump();
        checkLink();
        EXPECT_EQ(readFile("/var/run/real/resolv.conf"), kOriginal);
        EXPECT_EQ(entriesOf("/var/run/real"), std::set<std::string>{"resolv.conf"});
        EXPECT_EQ(entriesOf("/var/run"), (std::set<std::string>{"real", "resolv.conf"}));
    });
}

TEST(ResolverFileTest, ModeAndOwnerAreKept) {
    REQUIRE_NET_ADMIN();
    struct Case {
        mode_t before;
        mode_t after;
    };
    // A missing owner write bit is added; nobody loses read access.
    const std::vector<Case> cases = {
        {0644, 0644}, {0600, 0600}, {0640, 0640}, {0444, 0644}, {0400, 0600}};
    inSandbox([&](IsolatedNamespace&) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.before));
            KestrinLogRecorder log;
            writeFile(kResolver, kOriginal, 0644);
            ASSERT_EQ(::chown(kResolver.c_str(), 4242, 4343), 0);
            ASSERT_EQ(::chmod(kResolver.c_str(), c.before), 0);
            PosixOnlyManager manager;

            const auto checkKept = [&] {
                const struct stat status = statusOf(kResolver);
                EXPECT_EQ(status.st_mode & 07777, c.after);
                EXPECT_EQ(status.st_uid, 4242u);
                EXPECT_EQ(status.st_gid, 4343u);
            };
            ASSERT_EQ(manager.SetDNS({L"10.8.0.1"}), 0) << log.dump();
            checkKept();
            ASSERT_EQ(manager.RemoveDNS({}), 0) << log.dump();
            checkKept();
            EXPECT_EQ(readFile(kResolver), kOriginal);
            const size_t asked = (c.before & 0200) == 0 ? 1 : 0;
            EXPECT_EQ(log.count(ALogger::Debug,
                                "File " + kResolver + " has no write permissions. Try to set them"),
                      asked);
        }
    });
}

TEST(ResolverFileTest, RealUserOtherThanRootIsRefused) {
    REQUIRE_NET_ADMIN();
    inSandbox([](IsolatedNamespace&) {
        writeFile(kResolver, kOriginal, 0644);
        // The effective user stays root: only the real user decides.
        const int outcome = testsupport::runInForkedChild([] {
            KestrinLogRecorder log;
            if (::setresuid(65534, 0, 0) != 0) return 1;
            PosixOnlyManager manager;
            int failures = 0;
            if (manager.SetDNS({L"10.8.0.1"}) != -1) failures |= 2;
            if (manager.RemoveDNS({}) != -1) failures |= 4;
            const KestrinLogRecorder::Line refused{ALogger::Error, "utils::setCostomInfo",
                                                   "ERROR: elevated privileges are required"};
            if (errorsIn(log) != LogLines{refused, refused}) failures |= 8;
            return failures;
        });
        EXPECT_EQ(outcome, 0);
        EXPECT_EQ(readFile(kResolver), kOriginal);
    });
}

TEST(ResolverFileTest, FullFileSystemLeavesTheFileAsItWas) {
    REQUIRE_NET_ADMIN();
    inSandbox([](IsolatedNamespace& ns) {
        KestrinLogRecorder log;
        ns.mountTmpfs("/var/run", "mode=0755,size=8k");
        writeFile(kResolver, kOriginal, 0644);
        PosixOnlyManager manager;
        ASSERT_EQ(manager.SetDNS({L"10.8.0.1"}), 0) << log.dump();
        const std::string edited = readFile(kResolver);
        const std::string id = UnixRouteManager::s_dnsUUID;

        {
            // Unbuffered, so the write that finds the file system full is the one that fails.
            const std::string block(4096, 'x');
            FILE* filler = std::fopen("/var/run/filler", "w");
            ASSERT_NE(filler, nullptr);
            std::setvbuf(filler, nullptr, _IONBF, 0);
            int blocks = 0;
            while (blocks < 16 &&
                   std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
                ++blocks;
            }
            std::fclose(filler);
            ASSERT_LT(blocks, 16) << "the small file system did not fill up";
        }

        EXPECT_EQ(manager.SetDNS({L"10.8.0.2"}), -1);
        EXPECT_EQ(readFile(kResolver), edited);
        EXPECT_TRUE(log.anyHolds("Setting entry to " + kResolver + " failed: cannot write"))
            << log.dump();

        // The restore fails the same way and keeps the backup, the only copy of the original.
        EXPECT_EQ(manager.RemoveDNS({}), -1);
        EXPECT_EQ(readFile(kResolver), edited);
        EXPECT_TRUE(log.anyHolds("Removing entry from " + kResolver + " failed: cannot write"))
            << log.dump();
        EXPECT_TRUE(exists(kBackupBase + id));
        EXPECT_EQ(entriesOf("/var/run"), (std::set<std::string>{"filler", "resolv.conf"}));
    });
}

TEST(ResolverFileTest, ServerTextsOtherThanAddressesChangeNothing) {
    REQUIRE_NET_ADMIN();
    const std::vector<std::vector<std::wstring>> refused = {
        {L""},
        {L"10.0.0.1\nsearch evil.example"},
        {L"evil.example"},
        {L" 10.0.0.1"},
        {L"10.0.0.1 # note"},
        {L"10.0.0.300"},
        {L"fe80::1%eth0"},
        {L"10.8.0.\u0131"},  // narrows to "10.8.0.1"
        {std::wstring(L"10.0.0.1\0search x", 17)},
        {L"10.8.0.1", L"nameserver"},
    };
    inSandbox([&](IsolatedNamespace&) {
        PosixOnlyManager manager;
        for (const auto& servers : refused) {
            SCOPED_TRACE(records::narrow(servers.back()));
            KestrinLogRecorder log;
            writeFile(kResolver, kOriginal, 0444);
            EXPECT_EQ(manager.SetDNS(servers), -1);
            EXPECT_EQ(readFile(kResolver), kOriginal);
            EXPECT_EQ(statusOf(kResolver).st_mode & 07777, 0444u);
            EXPECT_FALSE(exists("/var/db"));
            EXPECT_EQ(
                log.lines(),
                (LogLines{{ALogger::Error, "UnixRouteManager::SetDNS",
                           "A DNS server is not a numeric IP address: nothing was changed"}}));

            // The free function refuses the narrowed texts on its own.
            const std::string narrowed = records::narrow(servers.back());
            if (!isNumericAddress(narrowed)) {
                writeFile(kResolver, kOriginal, 0644);
                EXPECT_FALSE(setCustomInfo(kResolver, "ostrel", std::string(32, 'a'), {narrowed}));
                EXPECT_EQ(readFile(kResolver), kOriginal);
                EXPECT_TRUE(log.anyHolds("Setting entry to " + kResolver +
                                         " failed: a DNS server is not a numeric IP address"));
            }
        }
    });
}

TEST(ResolverFileTest, ReassignedPathRedirectsEveryOperation) {
    REQUIRE_NET_ADMIN();
    inSandbox([](IsolatedNamespace&) {
        KestrinLogRecorder log;
        const std::string other = "/var/run/other/resolv.conf";
        ASSERT_EQ(::mkdir("/var/run/other", 0755), 0);
        writeFile(kResolver, kOriginal, 0644);
        writeFile(other, "nameserver 1.1.1.1\n", 0644);
        {
            testsupport::ResolverPathOverride redirected(other);
            OSXRouteManager osx;
            ASSERT_EQ(osx.SetDNS({L"10.8.0.1"}), 0) << log.dump();
            const std::string id = UnixRouteManager::s_dnsUUID;
            const std::string edited = added("10.8.0.1", id) + commented("nameserver 1.1.1.1", id);
            EXPECT_EQ(readFile(other), edited);
            EXPECT_EQ(readFile(kBackupBase + id), "nameserver 1.1.1.1\n");
            // The concrete manager never removes; the POSIX level does.
            EXPECT_EQ(osx.RemoveDNS({}), -1);
            EXPECT_EQ(readFile(other), edited);
            PosixOnlyManager posix;
            ASSERT_EQ(posix.RemoveDNS({}), 0) << log.dump();
            EXPECT_EQ(readFile(other), "nameserver 1.1.1.1\n");
        }
        EXPECT_EQ(readFile(kResolver), kOriginal);
        EXPECT_STREQ(resolvConfPath, "/var/run/resolv.conf");
    });
}

TEST(ResolverFileTest, FilesThatCannotBeEdited) {
    REQUIRE_NET_ADMIN();
    const std::string noWrite = "File " + kResolver + " has no write permissions. Try to set them";
    struct Case {
        const char* name;
        std::function<void()> setup;
        long result;
        LogLines lines;
    };
    const std::vector<Case> cases = {
        {"missing",
         [] {},
         -1,
         {{ALogger::Debug, "UnixRouteManager::SetDNS", noWrite},
          {ALogger::Error, "UnixRouteManager::SetDNS",
           "Failed to set write permissions for file " + kResolver}}},
        {"a directory",
         [] { ASSERT_EQ(::mkdir(kResolver.c_str(), 0755), 0); },
         -1,
         {{ALogger::Debug, "UnixRouteManager::SetDNS",
           "Failed to create backup file for " + kResolver},
          {ALogger::Error, "utils::setCostomInfo",
           "Setting entry to " + kResolver + " failed: cannot read " + kResolver +
               ": Is a directory"}}},
        {"backup directory is a file",
         [] {
             writeFile(kResolver, kOriginal, 0644);
             writeFile("/var/db", "", 0644);
         },
         0,
         {{ALogger::Debug, "UnixRouteManager::SetDNS",
           "Failed to create backup file for " + kResolver}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inSandbox([&](IsolatedNamespace&) {
            KestrinLogRecorder log;
            c.setup();
            PosixOnlyManager manager;
            EXPECT_EQ(manager.SetDNS({L"10.8.0.1"}), c.result);
            EXPECT_EQ(log.lines(), c.lines);
        });
    }
}

TEST(ResolverFileTest, AccessibilityNamesTheReason) {
    REQUIRE_NET_ADMIN();
    const std::string noAccess =
        "ERROR: you have no read and write permissions for file " + kResolver;
    struct Case {
        int mode;  // -1: no file
        bool accessible;
        std::string error;
    };
    const std::vector<Case> cases = {
        {-1, false, "ERROR: File " + kResolver + " does not exist"},
        {0200, false, noAccess},
        {0444, false, noAccess},
        {0600, true, "earlier text"},
        {0604, true, "earlier text"},
    };
    inSandbox([&](IsolatedNamespace&) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.mode);
            ::unlink(kResolver.c_str());
            if (c.mode >= 0) writeFile(kResolver, kOriginal, c.mode);
            std::string error = "earlier text";
            EXPECT_EQ(isFileAccessible(kResolver, error), c.accessible);
            EXPECT_EQ(error, c.error);
        }
    });
}

}  // namespace
