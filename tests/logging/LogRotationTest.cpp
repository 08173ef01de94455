// The engine's log file ("out/log.txt" in the daemon) is bounded and follows a log rotator: a
// rename or removal of the file sends the next line to a new file at its name, and a file that
// reaches its bound is renamed to NAME.1 and begun anew. Logs in a child process, as log4cpp
// state is global.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "LoggerOutput.h"
#include "Shell.h"
#include "api/ALogger.h"

using testsupport::inChild;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The bound the README gives.
const off_t kBound = 1024 * 1024;

off_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

TEST(EngineLogRotation, ARenamedFileIsLeftAndTheLogStaysWithinItsBound) {
    TempDir dir;
    const std::string log = dir.file("out/log.txt");
    const std::string rotated = dir.file("out/log.txt.rotated");
    ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
        std::string category = "cat";
        std::string first = "before the rotation", second = "after the rotation";
        std::string third = "after the removal";
        ostrel::api::ALogger* logger = ostrel::api::ALogger::instance();
        logger->init(ostrel::api::ALogger::Debug, log);
        logger->debug(category, first);
        ::rename(log.c_str(), rotated.c_str());
        logger->debug(category, second);
        const std::string kept = readFile(log);
        ::unlink(log.c_str());
        logger->debug(category, third);
        // The renamed file was left: it is the rotator's now.
        if (readFile(rotated).find(second) != std::string::npos ||
            kept.find(second) == std::string::npos) {
            _exit(2);
        }
        std::string line(1000, 'x');
        for (int n = 0; n < 3000; ++n) {
            logger->info(category, line);
        }
    }));
    EXPECT_EQ(std::string::npos, readFile(rotated).find("after the rotation")) << readFile(rotated);
    EXPECT_LE(sizeOf(log), kBound + 1100);
    EXPECT_GT(sizeOf(log + ".1"), kBound);
    EXPECT_LE(sizeOf(log + ".1"), kBound + 1100);
    EXPECT_EQ(-1, sizeOf(log + ".2"));
    EXPECT_EQ(readFile(dir.file("stdout")), "");
}

}  // namespace
