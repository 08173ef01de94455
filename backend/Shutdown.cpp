// The daemon's orderly end: its signal thread and the temporary files.
#include "Shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/Utilities.h"

namespace {

// Every file the engine writes beside its log starts with this name and is temporary.
const char* const kEngineTemporaryPrefix = "vpn-temp";
// So does every directory of a management socket (with its password file) that it makes there.
const char* const kEngineDirectoryPrefix = "mgmt-";

bool startsWith(const std::string& name, const char* prefix) {
    return name.compare(0, std::strlen(prefix), prefix) == 0;
}

std::mutex handlerMutex;
// How a signal ends the daemon: the handler's shutDown while the handler lives.
std::function<void(const std::string&)> signalledEnd;  // handlerMutex

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void takeSignals() {
    const sigset_t set = terminationSignals();
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    std::lock_guard<std::mutex> lock(handlerMutex);
    const std::string why =
        std::string("signal ") + std::to_string(number) + " (" + ::strsignal(number) + ")";
    if (!signalledEnd) {
        flushRepeatedLog();
        writeLog("Ending on " + why);
        _exit(0);
    }
    signalledEnd(why);
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void takeTerminationSignals(std::function<void(const std::string& why)> end) {
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        signalledEnd = std::move(end);
    }
    std::thread(takeSignals).detach();
}

void releaseTerminationHandler() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    signalledEnd = nullptr;
}

void removeTemporaryFiles() {
    const boost::filesystem::path directory(getWorkDirName() + workDirectory);
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        boost::system::error_code removeError;
        if (startsWith(name, kEngineDirectoryPrefix) &&
            boost::filesystem::is_directory(entry->symlink_status(removeError))) {
            // Neither a link nor anything below is followed.
            if (boost::filesystem::remove_all(entry->path(), removeError) > 0) {
                writeLog("Removed the temporary directory " + entry->path().string());
            } else if (removeError) {
                writeLog("Cannot remove the temporary directory " + entry->path().string() + ": " +
                         removeError.message());
            }
            continue;
        }
        if (!startsWith(name, kEngineTemporaryPrefix)) {
            continue;
        }
        if (boost::filesystem::remove(entry->path(), removeError)) {
            writeLog("Removed the temporary file " + entry->path().string());
        } else if (removeError) {
            writeLog("Cannot remove the temporary file " + entry->path().string() + ": " +
                     removeError.message());
        }
    }
}
