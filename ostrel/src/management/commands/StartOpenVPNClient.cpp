#include "management/commands/StartOpenVPNClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/AProcessManager.h"
#include "api/CommandArgs.h"

namespace ostrel {
namespace management {
namespace commands {

namespace {

const char* const cConfigFileName = "/vpn-temp.ovpn";
const int cTempFileLifetimeMs = 3000;

// Serialises replacing the file with checking and removing it, so that a remover never
// removes a file written after its check. Never destroyed: detached removers may outlive main.
std::mutex& tempFileMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// A double quote would move argument boundaries when the command line is split again.
void refuseQuote(const std::string& value, const char* what) {
    if (value.find('"') != std::string::npos) {
        throw std::invalid_argument(std::string("The ") + what +
                                    " must not contain a double quote: " + value);
    }
}

void log(void (api::ALogger::*write)(std::string&, std::string&), std::string& category,
         std::string message) {
    (api::ALogger::instance()->*write)(category, message);
}

}  // namespace

StartOpenVPNClient::StartOpenVPNClient() : category(typeid(StartOpenVPNClient).name()) {}

void* StartOpenVPNClient::execute(void* payload) {
    api::StartArgs* args = static_cast<api::StartArgs*>(payload);
    if (args == nullptr || args->processManager == nullptr) {
        throw std::invalid_argument("The start arguments and their process manager are required");
    }
    refuseQuote(args->workDir, "work directory");
    refuseQuote(args->openVpnPath, "OpenVPN path");
    refuseQuote(args->caCertName, "CA certificate name");

    FileIdentity identity;
    const std::string path = writeConfigFile(args->workDir, args->configText, identity);
    const std::string commandLine =
        buildCommandLine(args->workDir, args->openVpnPath, args->caCertName, args->isConfigRouting,
                         args->managementPort, path);

    try {
        static_cast<api::AProcessManager*>(args->processManager)->start(commandLine);
    } catch (...) {
        ::close(identity.handle);  // no remover: the file stays until the next start
        throw;
    }

    log(&api::ALogger::debug, category, "Removing the temp config file");
    std::thread(&StartOpenVPNClient::deleteTempFile, path, cTempFileLifetimeMs, identity).detach();
    return nullptr;
}

std::string StartOpenVPNClient::buildCommandLine(const std::string& workDir,
                                                 const std::string& openVpnPath,
                                                 const std::string& caCertName,
                                                 bool isConfigRouting, int managementPort,
                                                 const std::string& configPath) {
    std::string line = "\"" + openVpnPath + "\"";
    if (!caCertName.empty()) {
        line += " --ca \"" + workDir + "/" + caCertName + "\"";
    }
    if (isConfigRouting) {
        line += " --pull-filter ignore redirect-gateway";
    }
    line += " --management 127.0.0.1 " + std::to_string(managementPort);
    line += " --management-query-passwords";
    line += " --script-security 3";
    line += " --connect-retry-max 3";
    line += " --connect-timeout 5";
    line += " --config \"" + configPath + "\"";
    line += " --auth-retry interact";
    return line;
}

std::string StartOpenVPNClient::writeConfigFile(std::string workDir, std::string configText,
                                                FileIdentity& identity) {
    log(&api::ALogger::debug, category, "Writing a temp config file...");
    const std::string path = workDir + cConfigFileName;
    log(&api::ALogger::debug, category, "Config file path - '" + path + "'");

    identity = FileIdentity();
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(tempFileMutex());
        // The file holds secrets: never reuse, follow or share an existing one.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = errno;
        }
        const int fd =
            error != 0 ? -1
                       : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                S_IRUSR | S_IWUSR);
        if (fd < 0 && error == 0) {
            error = errno;
        }
        if (fd >= 0) {
            ::fchmod(fd, S_IRUSR | S_IWUSR);
            const char* data = configText.data();
            size_t left = configText.size();
            while (left > 0 && error == 0) {
                const ssize_t n = ::write(fd, data, left);
                if (n < 0 && errno != EINTR) {
                    error = errno;
                } else if (n > 0) {
                    data += n;
                    left -= static_cast<size_t>(n);
                }
            }
            struct stat info;
            if (error == 0 && ::fstat(fd, &info) != 0) {
                error = errno;
            }
            if (error == 0) {
                identity.device = info.st_dev;
                identity.inode = info.st_ino;
                identity.handle = fd;
            } else {
                ::close(fd);
                ::unlink(path.c_str());
            }
        }
    }
    if (error != 0) {
        // OpenVPN must not be started on a file this start did not write.
        const std::string message =
            "Cannot write the temp config file '" + path + "': " + std::strerror(error);
        log(&api::ALogger::error, category, message);
        throw std::runtime_error(message);
    }
    return path;
}

void StartOpenVPNClient::deleteTempFile(std::string path, int delayMs, FileIdentity identity) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (identity.handle < 0) {
        return;
    }
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(tempFileMutex());
        struct stat info;
        // Gone already, or a later start wrote it and its own remover takes care of it.
        if (::lstat(path.c_str(), &info) == 0 && info.st_dev == identity.device &&
            info.st_ino == identity.inode && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = errno;
        }
    }
    ::close(identity.handle);
    if (error != 0) {
        std::string category = typeid(StartOpenVPNClient).name();
        log(&api::ALogger::error, category,
            "Cannot remove the temp config file '" + path + "': " + std::strerror(error));
    }
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
