// Every writer of a file that records or changes the host's state (the daemon's journal, the
// network library's memory of deleted default routes, its preference and dynamic-store files,
// the resolver file) on a full file system, a read-only one and with a directory where its file
// should be: the write reports failure, the old file stays as it was and no new file is left.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "FileSystemConditions.h"
#include "IsolatedNamespace.h"
#include "Shell.h"
#include "base/Utilities.h"
#include "bsdnet/DefaultRouteMemory.h"
#include "corefoundation/CFString.h"
#include "host/HostJournal.h"
#include "host/HostNetwork.h"
#include "host/HostRestore.h"
#include "management/ManagementUtils.h"
#include "sysconfig/PlistFile.h"
#include "sysconfig/SCDynamicStore.h"
#include "sysconfig/SCStatus.h"

using namespace testsupport;

namespace {

// One writer of one file: it writes its first content, then is asked to write again.
class Writer {
public:
    virtual ~Writer() = default;
    // The file the writer replaces, in a directory of the tmpfs mounted at `mountPoint`.
    virtual std::string target() const = 0;
    // Writes the first content; true when it was written.
    virtual bool writeFirst() = 0;
    // Writes other content; true when it says it was written, else why in `reason` (empty when
    // the writer reports only through its result and its log).
    virtual bool writeAgain(std::string& reason) = 0;
};

class JournalWriter : public Writer {
public:
    explicit JournalWriter(const std::string& directory) : journal(directory), dir(directory) {}
    std::string target() const override { return dir + "/host-changes"; }
    bool writeFirst() override {
        return journal.add(HostChange::route("10.1.0.0", "255.255.0.0", ""));
    }
    bool writeAgain(std::string& reason) override {
        const bool written = journal.add(HostChange::route("10.2.0.0", "255.255.0.0", "10.0.0.1"));
        // The daemon's log (beside this test's executable) names the journal and the reason.
        const std::string log = readFile(getWorkDirName() + "/zavo.log");
        const std::size_t line = log.rfind("Host journal: ");
        if (line != std::string::npos && log.find(dir, line) != std::string::npos) {
            reason = log.substr(line, log.find('\n', line) - line);
        }
        return written;
    }

private:
    HostJournal journal;
    std::string dir;
};

class RouteMemoryWriter : public Writer {
public:
    std::string target() const override { return bsdnet::DefaultRouteMemory::kMemoryFile; }
    bool writeFirst() override { return bsdnet::DefaultRouteMemory::remember(route(1)); }
    bool writeAgain(std::string& reason) override {
        const bool written = bsdnet::DefaultRouteMemory::remember(route(2));
        reason = written ? "" : std::strerror(errno);
        return written;
    }

private:
    static bsdnet::DeletedDefaultRoute route(unsigned char last) {
        bsdnet::DeletedDefaultRoute route;
        route.namespaceCookie = 4242;
        route.gateway.s_addr = htonl(0x0a000000u | last);
        route.interfaceIndex = 2;
        route.protocol = 16;
        route.metric = 100;
        return route;
    }
};

// The writer of the preferences' and the dynamic store's files.
class PlistWriter : public Writer {
public:
    explicit PlistWriter(const std::string& directory) : path(directory + "/preferences.plist") {}
    std::string target() const override { return path; }
    bool writeFirst() override { return write("first"); }
    bool writeAgain(std::string& reason) override {
        const bool written = write(std::string(2000, 'n'));
        reason = sc::lastErrorDetail();
        return written;
    }

private:
    bool write(const std::string& value) {
        sc::detail::Plist root(plist_new_dict());
        plist_dict_set_item(root.get(), "Key", plist_new_string(value.c_str()));
        sc::detail::FileIdentity identity;
        return sc::detail::writePlistFile(path, root.get(), identity);
    }
    std::string path;
};

class DynamicStoreWriter : public Writer {
public:
    explicit DynamicStoreWriter(const std::string& directory)
        : path(directory + "/dynamic-store.plist") {
        sc::setDynamicStoreFile(path);
    }
    ~DynamicStoreWriter() override { sc::setDynamicStoreFile(sc::kDefaultDynamicStoreFile); }
    std::string target() const override { return path; }
    bool writeFirst() override { return set("State:/Network/Service/first/IPv4"); }
    bool writeAgain(std::string& reason) override {
        const bool written = set("State:/Network/Service/again/IPv4");
        reason = sc::lastErrorDetail();
        return written;
    }

private:
    static bool set(const char* key) {
        const sc::SCDynamicStoreRef store =
            sc::SCDynamicStoreCreate(nullptr, cf::CFSTR("filestest"), nullptr, nullptr);
        return store && sc::SCDynamicStoreSetValue(store, cf::CFSTR(key), cf::CFSTR("value"));
    }
    std::string path;
};

class ResolverWriter : public Writer {
public:
    explicit ResolverWriter(const std::string& directory) : path(directory + "/resolv.conf") {}
    std::string target() const override { return path; }
    bool writeFirst() override {
        writeFile(path, "search example.lan\nnameserver 192.168.1.1\n");
        return setCustomInfo(path, "ostrel", kId, {"10.8.0.1"});
    }
    bool writeAgain(std::string&) override {
        return setCustomInfo(path, "ostrel", kId, {"10.8.0.2", "10.8.0.3"});
    }

private:
    static constexpr const char* kId = "0123456789abcdef0123456789abcdef";
    std::string path;
};

struct WriterCase {
    const char* name;
    // The writer for a file in `directory` (which the memory does not use: its place is fixed).
    std::function<std::unique_ptr<Writer>(const std::string& directory)> make;
    // Where its directory is mounted: "" for the test's scratch directory.
    const char* mountPoint;
    // Whether the writer hands the system's reason back.
    bool givesReason;
};

void PrintTo(const WriterCase& writer, std::ostream* out) { *out << writer.name; }

using WriterFailure = std::tuple<WriterCase, Condition>;

class WritersFail : public ::testing::TestWithParam<WriterFailure> {};

TEST_P(WritersFail, ReportFailureAndKeepTheOldFile) {
    const WriterCase& writerCase = std::get<0>(GetParam());
    const Condition condition = std::get<1>(GetParam());
    IsolatedNamespace::run([&](IsolatedNamespace& ns) {
        std::string mountPoint = writerCase.mountPoint;
        if (mountPoint.empty()) {
            mountPoint = ns.scratchFile("fs");
            runOrFail("mkdir " + shellQuote(mountPoint));
        }
        ns.mountTmpfs(mountPoint, "mode=0755,size=64k");
        std::unique_ptr<Writer> writer = writerCase.make(mountPoint);
        const std::string target = writer->target();
        const std::string directory = target.substr(0, target.rfind('/'));
        runOrFail("mkdir -p " + shellQuote(directory));
        ASSERT_TRUE(writer->writeFirst());
        const std::string first = contentOf(target);
        ASSERT_NE("(none)", first);

        bring(condition, mountPoint, target);
        const std::string before = contentOf(target);
        const std::set<std::string> names = namesIn(directory);
        std::string reason;
        EXPECT_FALSE(writer->writeAgain(reason)) << "the write is reported as done";
        EXPECT_EQ(before, contentOf(target));
        if (condition != Condition::DirectoryAtTarget) {
            EXPECT_EQ(first, before);
        }
        EXPECT_EQ(names, namesIn(directory)) << "a new file is left";
        if (writerCase.givesReason) {
            EXPECT_NE(std::string::npos, reason.find(errorTextOf(condition))) << reason;
        }
        writer.reset();
        runOrFail("umount " + shellQuote(mountPoint));
    });
}

const WriterCase kWriters[] = {
    {"Journal", [](const std::string& dir) { return std::make_unique<JournalWriter>(dir); }, "",
     true},
    {"DefaultRouteMemory", [](const std::string&) { return std::make_unique<RouteMemoryWriter>(); },
     "/run", true},
    {"PreferencesFile", [](const std::string& dir) { return std::make_unique<PlistWriter>(dir); },
     "", true},
    {"DynamicStore",
     [](const std::string& dir) { return std::make_unique<DynamicStoreWriter>(dir); }, "", true},
    {"ResolverFile", [](const std::string& dir) { return std::make_unique<ResolverWriter>(dir); },
     "", false},
};

INSTANTIATE_TEST_SUITE_P(Table, WritersFail,
                         ::testing::Combine(::testing::ValuesIn(kWriters),
                                            ::testing::Values(Condition::Full, Condition::ReadOnly,
                                                              Condition::DirectoryAtTarget)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    nameOf(std::get<1>(info.param));
                         });

}  // namespace

// A writer ended between making its new file and renaming it (SIGKILL, a power cut) leaves that
// file; the next writer that holds the file's lock removes it, and only it.
TEST(Writers, RemoveTheNewFilesAnEndedWriterLeft) {
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const std::string scratch = ns.scratchFile("fs");
        runOrFail("mkdir " + shellQuote(scratch));
        ns.mountTmpfs(scratch, "mode=0755,size=64k");
        ns.mountTmpfs("/run", "mode=0755,size=64k");
        runOrFail("mkdir -p /run/kestrin");
        struct Case {
            std::unique_ptr<Writer> writer;
            std::function<void()> cleaner;  // empty: the next write cleans
        };
        Case cases[3];
        cases[0].writer = std::make_unique<RouteMemoryWriter>();
        cases[1].writer = std::make_unique<PlistWriter>(scratch);
        cases[2].writer = std::make_unique<JournalWriter>(scratch);
        cases[2].cleaner = [scratch] {
            HostRestore::replayLeftover(scratch, kernelRouteTable(), librarySettings());
        };
        for (Case& c : cases) {
            const std::string target = c.writer->target();
            const std::string directory = target.substr(0, target.rfind('/'));
            const std::string name = target.substr(target.rfind('/') + 1);
            SCOPED_TRACE(target);
            const std::string leftover = directory + "/." + name + ".new-99999-3";
            const std::string other = directory + "/.other.new-99999-3";
            writeFile(leftover, "half");
            writeFile(other, "not this writer's");
            if (c.cleaner) {
                c.cleaner();
            } else {
                ASSERT_TRUE(c.writer->writeFirst());
            }
            EXPECT_NE(0, ::access(leftover.c_str(), F_OK)) << "the leftover is still there";
            EXPECT_EQ("not this writer's", readFile(other));
        }
    });
}
