#include "management/openvpn-mgmt/CMgmtServerBroker.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <cctype>
#include <climits>
#include <stdexcept>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/AManager.h"
#include "management/openvpn-mgmt/ManagementSyntax.h"
#include "utility/StringUtility.h"

namespace ostrel {
namespace management {

boost::mutex broker_mutex;

namespace {

const std::string kLineEnd = "\r\n";

// A credential command with its value quoted, ready to send.
std::string credentialLine(const std::string& command, const std::string& value) {
    return command + ManagementSyntax::quote(value) + kLineEnd;
}

bool contains(const std::string& text, const std::string& part) {
    return StringUtility::stringContainsSubstring(text, part);
}

// Like atoi (leading blanks, a sign, digits up to the first other character, 0 without
// digits), but a value beyond the range of int is held at its limit instead of overflowing.
int readCounter(const std::string& text, size_t position) {
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]));
         ++position) {
        value = value * 10 + (text[position] - '0');
        if (value > limit) {
            value = limit;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

CMgmtServerBroker::CMgmtServerBroker(boost::shared_ptr<api::ASocketIOHandler> socketIO,
                                     boost::shared_ptr<api::ANotificationChannel> channel)
    : api::AServerBroker(socketIO, channel),
      category(typeid(CMgmtServerBroker).name()),
      byteCountMarker(">BYTECOUNT:"),
      pingRestartMarker("RECONNECTING,ping-restart"),
      initInstanceMarker("RECONNECTING,init_instance"),
      serverPollMarker("RECONNECTING,server_poll"),
      testCommand("test 1\r\n"),
      testReply("[0] The purpose of this command is to generate large amounts of output."),
      passwordPrompt(">PASSWORD:Need 'Auth' username/password"),
      verificationFailed(">PASSWORD:Verification Failed: 'Auth'"),
      passwordAccepted("SUCCESS: 'Auth' password entered, but not yet verified"),
      usernameAccepted("SUCCESS: 'Auth' username entered, but not yet verified"),
      stateOnCommand("state on\r\n"),
      connectedSuccess("CONNECTED,SUCCESS"),
      usernameCommand("username 'Auth' "),
      passwordCommand("password 'Auth' "),
      authFailure("auth-failure"),
      errorReply("ERROR:"),
      managementPasswordAccepted("SUCCESS: password is correct\r\n"),
      connectAttempts(10),
      disconnected(false),
      closeRequests(0),
      sessionStart(0),
      failureRaised(false) {}

CMgmtServerBroker::CMgmtServerBroker(boost::shared_ptr<api::ASocketIOHandler> socketIO,
                                     boost::shared_ptr<api::ANotificationChannel> channel,
                                     boost::function<int()> openVpnProcessId)
    : CMgmtServerBroker(socketIO, channel) {
    if (!openVpnProcessId) {
        throw std::invalid_argument("The OpenVPN process id function can not be empty");
    }
    processId = openVpnProcessId;
}

CMgmtServerBroker::~CMgmtServerBroker() {
    try {
        socketIO->disconnect();
    } catch (...) {
    }
}

void CMgmtServerBroker::reportSocketError(const std::exception& error) {
    std::string description = error.what();
    if (closedOnRequest()) {
        api::ALogger::instance()->info(
            category, "The management connection was closed on request: " + description);
        return;
    }
    if (!raiseConnectionError(description)) {
        api::ALogger::instance()->debug(
            category, "The management connection has failed already: " + description);
        return;
    }
    api::ALogger::instance()->error(category, description);
}

bool CMgmtServerBroker::raiseConnectionError(const std::string& description) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (closeRequests != sessionStart || failureRaised) {
        return false;
    }
    failureRaised = true;
    channel->notifyStateChanges(api::MgmtConnectionError, description);
    return true;
}

bool CMgmtServerBroker::closedOnRequest() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return closeRequests != sessionStart;
}

bool CMgmtServerBroker::raise(api::ENotificationTypes type, const std::string& detail) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (closeRequests != sessionStart) {
        return false;
    }
    channel->notifyStateChanges(type, detail);
    return true;
}

bool CMgmtServerBroker::credentialsFit(const std::string& userName, const std::string& password) {
    if (!ManagementSyntax::fitsOnOneLine(userName) || !ManagementSyntax::fitsOnOneLine(password)) {
        api::ALogger::instance()->error(
            category,
            "The user name or the password holds a line break or a NUL character; "
            "the credentials were not sent");
        return false;
    }
    if (!api::AManager::credentialsFit(userName, password)) {
        api::ALogger::instance()->error(
            category, "The user name or the password is longer than " +
                          std::to_string(api::AManager::cMaxCredentialBytes) +
                          " bytes, more than OpenVPN takes; the credentials were not sent");
        return false;
    }
    return true;
}

void CMgmtServerBroker::disonnect() {
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        ++closeRequests;
    }
    api::ALogger::instance()->info(category, "Disconnect from the OpenVPN Management Interface");
    socketIO->disconnect();
}

bool CMgmtServerBroker::connect(std::string host, std::string port,
                                std::string managementPassword) {
    api::ALogger::instance()->info(category, "Connection to the OpenVPN Management Interface");
    this->port = port;
    this->managementPassword = managementPassword;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        sessionStart = closeRequests;
        failureRaised = false;
    }
    try {
        socketIO->create(ioContext, host, port);
        _connect();
        // The link is OpenVPN's only once its peer is known to be: a foreign listener never
        // counts as connected.
        confirmPeer();
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        return false;
    }
    if (!raise(api::MgmtConnected, "")) {
        // Closed while the socket was being made: the new socket was not there to be closed.
        socketIO->disconnect();
        return false;
    }
    return true;
}

void CMgmtServerBroker::_connect() {
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        try {
            socketIO->connect();
            return;
        } catch (const boost::system::system_error&) {
            if (closedOnRequest()) {
                throw;
            }
            boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
        }
    }
    socketIO->connect();
}

bool CMgmtServerBroker::authorize(std::string userName, std::string password) {
    api::ALogger::instance()->info(category, "Authorization...");
    if (!credentialsFit(userName, password)) {
        raise(api::AuthenticationFailed, "");
        return false;
    }
    try {
        waitForEstablishingConnection();
        std::string text = socketIO->read();
        api::ALogger::instance()->info(category, "MANAGEMENT: " + text);
        enterManagementPassword(text);
        return waitForConnectedSuccessState(userName, password, text);
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        raise(api::AuthenticationFailed, "");
        return false;
    }
}

void CMgmtServerBroker::waitForEstablishingConnection() {
    while (socketIO->available() == 0) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(500));
        api::ALogger::instance()->info(category, "Waiting for connection...");
    }
}

void CMgmtServerBroker::confirmPeer() {
    if (!processId) {
        return;
    }
    const int pid = processId();
    const int peer = socketIO->peerProcessId();
    if (pid > 0 && peer == pid) {
        api::ALogger::instance()->info(
            category, "The management socket's peer is the OpenVPN process " + std::to_string(pid));
        return;
    }
    throw boost::system::system_error(boost::asio::error::access_denied,
                                      "The management socket's peer (process " +
                                          std::to_string(peer) + ") is not the OpenVPN process " +
                                          std::to_string(pid) + "; nothing was sent");
}

void CMgmtServerBroker::enterManagementPassword(std::string& text) {
    if (!contains(text, ManagementSyntax::passwordRequest)) {
        return;
    }
    if (managementPassword.empty() || !ManagementSyntax::fitsOnOneLine(managementPassword)) {
        throw boost::system::system_error(
            boost::asio::error::access_denied,
            "OpenVPN asks for a management password and there is none to give");
    }
    // OpenVPN compares the whole line with its password: nothing is quoted.
    socketIO->writeSecret(managementPassword + kLineEnd);
    std::string reply = socketIO->read();
    api::ALogger::instance()->info(category, "MANAGEMENT: " + reply);
    const size_t accepted = reply.find(managementPasswordAccepted);
    if (accepted == std::string::npos) {
        throw boost::system::system_error(boost::asio::error::access_denied,
                                          "OpenVPN refused the management password");
    }
    text = reply.substr(accepted + managementPasswordAccepted.size());
    if (text.empty()) {
        // OpenVPN's greeting follows its acceptance.
        text = socketIO->read();
        api::ALogger::instance()->info(category, "MANAGEMENT: " + text);
    }
}

bool CMgmtServerBroker::handleAuthRequest(std::string& userName, std::string& password,
                                          const std::string& text, CredentialStage& stage) {
    switch (stage) {
        case CredentialStage::NotAsked:
            if (contains(text, passwordPrompt)) {
                socketIO->write(credentialLine(usernameCommand, userName));
                stage = CredentialStage::UserNameSent;
            }
            return true;
        case CredentialStage::UserNameSent:
            if (contains(text, usernameAccepted)) {
                socketIO->write(credentialLine(passwordCommand, password));
                stage = CredentialStage::PasswordSent;
                return true;
            }
            return !contains(text, errorReply);
        case CredentialStage::PasswordSent:
            if (contains(text, passwordAccepted)) {
                stage = CredentialStage::Entered;
                return true;
            }
            return !contains(text, errorReply);
        case CredentialStage::Entered:
            return true;
    }
    return true;
}

bool CMgmtServerBroker::waitForConnectedSuccessState(std::string& userName, std::string& password,
                                                     std::string text) {
    CredentialStage stage = CredentialStage::NotAsked;
    bool stateOn = false;
    for (;;) {
        // A refused password shows as OpenVPN's verification message, and as "auth-failure" in
        // the state message once "state on" has been taken.
        if (contains(text, authFailure) || contains(text, verificationFailed)) {
            raise(api::AuthenticationFailed, "");
            return false;
        }
        if (contains(text, initInstanceMarker) || contains(text, serverPollMarker)) {
            raise(api::Reconnecting, "");
            return false;
        }
        if (contains(text, connectedSuccess)) {
            if (!raise(api::TunnelIpAssigned, getIp(text))) {
                return false;
            }
            api::ALogger::instance()->info(category, "Authorized successfully");
            return true;
        }
        if (!handleAuthRequest(userName, password, text, stage)) {
            api::ALogger::instance()->info(category, "Entering user credentials failed");
            raise(api::AuthenticationFailed, "");
            return false;
        }
        const bool awaitingReply =
            stage == CredentialStage::UserNameSent || stage == CredentialStage::PasswordSent;
        if (!stateOn && !awaitingReply) {
            api::ALogger::instance()->info(category,
                                           "Waiting for the authorization process to finish...");
            socketIO->write(stateOnCommand);
            stateOn = true;
        }
        text = socketIO->read();
        if (awaitingReply) {
            api::ALogger::instance()->info(category, "MANAGEMENT: " + text);
        }
    }
}

bool CMgmtServerBroker::sendCredentials(const std::string& userName, const std::string& password) {
    std::string userLine = credentialLine(usernameCommand, userName);
    if (!enterCredentials(userLine, usernameAccepted)) {
        return false;
    }
    std::string passwordLine = credentialLine(passwordCommand, password);
    return enterCredentials(passwordLine, passwordAccepted);
}

bool CMgmtServerBroker::enterCredentials(std::string& line, std::string expected) {
    socketIO->write(line);
    const std::string reply = socketIO->read();
    api::ALogger::instance()->info(category, "MANAGEMENT: " + reply);
    return contains(reply, expected);
}

std::string CMgmtServerBroker::getIp(std::string& message) {
    const size_t marker = message.find(connectedSuccess);
    const size_t start = marker + connectedSuccess.size() + 1;
    if (marker == std::string::npos || start > message.size()) {
        return std::string();
    }
    const size_t end = message.find_first_of(",\r\n", start);
    return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool CMgmtServerBroker::reAuthorize(std::string userName, std::string password) {
    api::ALogger::instance()->info(category, "Re-authorizing user...");
    try {
        if (credentialsFit(userName, password) && sendCredentials(userName, password)) {
            return true;
        }
    } catch (const boost::system::system_error& error) {
        std::string description = error.what();
        api::ALogger::instance()->error(
            category,
            "Failed to send credentials to the mgmt instance during re-authorization. Error: " +
                description);
        raiseConnectionError(description);
        raise(api::AuthenticationFailed, "");
        return false;
    }
    api::ALogger::instance()->info(
        category, "Failed to send credentials to the mgmt instance during re-authorization");
    raise(api::AuthenticationFailed, "");
    return false;
}

std::string CMgmtServerBroker::processCommand(std::string command) {
    if (command.empty()) {
        return std::string();
    }
    if (command.size() < kLineEnd.size() ||
        command.compare(command.size() - kLineEnd.size(), kLineEnd.size(), kLineEnd) != 0) {
        command += kLineEnd;
    }
    try {
        api::ALogger::instance()->info(
            category, "Process command: " + ManagementSyntax::withoutPassword(command));
        socketIO->write(command);
        std::string reply = socketIO->read();
        api::ALogger::instance()->info(category, "Process command result: " + reply);
        return reply;
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        return std::string();
    }
}

bool CMgmtServerBroker::checkConnection() {
    try {
        socketIO->write(testCommand);
        const std::string reply = socketIO->read();
        api::ALogger::instance()->info(category, "Check connection: " + reply);
        return contains(reply, testReply);
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        return false;
    }
}

std::string CMgmtServerBroker::handleIncomingMessages() {
    try {
        if (socketIO->available() == 0) {
            return std::string();
        }
        const std::string text = socketIO->read();
        std::string unhandled;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(kLineEnd, start);
            end = end == std::string::npos ? text.size() : end + kLineEnd.size();
            handleLine(text.substr(start, end - start), unhandled);
            start = end;
        }
        return unhandled;
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        return std::string();
    }
}

void CMgmtServerBroker::handleLine(const std::string& line, std::string& unhandled) {
    if (disconnected && (handleReconnect(line) || handleCredentialsChanged(line))) {
        return;
    }
    if (handleTrafficStats(line) || handleDisconnect(line)) {
        return;
    }
    unhandled += line;
}

bool CMgmtServerBroker::handleReconnect(const std::string& message) {
    if (!contains(message, connectedSuccess)) {
        return false;
    }
    raise(api::Reconnected, "");
    disconnected = false;
    return true;
}

bool CMgmtServerBroker::handleCredentialsChanged(const std::string& message) {
    if (contains(message, passwordPrompt)) {
        raise(api::CredentialsRequested, "");
        return true;
    }
    if (contains(message, authFailure)) {
        raise(api::ReconnectAuthFailed, "");
        return true;
    }
    return false;
}

bool CMgmtServerBroker::handleTrafficStats(const std::string& message) {
    const size_t marker = message.find(byteCountMarker);
    if (marker == std::string::npos) {
        return false;
    }
    const size_t counters = marker + byteCountMarker.size();
    const size_t comma = message.find(',', counters);
    if (comma == std::string::npos) {
        return false;
    }
    channel->notifyTrafficStats(readCounter(message, counters), readCounter(message, comma + 1));
    return true;
}

bool CMgmtServerBroker::handleDisconnect(const std::string& message) {
    if (!contains(message, pingRestartMarker)) {
        return false;
    }
    raise(api::ConnectionLost, "");
    disconnected = true;
    return true;
}

}  // namespace management
}  // namespace ostrel
