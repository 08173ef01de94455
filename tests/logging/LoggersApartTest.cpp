// Both libraries compile in the one logging target, each with a logger of its own: configured
// apart, each writes only its own lines. Logs in a child process, as log4cpp state is global.
#include <gtest/gtest.h>

#include <string>

#include "LoggerOutput.h"
#include "Shell.h"
#include "api/ALogger.h"
#include "utils/ALogger.h"

using testsupport::inChild;
using testsupport::linesOf;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

TEST(LoggersTest, TheTwoLibrariesKeepApart) {
    TempDir dir;
    const std::string engineLog = dir.file("engine/log.txt");
    const std::string kestrinLog = dir.file("kestrin/log.txt");
    ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
        std::string category = "cat";
        std::string engineText = "from the engine", kestrinText = "from kestrin";
        ostrel::api::ALogger::instance()->init(ostrel::api::ALogger::Debug, engineLog);
        ALogger::instance()->error(category, kestrinText);  // not configured: goes nowhere
        ALogger::instance()->init(ALogger::Debug, kestrinLog);
        ALogger::instance()->debug(category, kestrinText);
        ostrel::api::ALogger::instance()->debug(category, engineText);
    }));
    EXPECT_NE(static_cast<void*>(ALogger::instance()),
              static_cast<void*>(ostrel::api::ALogger::instance()));
    const std::string engine = readFile(engineLog);
    const std::string kestrin = readFile(kestrinLog);
    EXPECT_EQ(linesOf(engine).size(), 1u) << engine;
    EXPECT_NE(engine.find("DEBUG cat  - from the engine"), std::string::npos) << engine;
    EXPECT_EQ(linesOf(kestrin).size(), 1u) << kestrin;
    EXPECT_NE(kestrin.find("DEBUG cat  - from kestrin"), std::string::npos) << kestrin;
    EXPECT_EQ(readFile(dir.file("stdout")), "");
}

}  // namespace
