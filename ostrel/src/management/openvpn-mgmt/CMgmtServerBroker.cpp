/*
 * Speaks OpenVPN's management protocol over the socket handler. connect makes the socket and
 * confirms its peer; authorize answers the management password and the user's credentials until
 * OpenVPN reports itself connected. After that, the worker polls through waitForIncoming and
 * handleIncomingMessages, which turn real-time lines into notifications. exchangeMutex serializes
 * every exchange on the socket and guards lineReader and `waiting`, the lines one exchange read
 * that belong to the poll. sessionMutex guards closeRequests, sessionStart and failureRaised. A
 * session is current while the two counters are equal, so a disonnect silences that connection's
 * notifications, and each session raises at most one connection error.
 */
#include "management/openvpn-mgmt/CMgmtServerBroker.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <stdexcept>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/AManager.h"
#include "management/openvpn-mgmt/ManagementSyntax.h"

namespace ostrel {
namespace management {

boost::mutex broker_mutex;

namespace {

const std::string kLineEnd = "\r\n";
const std::string kUserNameCommand = "username 'Auth' ";
const std::string kPasswordCommand = "password 'Auth' ";
// The three accepted texts are matched with startsWith against the start of a reply's text.
const std::string kUserNameAccepted = "'Auth' username entered, but not yet verified";
const std::string kPasswordAccepted = "'Auth' password entered, but not yet verified";
const std::string kManagementPasswordAccepted = "password is correct";
const std::string kTestCommand = "test 1\r\n";
// checkConnection counts the link as alive when this text appears anywhere in the reply to
// kTestCommand.
const std::string kTestReply =
    "[0] The purpose of this command is to generate large amounts of output.";
// Real-time state messages from now on, then the current state (a reply of rows and END).
const std::string kStateCommands = "state on\r\nstate\r\n";
// Ends OpenVPN.
const std::string kEndCommand = "signal SIGTERM\r\n";
// OpenVPN's form of a password that carries a static challenge's response.
const std::string kChallengeResponsePrefix = "SCRV1:";
// Answers to OpenVPN's remote query.
const std::string kRemoteAccept = "remote ACCEPT";
const std::string kRemoteSkip = "remote SKIP";
const std::string kRemoteModify = "remote MOD ";

// A credential command with its value quoted, ready to send.
std::string credentialLine(const std::string& command, const std::string& value) {
    // For example, credentialLine(kUserNameCommand, name) gives "username 'Auth' ", then the name
    // as ManagementSyntax::quote renders it, then CRLF.
    return command + ManagementSyntax::quote(value) + kLineEnd;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, so the result is false and nothing past its
    // end is read.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Real-time messages are the lines that begin with '>'. An empty line is never one.
bool isRealTime(const std::string& line) { return !line.empty() && line[0] == '>'; }

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // Every line gets its own CRLF, so the lines "a" and "b" become "a\r\nb\r\n".
        text += line + kLineEnd;
    }
    return text;
}

}  // namespace

CMgmtServerBroker::CMgmtServerBroker(boost::shared_ptr<api::ASocketIOHandler> socketIO,
                                     boost::shared_ptr<api::ANotificationChannel> channel)
    : api::AServerBroker(socketIO, channel),
      category(typeid(CMgmtServerBroker).name()),
      connectAttempts(10),
      disconnected(false),
      closeRequests(0),
      sessionStart(0),
      failureRaised(false) {}

CMgmtServerBroker::CMgmtServerBroker(boost::shared_ptr<api::ASocketIOHandler> socketIO,
                                     boost::shared_ptr<api::ANotificationChannel> channel,
                                     boost::function<int()> openVpnProcessId)
    : CMgmtServerBroker(socketIO, channel) {
    // An empty function is refused. The two-argument constructor leaves processId empty, and
    // confirmPeer then skips the peer check.
    if (!openVpnProcessId) {
        throw std::invalid_argument("The OpenVPN process id function can not be empty");
    }
    processId = openVpnProcessId;
}

CMgmtServerBroker::~CMgmtServerBroker() {
    try {
        // Every exception is swallowed so that the destructor cannot throw.
        socketIO->disconnect();
    } catch (...) {
    }
}

void CMgmtServerBroker::reportSocketError(const std::exception& error) {
    std::string description = error.what();
    // Errors caused by a disonnect are expected and are only logged at info level.
    if (closedOnRequest()) {
        api::ALogger::instance()->info(
            category, "The management connection was closed on request: " + description);
        return;
    }
    // A second failure in the same session is logged at debug level and raises nothing.
    if (!raiseConnectionError(description)) {
        api::ALogger::instance()->debug(
            category, "The management connection has failed already: " + description);
        return;
    }
    api::ALogger::instance()->error(category, description);
}

bool CMgmtServerBroker::raiseConnectionError(const std::string& description) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    // A stale session (counters unequal), or a failure already reported in this one, raises
    // nothing.
    if (closeRequests != sessionStart || failureRaised) {
        return false;
    }
    failureRaised = true;
    // Notifying under sessionMutex means a disonnect cannot slip in between the check and the
    // notification.
    channel->notifyStateChanges(api::MgmtConnectionError, description);
    return true;
}

bool CMgmtServerBroker::closedOnRequest() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return closeRequests != sessionStart;
}

bool CMgmtServerBroker::raise(api::ENotificationTypes type, const std::string& detail) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    // Drops every notification once the current session has been closed on request.
    if (closeRequests != sessionStart) {
        return false;
    }
    channel->notifyStateChanges(type, detail);
    return true;
}

bool CMgmtServerBroker::credentialsFit(const std::string& userName, const std::string& password) {
    // Line breaks and NUL characters are checked first, then the byte length against AManager's
    // limit. Either failure logs and returns false before anything is sent.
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
        // The count is raised before the socket closes. Reads that the close breaks then see
        // closedOnRequest and report nothing.
        ++closeRequests;
    }
    api::ALogger::instance()->info(category, "Disconnect from the OpenVPN Management Interface");
    socketIO->disconnect();
}

bool CMgmtServerBroker::linkEnded() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    // True after a disonnect, or after this session has raised a connection error.
    return closeRequests != sessionStart || failureRaised;
}

bool CMgmtServerBroker::connect(std::string host, std::string port,
                                std::string managementPassword) {
    api::ALogger::instance()->info(category, "Connection to the OpenVPN Management Interface");
    this->port = port;
    this->managementPassword = managementPassword;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        // A new session begins at the current count; any disonnect from now on makes the counters
        // differ.
        sessionStart = closeRequests;
        failureRaised = false;
    }
    {
        std::lock_guard<std::mutex> exchange(exchangeMutex);
        // Drops partial text and owed lines left over from an earlier connection.
        lineReader.clear();
        waiting.clear();
    }
    try {
        socketIO->create(ioContext, host, port);
        _connect();
        // The link is OpenVPN's only once its peer is known to be: a foreign listener never
        // counts as connected.
        confirmPeer();
    } catch (const boost::system::system_error& error) {
        // Catches failures of create, _connect and confirmPeer alike, so a foreign peer is
        // reported like a broken socket.
        reportSocketError(error);
        return false;
    }
    // raise returns false when a disonnect came between sessionStart and now.
    if (!raise(api::MgmtConnected, "")) {
        // Closed while the socket was being made: the new socket was not there to be closed.
        socketIO->disconnect();
        return false;
    }
    return true;
}

void CMgmtServerBroker::_connect() {
    // Ten failed tries sleep about one second in all before the final try.
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        try {
            socketIO->connect();
            return;
        } catch (const boost::system::system_error&) {
            // A close on request stops the retries at once and passes the error on.
            if (closedOnRequest()) {
                throw;
            }
            boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
        }
    }
    // The final try sits outside the loop's try, so its exception reaches connect.
    socketIO->connect();
}

bool CMgmtServerBroker::authorize(std::string userName, std::string password) {
    api::ALogger::instance()->info(category, "Authorization...");
    // Unsendable credentials are refused before anything is read or written.
    if (!credentialsFit(userName, password)) {
        raise(api::AuthenticationFailed, "");
        return false;
    }
    // The whole login holds exchangeMutex, so processCommand, checkConnection and the poll wait
    // until it ends.
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    try {
        // The read blocks on the socket until OpenVPN's first words; a `disonnect` ends it.
        std::vector<std::string> first = readLines(true);
        std::deque<std::string> lines(first.begin(), first.end());
        enterManagementPassword(lines);
        // A new login starts with the tunnel counted as up for handleLine's purposes.
        disconnected = false;
        // Lines that arrived together with the management password's acceptance are passed on and
        // handled first.
        return waitForConnectedSuccessState(userName, password, std::move(lines));
    } catch (const boost::system::system_error& error) {
        // The link broke or OpenVPN ended: not a refusal of the credentials.
        reportSocketError(error);
        return false;
    }
}

std::vector<std::string> CMgmtServerBroker::readLines(bool logged) {
    for (;;) {
        // Blocks on the socket and loops until at least one whole line is available. A partial
        // line stays in lineReader for the next read.
        const std::string text = socketIO->read();
        if (logged) {
            api::ALogger::instance()->info(category, "MANAGEMENT: " + text);
        }
        std::vector<std::string> lines = lineReader.take(text);
        if (!lines.empty()) {
            return lines;
        }
    }
}

void CMgmtServerBroker::confirmPeer() {
    if (!processId) {
        return;
    }
    const int pid = processId();
    const int peer = socketIO->peerProcessId();
    // The pid must be positive: a processId of 0 fails even when the peer also reports 0.
    if (pid > 0 && peer == pid) {
        api::ALogger::instance()->info(
            category, "The management socket's peer is the OpenVPN process " + std::to_string(pid));
        return;
    }
    // Thrown as a system_error so that connect handles it like any socket failure and returns
    // false.
    throw boost::system::system_error(boost::asio::error::access_denied,
                                      "The management socket's peer (process " +
                                          std::to_string(peer) + ") is not the OpenVPN process " +
                                          std::to_string(pid) + "; nothing was sent");
}

void CMgmtServerBroker::enterManagementPassword(std::deque<std::string>& lines) {
    // When the first line is not a password request, nothing is sent and the lines are left as
    // they are.
    if (lines.empty() ||
        ManagementMessage::read(lines.front()).kind != ManagementMessage::Kind::PasswordRequest) {
        return;
    }
    lines.pop_front();
    // An empty password, or one that would break the line, ends the login before anything is
    // written.
    if (managementPassword.empty() || !ManagementSyntax::fitsOnOneLine(managementPassword)) {
        throw boost::system::system_error(
            boost::asio::error::access_denied,
            "OpenVPN asks for a management password and there is none to give");
    }
    // OpenVPN compares the whole line with its password: nothing is quoted.
    socketIO->writeSecret(managementPassword + kLineEnd);
    for (;;) {
        while (!lines.empty()) {
            const ManagementMessage reply = ManagementMessage::read(lines.front());
            lines.pop_front();
            // Lines are consumed until the acceptance arrives. Lines other than success, error or
            // a password request are dropped.
            if (reply.kind == ManagementMessage::Kind::Success &&
                startsWith(reply.text, kManagementPasswordAccepted)) {
                // OpenVPN's greeting follows its acceptance.
                return;
            }
            // An error, or OpenVPN asking for the password again, means the password was refused.
            if (reply.kind == ManagementMessage::Kind::Error ||
                reply.kind == ManagementMessage::Kind::PasswordRequest) {
                throw boost::system::system_error(boost::asio::error::access_denied,
                                                  "OpenVPN refused the management password");
            }
        }
        std::vector<std::string> more = readLines(true);
        lines.insert(lines.end(), more.begin(), more.end());
    }
}

bool CMgmtServerBroker::handleAuthRequest(const std::string& userName, const std::string& password,
                                          const ManagementMessage& message,
                                          CredentialStage& stage) {
    // The stages advance NotAsked, then UserNameSent, then PasswordSent, then Entered. The method
    // returns false only for an error reply while a credential's reply is outstanding.
    switch (stage) {
        case CredentialStage::NotAsked:
            // In NotAsked, every message other than the credentials request is ignored.
            if (message.kind == ManagementMessage::Kind::CredentialsAsked) {
                socketIO->write(credentialLine(kUserNameCommand, userName));
                stage = CredentialStage::UserNameSent;
            }
            return true;
        case CredentialStage::UserNameSent:
            if (message.kind == ManagementMessage::Kind::Success &&
                startsWith(message.text, kUserNameAccepted)) {
                socketIO->write(credentialLine(kPasswordCommand, password));
                stage = CredentialStage::PasswordSent;
                return true;
            }
            // A reply other than the expected acceptance keeps waiting unless it is an error; the
            // stage stays as it is.
            return message.kind != ManagementMessage::Kind::Error;
        case CredentialStage::PasswordSent:
            if (message.kind == ManagementMessage::Kind::Success &&
                startsWith(message.text, kPasswordAccepted)) {
                stage = CredentialStage::Entered;
                return true;
            }
            return message.kind != ManagementMessage::Kind::Error;
        case CredentialStage::Entered:
            // Asked again after a restart (a configuration with auth-nocache): given again.
            if (message.kind == ManagementMessage::Kind::CredentialsAsked) {
                stage = CredentialStage::NotAsked;
                // Recurses exactly once: in NotAsked, the request sends the user name again and
                // moves to UserNameSent.
                return handleAuthRequest(userName, password, message, stage);
            }
            return true;
    }
    return true;
}

void CMgmtServerBroker::endForSecret(const std::string& secretType) {
    api::ALogger::instance()->error(
        category, "OpenVPN asks for the '" + secretType +
                      "' password, which the engine cannot give: OpenVPN is told to end");
    // The caller is told which password was asked for before OpenVPN is told to end.
    raise(api::CredentialsRequested, secretType);
    // OpenVPN waits for the answer as long as it runs; it ends on this signal.
    socketIO->write(kEndCommand);
}

CMgmtServerBroker::LoginStep CMgmtServerBroker::loginStep(const std::string& userName,
                                                          const std::string& password,
                                                          const ManagementMessage& message,
                                                          CredentialStage& stage) {
    // OpenVPN waits at its first server until it is answered.
    if (answerRemoteQuery(message)) {
        return LoginStep::Continue;
    }
    // OpenVPN refuses the credentials with its verification message, and restarts (or ends)
    // with "auth-failure" in the state message once "state on" has been taken.
    if (message.kind == ManagementMessage::Kind::CredentialsRefused ||
        (!message.reply && message.authFailure())) {
        raise(api::AuthenticationFailed, "");
        return LoginStep::Failed;
    }
    // OpenVPN restarts before it is connected: a server that did not answer (or refused the
    // link), and OpenVPN goes on to the next of its list, or tries again, as it is set to. The
    // login follows it until it connects, or until it gives up and ends.
    if (!message.reply && message.isState("RECONNECTING")) {
        api::ALogger::instance()->info(category, "OpenVPN restarts before it is connected (" +
                                                     message.description +
                                                     "): waiting for it to connect");
        raise(api::Reconnecting, message.description);
        return LoginStep::Continue;
    }
    if (message.kind == ManagementMessage::Kind::OtherSecretAsked) {
        endForSecret(message.secretType);
        return LoginStep::Failed;
    }
    // A static challenge: the password must carry the response, in OpenVPN's own form. Without
    // one, nothing is sent (the server would refuse it) and the caller is told the question.
    if (message.kind == ManagementMessage::Kind::CredentialsAsked && message.staticChallenge &&
        !startsWith(password, kChallengeResponsePrefix)) {
        api::ALogger::instance()->info(
            category,
            "OpenVPN asks for the response to a static challenge, and the password does not "
            "carry one: nothing was sent");
        // The detail is cStaticChallengeDetail, then "1" or "0" for echo, a comma and the text: an
        // echoed "Enter PIN" gives the prefix followed by "1,Enter PIN".
        raise(api::CredentialsRequested, std::string(api::cStaticChallengeDetail) +
                                             (message.challengeEchoed ? "1" : "0") + "," +
                                             message.challengeText);
        return LoginStep::Failed;
    }
    // A state message, or the current state asked for: an OpenVPN connected already ends the
    // login as well. A route that could not be set leaves the tunnel up all the same: traffic
    // flows, and the caller must know it (OpenVPN's output names the route).
    if (message.connected() || message.connectedWithRouteError()) {
        // A failed raise means the session was closed on request, so the login fails even though
        // the tunnel is up.
        if (!raise(api::TunnelIpAssigned, message.tunnelAddress())) {
            return LoginStep::Failed;
        }
        api::ALogger::instance()->info(category, "Authorized successfully");
        return LoginStep::Connected;
    }
    // Only messages that none of the cases above took reach the credential exchange.
    if (!handleAuthRequest(userName, password, message, stage)) {
        api::ALogger::instance()->info(category, "Entering user credentials failed");
        raise(api::AuthenticationFailed, "");
        return LoginStep::Failed;
    }
    return LoginStep::Continue;
}

bool CMgmtServerBroker::waitForConnectedSuccessState(const std::string& userName,
                                                     const std::string& password,
                                                     std::deque<std::string> lines) {
    CredentialStage stage = CredentialStage::NotAsked;
    bool stateAsked = false;
    // Passed to ManagementMessage::read so that rows of the state reply are parsed as a reply and
    // not as real-time state.
    bool readingStateReply = false;  // between "state" and the END of its reply
    for (;;) {
        while (!lines.empty()) {
            const std::string line = lines.front();
            lines.pop_front();
            const ManagementMessage message = ManagementMessage::read(line, readingStateReply);
            // The reply's END closes it; later state lines are real-time again.
            if (readingStateReply && message.kind == ManagementMessage::Kind::End) {
                readingStateReply = false;
            }
            switch (loginStep(userName, password, message, stage)) {
                case LoginStep::Continue:
                    break;
                case LoginStep::Connected:
                    // What followed the outcome is the worker's.
                    waiting.insert(waiting.end(), lines.begin(), lines.end());
                    return true;
                case LoginStep::Failed:
                    return false;
            }
        }
        // The state commands are sent once, and only when no credential reply is outstanding.
        const bool awaitingReply =
            stage == CredentialStage::UserNameSent || stage == CredentialStage::PasswordSent;
        if (!stateAsked && !awaitingReply) {
            api::ALogger::instance()->info(category,
                                           "Waiting for the authorization process to finish...");
            socketIO->write(kStateCommands);
            stateAsked = true;
            readingStateReply = true;
        }
        // Raw text is logged only while a credential reply is awaited.
        std::vector<std::string> more = readLines(awaitingReply);
        lines.insert(lines.end(), more.begin(), more.end());
    }
}

bool CMgmtServerBroker::sendCredentials(const std::string& userName, const std::string& password) {
    // The password is sent only after OpenVPN accepted the user name.
    if (!enterCredentials(credentialLine(kUserNameCommand, userName), kUserNameAccepted)) {
        return false;
    }
    return enterCredentials(credentialLine(kPasswordCommand, password), kPasswordAccepted);
}

bool CMgmtServerBroker::enterCredentials(const std::string& line, const std::string& expected) {
    socketIO->write(line);
    for (;;) {
        std::vector<std::string> lines = readLines(true);
        for (size_t i = 0; i < lines.size(); ++i) {
            // Real-time lines are put aside for the poll and are never taken as the reply.
            if (isRealTime(lines[i])) {
                waiting.push_back(lines[i]);
                continue;
            }
            const ManagementMessage reply = ManagementMessage::read(lines[i]);
            // Lines that are neither success nor error, such as a continuation, are skipped.
            if (reply.kind != ManagementMessage::Kind::Success &&
                reply.kind != ManagementMessage::Kind::Error) {
                continue;
            }
            // Lines after the reply in the same read are owed to the poll.
            waiting.insert(waiting.end(), lines.begin() + i + 1, lines.end());
            return reply.kind == ManagementMessage::Kind::Success &&
                   startsWith(reply.text, expected);
        }
    }
}

bool CMgmtServerBroker::reAuthorize(std::string userName, std::string password) {
    api::ALogger::instance()->info(category, "Re-authorizing user...");
    try {
        std::lock_guard<std::mutex> exchange(exchangeMutex);
        // Unsendable credentials skip the exchange and end as AuthenticationFailed below.
        if (credentialsFit(userName, password) && sendCredentials(userName, password)) {
            return true;
        }
    } catch (const boost::system::system_error& error) {
        std::string description = error.what();
        api::ALogger::instance()->error(
            category,
            "Failed to send credentials to the mgmt instance during re-authorization. Error: " +
                description);
        // The link failed, OpenVPN refused nothing.
        raiseConnectionError(description);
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
    // CRLF is appended unless already present: "status" becomes "status\r\n", while "status\r\n"
    // is left as it is.
    if (command.size() < kLineEnd.size() ||
        command.compare(command.size() - kLineEnd.size(), kLineEnd.size(), kLineEnd) != 0) {
        command += kLineEnd;
    }
    try {
        std::lock_guard<std::mutex> exchange(exchangeMutex);
        api::ALogger::instance()->info(
            category, "Process command: " + ManagementSyntax::withoutPassword(command));
        socketIO->write(command);
        // The reply is what is not a real-time message; those read on the way are left for
        // the poll.
        std::vector<std::string> replyLines;
        // Reads until at least one line that is not real-time has arrived.
        while (replyLines.empty()) {
            for (const std::string& line : readLines(false)) {
                if (isRealTime(line)) {
                    waiting.push_back(line);
                } else {
                    replyLines.push_back(line);
                }
            }
        }
        const std::string reply = joined(replyLines);
        api::ALogger::instance()->info(category, "Process command result: " + reply);
        return reply;
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        // A failure returns the same empty string as an empty command does.
        return std::string();
    }
}

bool CMgmtServerBroker::checkConnection() {
    try {
        std::lock_guard<std::mutex> exchange(exchangeMutex);
        socketIO->write(kTestCommand);
        // A single read serves as the reply and is searched for kTestReply.
        const std::string reply = socketIO->read();
        api::ALogger::instance()->info(category, "Check connection: " + reply);
        return reply.find(kTestReply) != std::string::npos;
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        return false;
    }
}

bool CMgmtServerBroker::waitForIncoming(int timeoutMs, int wakeFd) {
    {
        std::lock_guard<std::mutex> exchange(exchangeMutex);
        // Lines already queued count as incoming without touching the socket.
        if (!waiting.empty()) {
            return true;
        }
    }
    // The base class's wait is used once the link has ended.
    if (linkEnded()) {
        // A failed or closed socket stays readable: it must not make the worker spin.
        return AServerBroker::waitForIncoming(timeoutMs, wakeFd);
    }
    return socketIO->waitReadable(timeoutMs, wakeFd);
}

std::string CMgmtServerBroker::handleIncomingMessages() {
    try {
        std::lock_guard<std::mutex> exchange(exchangeMutex);
        std::deque<std::string> lines;
        // The swap takes every queued line and leaves `waiting` empty under the lock.
        lines.swap(waiting);
        if (lines.empty()) {
            // Reads only when bytes are available, so the poll never blocks on the socket.
            if (socketIO->available() == 0) {
                return std::string();
            }
            // A partial line stays in lineReader for the next poll.
            for (std::string& line : lineReader.take(socketIO->read())) {
                lines.push_back(std::move(line));
            }
        }
        std::string unhandled;
        for (const std::string& line : lines) {
            // Every line a handler does not take is returned to the caller with its CRLF.
            handleLine(line, unhandled);
        }
        return unhandled;
    } catch (const boost::system::system_error& error) {
        reportSocketError(error);
        return std::string();
    }
}

void CMgmtServerBroker::handleLine(const std::string& line, std::string& unhandled) {
    const ManagementMessage message = ManagementMessage::read(line);
    // The order matters. Remote queries come first, then, while disconnected, reconnects and
    // credential events; then traffic counts and the first restart, then other secrets.
    if (answerRemoteQuery(message)) {
        return;
    }
    if (disconnected && (handleReconnect(message) || handleCredentialsChanged(message))) {
        return;
    }
    if (handleTrafficStats(message) || handleDisconnect(message)) {
        return;
    }
    if (message.kind == ManagementMessage::Kind::OtherSecretAsked) {
        endForSecret(message.secretType);
        return;
    }
    unhandled += line + kLineEnd;
}

bool CMgmtServerBroker::answerRemoteQuery(const ManagementMessage& message) {
    if (message.kind != ManagementMessage::Kind::RemoteQuery) {
        return false;
    }
    api::ALogger::instance()->info(category, "OpenVPN asks about the server " + message.remoteHost +
                                                 " port " + message.remotePort + " (" +
                                                 message.remoteProtocol + ")");
    // Accept is the default, both after a close on request and when the channel fails.
    api::RemoteAnswer answer = api::RemoteAnswer::accept();
    // A connection closed on request is answered no more: its OpenVPN is a later login's.
    if (!closedOnRequest()) {
        try {
            answer = channel->askRemote(
                api::RemoteQuery{message.remoteHost, message.remotePort, message.remoteProtocol});
        } catch (...) {
            // OpenVPN waits for an answer whatever happened here.
            answer = api::RemoteAnswer::accept();
        }
    }
    std::string line = kRemoteAccept;
    if (answer.action == api::RemoteAnswer::Action::Skip) {
        line = kRemoteSkip;
    } else if (answer.action == api::RemoteAnswer::Action::Modify) {
        // Modify needs a non-empty host and port that each fit on one line; otherwise accept is
        // sent.
        if (!answer.host.empty() && !answer.port.empty() &&
            ManagementSyntax::fitsOnOneLine(answer.host) &&
            ManagementSyntax::fitsOnOneLine(answer.port)) {
            line = kRemoteModify + ManagementSyntax::quote(answer.host) + " " +
                   ManagementSyntax::quote(answer.port);
        } else {
            api::ALogger::instance()->error(category,
                                            "The server given for the remote query cannot be "
                                            "sent on one line: the entry is accepted as it is");
        }
    }
    api::ALogger::instance()->info(category, "Answer to the remote query: " + line);
    // Checked again because a disonnect may have come while askRemote ran; in that case nothing is
    // written.
    if (closedOnRequest()) {
        return true;
    }
    socketIO->write(line + kLineEnd);
    return true;
}

bool CMgmtServerBroker::handleReconnect(const ManagementMessage& message) {
    // The tunnel is back also when a route of it failed: traffic flows, and the caller learns it
    // again.
    if (!message.connected() && !message.connectedWithRouteError()) {
        return false;
    }
    raise(api::Reconnected, message.tunnelAddress());
    // Clears the flag so that the next restart is reported as a new loss.
    disconnected = false;
    return true;
}

bool CMgmtServerBroker::handleCredentialsChanged(const ManagementMessage& message) {
    if (message.kind == ManagementMessage::Kind::CredentialsAsked) {
        raise(api::CredentialsRequested, "");
        return true;
    }
    // An auth failure while disconnected means the restart's credentials were refused.
    if (message.authFailure()) {
        raise(api::ReconnectAuthFailed, "");
        return true;
    }
    return false;
}

bool CMgmtServerBroker::handleTrafficStats(const ManagementMessage& message) {
    if (message.kind != ManagementMessage::Kind::ByteCount) {
        return false;
    }
    channel->notifyTrafficStats(message.bytesIn, message.bytesOut);
    return true;
}

bool CMgmtServerBroker::handleDisconnect(const ManagementMessage& message) {
    // Whatever made OpenVPN restart its link (a ping time-out, a TCP server closing the
    // connection, a TLS error, its credentials refused) loses the tunnel until it reconnects;
    // the restarts that follow while it tries again are the same loss.
    if (disconnected || message.reply || !message.isState("RECONNECTING")) {
        return false;
    }
    raise(api::ConnectionLost, "");
    disconnected = true;
    // A restart that carries an auth failure raises both ConnectionLost and ReconnectAuthFailed.
    if (message.authFailure()) {
        raise(api::ReconnectAuthFailed, "");
    }
    return true;
}

}  // namespace management
}  // namespace ostrel
