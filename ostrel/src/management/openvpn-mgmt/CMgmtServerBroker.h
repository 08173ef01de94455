#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <mutex>
#include <string>

#include "api/AServerBroker.h"

namespace ostrel {
namespace management {

// Defined beside the broker; nothing locks it.
extern boost::mutex broker_mutex;

// Client of OpenVPN's management interface: connects, logs in, follows the connection's state
// and turns OpenVPN's real-time messages into notifications. Takes no lock of its own; every
// socket operation is serialised by the socket handler, a request and its reply are not.
// Socket failures are caught (only boost::system::system_error), logged and raised as
// MgmtConnectionError; the operations report the rest through their results.
//
// A connection raises MgmtConnectionError once: later socket errors of the same connection are
// logged at debug level only (a dead connection would otherwise report again every poll).
// A connection closed with `disonnect` raises nothing more: from that call until the next
// `connect`, no notification leaves the broker, so a login or a worker cycle that meets the
// closed socket reports no MgmtConnectionError, and a login that was under way fails quietly.
class CMgmtServerBroker : public api::AServerBroker {
public:
    // Throws std::invalid_argument naming the first null dependency. Without a process id the
    // login does not ask who is at the other end of the socket.
    CMgmtServerBroker(boost::shared_ptr<api::ASocketIOHandler> socketIO,
                      boost::shared_ptr<api::ANotificationChannel> channel);
    // The engine's form: before anything is sent or MgmtConnected is raised, `connect` asks the
    // socket handler for the peer of the connected socket and goes on only when it is the
    // process `processId` names (OpenVPN's); otherwise it fails with MgmtConnectionError.
    // Throws std::invalid_argument for an empty `processId`.
    CMgmtServerBroker(boost::shared_ptr<api::ASocketIOHandler> socketIO,
                      boost::shared_ptr<api::ANotificationChannel> channel,
                      boost::function<int()> processId);
    // Releases the socket before the context it was made on.
    ~CMgmtServerBroker() override;

    // Caller's thread (the manager's disconnect, possibly a notification thread). Closes the
    // socket, which ends a read blocked on another thread, and silences the connection. Takes
    // the session lock briefly. Catches nothing.
    void disonnect() override;
    // Thread of the manager's connect. Blocks for up to 11 connect tries, 100 ms apart. Raises
    // MgmtConnected once connected (to OpenVPN: see the constructor). Keeps `managementPassword`
    // for the login.
    bool connect(std::string host, std::string port, std::string managementPassword) override;
    // Thread of the manager's connect. Blocks, without time limit, until OpenVPN reports the
    // tunnel up (true, after TunnelIpAssigned), refuses the login, the socket fails or the
    // connection is closed with `disonnect` (false, raising nothing). When OpenVPN asks for the
    // management password first, it is answered before anything else is sent; a request
    // without a password to give, or a refused password, fails the login with
    // MgmtConnectionError.
    bool authorize(std::string userName, std::string password) override;
    // Caller's thread, while the worker keeps polling. Blocks for the two credential replies.
    bool reAuthorize(std::string userName, std::string password) override;
    // Any thread; blocks for the reply.
    bool checkConnection() override;
    // Worker thread only. Returns at once when nothing waits; otherwise reads what arrived,
    // raises the notifications of the lines it handles and returns the other lines.
    std::string handleIncomingMessages() override;
    // Worker thread only. Sends one command (with "\r\n" added when missing) and blocks for
    // the reply; an empty text for an empty command or after a socket error.
    std::string processCommand(std::string command) override;

private:
    // Where the login stands with the credentials.
    enum class CredentialStage { NotAsked, UserNameSent, PasswordSent, Entered };

    void _connect();
    // Ends with end-of-file when the peer closes before sending anything.
    void waitForEstablishingConnection();
    // Raises access_denied unless the socket's peer is the process `processId` names.
    void confirmPeer();
    // Given the login's first text: when it is OpenVPN's password request, sends the management
    // password and replaces `text` with what follows OpenVPN's acceptance. Raises
    // access_denied when there is no password to give or OpenVPN refuses it.
    void enterManagementPassword(std::string& text);
    // Moves the credential exchange on by one text read during the login: the user name goes
    // out when the text holds OpenVPN's prompt, the password once the user name was taken.
    // False when OpenVPN refused a credential line.
    bool handleAuthRequest(std::string& userName, std::string& password, const std::string& text,
                           CredentialStage& stage);
    // The user-name exchange and, when it succeeded, the password exchange (re-authorization).
    bool sendCredentials(const std::string& userName, const std::string& password);
    bool enterCredentials(std::string& line, std::string expected);
    // The login dialogue after the first data arrived, `text` being what was read first and not
    // yet handled: answers the credential prompt whenever
    // it comes, sends "state on" once the credentials are in (or at once without a prompt) and
    // reads until OpenVPN reports the outcome.
    bool waitForConnectedSuccessState(std::string& userName, std::string& password,
                                      std::string text);
    std::string getIp(std::string& message);
    // Offers one polled line to the handlers; appends it to `unhandled` when none takes it.
    void handleLine(const std::string& line, std::string& unhandled);
    bool handleTrafficStats(const std::string& message);
    bool handleDisconnect(const std::string& message);
    bool handleReconnect(const std::string& message);
    bool handleCredentialsChanged(const std::string& message);
    // Logs an error and returns false when a credential holds CR, LF or NUL, or is longer than
    // OpenVPN takes (api::AManager::cMaxCredentialBytes).
    bool credentialsFit(const std::string& userName, const std::string& password);
    void reportSocketError(const std::exception& error);
    // True when `disonnect` was called since the last `connect` began.
    bool closedOnRequest();
    // Raises MgmtConnectionError once per connection, and not after a close on request; false
    // when it raised nothing.
    bool raiseConnectionError(const std::string& description);
    // Raises the state change unless the connection was closed on request; false when it was.
    bool raise(api::ENotificationTypes type, const std::string& detail);

    std::string category;

    const std::string byteCountMarker;
    const std::string pingRestartMarker;
    const std::string initInstanceMarker;
    const std::string serverPollMarker;
    const std::string testCommand;
    const std::string testReply;
    const std::string passwordPrompt;
    const std::string verificationFailed;
    const std::string passwordAccepted;
    const std::string usernameAccepted;
    const std::string stateOnCommand;
    const std::string connectedSuccess;
    const std::string usernameCommand;
    const std::string passwordCommand;
    const std::string authFailure;
    const std::string errorReply;
    const std::string managementPasswordAccepted;

    boost::function<int()> processId;  // empty: no check
    std::string port;                  // of the last `connect`
    std::string managementPassword;    // of the last `connect`

    boost::asio::io_context ioContext;
    int connectAttempts;
    bool disconnected;

    // Guards the two counts; held while a notification is raised, so that none follows a close.
    std::mutex sessionMutex;
    unsigned closeRequests;  // calls of `disonnect`
    unsigned sessionStart;   // `closeRequests` when the last `connect` began
    bool failureRaised;      // MgmtConnectionError was raised since the last `connect` began
};

}  // namespace management
}  // namespace ostrel
