/*
 * Launches OpenVPN. execute checks the StartArgs, writes the configuration to a temp file through
 * the writer, and makes a private ManagementDirectory. It then draws a random management password
 * into a file inside that directory, builds the command line and has the process manager start it.
 * On success it hands the password, the socket path and the directory back through the same
 * payload. A detached thread then removes the config file after a delay and the password file
 * right after it. Between calls the object keeps only the writer and its log category.
 */
#include "management/commands/StartOpenVPNClient.h"

#include <sys/random.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/AProcessManager.h"
#include "api/CommandArgs.h"
#include "management/openvpn-mgmt/PosixConfigFileWriter.h"
#include "management/socketIO/ManagementDirectory.h"

namespace ostrel {
namespace management {
namespace commands {

namespace {

const char* const cConfigFileName = "/vpn-temp.ovpn";
// 24 random bytes, each written as two hexadecimal digits, give a 48-character password.
const size_t cPasswordBytes = 24;
// The config file outlives the launch by 3000 ms before it is removed. The password file is
// removed immediately after it.
const int cTempFileLifetimeMs = 3000;

// A double quote would move argument boundaries when the command line is split again.
void refuseQuote(const std::string& value, const char* what) {
    // Only the double quote is refused. Spaces and every other character survive, because
    // buildCommandLine wraps each of these values in double quotes.
    if (value.find('"') != std::string::npos) {
        throw std::invalid_argument(std::string("The ") + what +
                                    " must not contain a double quote: " + value);
    }
}

}  // namespace

// Delegates to the writer constructor, so the null check lives in one place.
StartOpenVPNClient::StartOpenVPNClient()
    : StartOpenVPNClient(boost::make_shared<PosixConfigFileWriter>()) {}

StartOpenVPNClient::StartOpenVPNClient(boost::shared_ptr<api::AConfigFileWriter> configWriter)
    : category(typeid(StartOpenVPNClient).name()), writer(configWriter) {
    if (!writer) {
        throw std::invalid_argument("The AConfigFileWriter instance can not be NULL");
    }
}

void* StartOpenVPNClient::execute(void* payload) {
    api::StartArgs* args = static_cast<api::StartArgs*>(payload);
    // The payload carries the inputs and also the outputs this command fills in. A missing process
    // manager is refused before any file is written.
    if (args == nullptr || args->processManager == nullptr) {
        throw std::invalid_argument("The start arguments and their process manager are required");
    }
    refuseQuote(args->workDir, "work directory");
    refuseQuote(args->openVpnPath, "OpenVPN path");
    refuseQuote(args->caCertName, "CA certificate name");
    // An empty work directory would put the config file at the file-system root, as
    // "/vpn-temp.ovpn".
    if (args->workDir.empty()) {
        throw std::invalid_argument("The work directory must be given");
    }

    // Released without a remover when the launch fails: the file stays until the next start.
    boost::shared_ptr<api::AConfigFileWriter::WrittenFile> written;
    // writeConfigFile has already logged any failure before rethrowing it, so nothing is logged
    // here.
    const std::string path = writeConfigFile(args->workDir, args->configText, written);
    // The management socket and its password live in a directory only this user can enter.
    std::shared_ptr<ManagementDirectory> directory;
    try {
        // A ManagementDirectory failure is logged and rethrown as is. At that point the config
        // file already written is left in place.
        directory = std::make_shared<ManagementDirectory>(args->workDir);
    } catch (const std::exception& e) {
        api::ALogger::instance()->error(category, e.what());
        throw;
    }
    // OpenVPN reads the first line of this file when it opens its management interface.
    const std::string password = newManagementPassword();
    const std::string passwordPath = directory->passwordPath();
    boost::shared_ptr<api::AConfigFileWriter::WrittenFile> passwordWritten;
    try {
        // The trailing newline ends the first line, so that line holds exactly the password.
        passwordWritten = writer->write(passwordPath, password + "\n");
    } catch (const std::runtime_error& e) {
        api::ALogger::instance()->error(category, e.what());
        throw;
    }
    // The socket path comes from the private directory, so the management socket is created inside
    // it.
    const std::string commandLine = buildCommandLine(
        args->workDir, args->openVpnPath, args->caCertName, args->isConfigRouting,
        directory->socketPath(), path, passwordPath, args->socketMark, args->isRemoteQueried);

    // The payload's management fields are set only after start returns. If start throws, they stay
    // untouched, and the local `directory` is then released as its sole owner.
    static_cast<api::AProcessManager*>(args->processManager)->start(commandLine);
    args->managementPassword = password;
    args->managementSocket = directory->socketPath();
    // The payload now shares ownership of the directory, which keeps the socket's directory alive
    // after execute returns.
    args->managementDirectory = directory;

    api::ALogger::instance()->debug(category, "Removing the temp config file");
    // The lambda captures the paths and the WrittenFile handles by value, so they outlive execute.
    // Detaching lets execute return without waiting the 3000 ms.
    std::thread([path, written, passwordPath, passwordWritten] {
        deleteTempFile(path, cTempFileLifetimeMs, written);
        // With a delay of 0, the password file goes as soon as the config file's wait ends, about
        // 3 s after the launch.
        deleteTempFile(passwordPath, 0, passwordWritten);
    }).detach();
    return nullptr;
}

std::string StartOpenVPNClient::newManagementPassword() {
    unsigned char bytes[cPasswordBytes];
    size_t filled = 0;
    // getrandom can fill fewer bytes than asked or be interrupted. The loop keeps asking for the
    // remainder until all 24 bytes are set.
    while (filled < sizeof bytes) {
        // Blocks only until the kernel's pool is initialised, once after boot.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any error other than EINTR is final, and no partial password is returned.
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot draw the management password");
        }
        filled += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string password;
    // Each byte becomes two lowercase digits, high nibble first: byte 0xA7 gives "a7".
    for (unsigned char byte : bytes) {
        password += digits[byte >> 4];
        password += digits[byte & 0x0f];
    }
    return password;
}

std::string StartOpenVPNClient::buildCommandLine(
    const std::string& workDir, const std::string& openVpnPath, const std::string& caCertName,
    bool isConfigRouting, const std::string& managementSocket, const std::string& configPath,
    const std::string& passwordPath, unsigned socketMark, bool isRemoteQueried) {
    // Each path is quoted so that spaces survive when the line is split into arguments. The CA
    // file is workDir, a slash and caCertName.
    std::string line = "\"" + openVpnPath + "\"";
    if (!caCertName.empty()) {
        line += " --ca \"" + workDir + "/" + caCertName + "\"";
    }
    if (isConfigRouting) {
        line += " --pull-filter ignore redirect-gateway";
    }
    line += " --connect-retry-max 3";
    line += " --connect-timeout 5";
    line += " --config \"" + configPath + "\"";
    line += " --management \"" + managementSocket + "\" unix \"" + passwordPath + "\"";
    line += " --management-query-passwords";
    if (isRemoteQueried) {
        line += " --management-query-remote";
    }
    // A zero mark leaves the --mark option out entirely.
    if (socketMark != 0) {
        line += " --mark " + std::to_string(socketMark);
    }
    // Nothing the engine starts OpenVPN for runs a script.
    line += " --script-security 1";
    line += " --auth-retry interact";
    // For openVpnPath /usr/sbin/openvpn, no CA, no routing filter, no mark and no remote query,
    // the line starts with "/usr/sbin/openvpn" --connect-retry-max 3 --connect-timeout 5 --config.
    return line;
}

std::string StartOpenVPNClient::writeConfigFile(
    std::string workDir, std::string configText,
    boost::shared_ptr<api::AConfigFileWriter::WrittenFile>& written) {
    api::ALogger* logger = api::ALogger::instance();
    logger->debug(category, "Writing a temp config file...");
    // cConfigFileName begins with a slash, so workDir /tmp/w gives /tmp/w/vpn-temp.ovpn.
    const std::string path = workDir + cConfigFileName;
    logger->debug(category, "Config file path - '" + path + "'");
    try {
        // `written` is assigned only when write returns, so a throwing write leaves it as the
        // caller passed it.
        written = writer->write(path, configText);
    } catch (const std::runtime_error& e) {
        // OpenVPN must not be started on a file this start did not write.
        logger->error(category, e.what());
        throw;
    }
    return path;
}

void StartOpenVPNClient::deleteTempFile(
    std::string, int delayMs, boost::shared_ptr<api::AConfigFileWriter::WrittenFile> written) {
    // The sleep comes before the null check, so even a null handle holds this thread for the full
    // delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!written) {
        return;
    }
    try {
        // Every exception is logged and swallowed, because an exception leaving a detached
        // std::thread's function would terminate the program.
        written->remove();
    } catch (const std::exception& e) {
        // Static, so it has no `category` member; it names the class through typeid instead.
        api::ALogger::instance()->error(typeid(StartOpenVPNClient).name(), e.what());
    }
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
