#include "management/commands/StartOpenVPNClient.h"

#include <boost/make_shared.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/AProcessManager.h"
#include "api/CommandArgs.h"
#include "management/openvpn-mgmt/PosixConfigFileWriter.h"

namespace ostrel {
namespace management {
namespace commands {

namespace {

const char* const cConfigFileName = "/vpn-temp.ovpn";
const int cTempFileLifetimeMs = 3000;

// A double quote would move argument boundaries when the command line is split again.
void refuseQuote(const std::string& value, const char* what) {
    if (value.find('"') != std::string::npos) {
        throw std::invalid_argument(std::string("The ") + what +
                                    " must not contain a double quote: " + value);
    }
}

}  // namespace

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
    if (args == nullptr || args->processManager == nullptr) {
        throw std::invalid_argument("The start arguments and their process manager are required");
    }
    refuseQuote(args->workDir, "work directory");
    refuseQuote(args->openVpnPath, "OpenVPN path");
    refuseQuote(args->caCertName, "CA certificate name");

    // Released without a remover when the launch fails: the file stays until the next start.
    boost::shared_ptr<api::AConfigFileWriter::WrittenFile> written;
    const std::string path = writeConfigFile(args->workDir, args->configText, written);
    const std::string commandLine =
        buildCommandLine(args->workDir, args->openVpnPath, args->caCertName, args->isConfigRouting,
                         args->managementPort, path);

    static_cast<api::AProcessManager*>(args->processManager)->start(commandLine);

    api::ALogger::instance()->debug(category, "Removing the temp config file");
    std::thread(&StartOpenVPNClient::deleteTempFile, path, cTempFileLifetimeMs, written).detach();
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

std::string StartOpenVPNClient::writeConfigFile(
    std::string workDir, std::string configText,
    boost::shared_ptr<api::AConfigFileWriter::WrittenFile>& written) {
    api::ALogger* logger = api::ALogger::instance();
    logger->debug(category, "Writing a temp config file...");
    const std::string path = workDir + cConfigFileName;
    logger->debug(category, "Config file path - '" + path + "'");
    try {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!written) {
        return;
    }
    try {
        written->remove();
    } catch (const std::exception& e) {
        api::ALogger::instance()->error(typeid(StartOpenVPNClient).name(), e.what());
    }
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
