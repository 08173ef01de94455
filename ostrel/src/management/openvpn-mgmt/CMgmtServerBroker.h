#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/AServerBroker.h"
#include "management/openvpn-mgmt/ManagementMessage.h"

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
    // Thread of the manager's connect. Blocks on the socket, without time limit, until OpenVPN
    // reports the tunnel up (true, after TunnelIpAssigned with the tunnel's address), refuses
    // the credentials (AuthenticationFailed), the link fails or OpenVPN ends, having tried its
    // servers as it is set to (MgmtConnectionError), OpenVPN asks for what the engine cannot
    // give (CredentialsRequested, see api::cStaticChallengeDetail), or the connection is closed
    // with `disonnect` (false, raising nothing). A restart of OpenVPN before it is connected (a
    // server that does not answer, and OpenVPN goes on to the next) raises Reconnecting with
    // OpenVPN's reason and the login goes on. When OpenVPN asks for the management password first,
    // it is answered before anything else is sent; a request without a password to give, or a
    // refused password, fails the login with MgmtConnectionError. Once the credentials are in
    // (or at once without a prompt) it asks for OpenVPN's current state, so an OpenVPN that is
    // connected already ends the login at once.
    bool authorize(std::string userName, std::string password) override;
    // Caller's thread, while the worker keeps polling: holds the exchange lock, so the worker
    // reads nothing until both credential replies are in. A socket error raises
    // MgmtConnectionError only; a refused line raises AuthenticationFailed.
    bool reAuthorize(std::string userName, std::string password) override;
    // Any thread; blocks for the reply.
    bool checkConnection() override;
    // Worker thread. Returns at once when nothing waits; otherwise reads what arrived, raises
    // the notifications of the messages it handles and returns the other lines.
    std::string handleIncomingMessages() override;
    // Any thread. Sends one command (with "\r\n" added when missing) and blocks for the reply,
    // holding the exchange lock; real-time messages read on the way are left for
    // `handleIncomingMessages`. An empty text for an empty command or after a socket error.
    std::string processCommand(std::string command) override;
    // Worker thread. Waits on the socket (see AServerBroker); once the link has failed or was
    // closed, for `wakeFd` or the time only.
    bool waitForIncoming(int timeoutMs, int wakeFd) override;

private:
    // Where the login stands with the credentials.
    enum class CredentialStage { NotAsked, UserNameSent, PasswordSent, Entered };
    // What one message of the login decided.
    enum class LoginStep { Continue, Connected, Failed };

    void _connect();
    // Raises access_denied unless the socket's peer is the process `processId` names.
    void confirmPeer();
    // Blocks until at least one whole line has been read; returns the lines read. With
    // `logged` the text read is logged.
    std::vector<std::string> readLines(bool logged);
    // When the first line is OpenVPN's management password request, sends the management
    // password and removes what belongs to that exchange from `lines`. Raises access_denied
    // when there is no password to give or OpenVPN refuses it.
    void enterManagementPassword(std::deque<std::string>& lines);
    // Moves the credential exchange on by one message read during the login: the user name
    // goes out after OpenVPN's prompt, the password once the user name was taken. False when
    // OpenVPN refused a credential line.
    bool handleAuthRequest(const std::string& userName, const std::string& password,
                           const ManagementMessage& message, CredentialStage& stage);
    // OpenVPN asks for a secret the engine has not got (the passphrase of an encrypted private
    // key): raises CredentialsRequested with the secret's type and tells OpenVPN to end, which
    // it otherwise would not while it waits for the answer.
    void endForSecret(const std::string& secretType);
    // One message of the login.
    LoginStep loginStep(const std::string& userName, const std::string& password,
                        const ManagementMessage& message, CredentialStage& stage);
    // The login dialogue after the first data arrived, `lines` being what was read and not
    // yet handled: answers the credential prompt whenever it comes, sends "state on" and
    // "state" once the credentials are in (or at once without a prompt) and reads until
    // OpenVPN reports the outcome.
    bool waitForConnectedSuccessState(const std::string& userName, const std::string& password,
                                      std::deque<std::string> lines);
    // The user-name exchange and, when it succeeded, the password exchange (re-authorization).
    bool sendCredentials(const std::string& userName, const std::string& password);
    // Sends a credential line and reads until OpenVPN's reply to it: true when it is the
    // SUCCESS reply that begins with `expected`.
    bool enterCredentials(const std::string& line, const std::string& expected);
    // Offers one line to the handlers; appends it to `unhandled` when none takes it.
    void handleLine(const std::string& line, std::string& unhandled);
    // OpenVPN asks about the server it is about to try and waits for the answer: the channel's
    // remote-query handler answers (on this thread, which waits for it), and the answer goes out
    // at once; every query is answered, with "remote ACCEPT" when the handler's answer cannot be
    // sent as one line. True when `message` was such a query. A socket error is left to the
    // caller.
    bool answerRemoteQuery(const ManagementMessage& message);
    bool handleTrafficStats(const ManagementMessage& message);
    bool handleDisconnect(const ManagementMessage& message);
    bool handleReconnect(const ManagementMessage& message);
    bool handleCredentialsChanged(const ManagementMessage& message);
    // Logs an error and returns false when a credential holds CR, LF or NUL, or is longer than
    // OpenVPN takes (api::AManager::cMaxCredentialBytes).
    bool credentialsFit(const std::string& userName, const std::string& password);
    void reportSocketError(const std::exception& error);
    // True when `disonnect` was called since the last `connect` began.
    bool closedOnRequest();
    // True when the link failed or was closed since the last `connect` began.
    bool linkEnded();
    // Raises MgmtConnectionError once per connection, and not after a close on request; false
    // when it raised nothing.
    bool raiseConnectionError(const std::string& description);
    // Raises the state change unless the connection was closed on request; false when it was.
    bool raise(api::ENotificationTypes type, const std::string& detail);

    std::string category;

    boost::function<int()> processId;  // empty: no check
    std::string port;                  // of the last `connect`
    std::string managementPassword;    // of the last `connect`

    boost::asio::io_context ioContext;
    int connectAttempts;
    bool disconnected;  // OpenVPN lost the connection (ConnectionLost) and has not reconnected

    // Held for a whole exchange with OpenVPN (a login, a command and its reply, a poll), so that
    // a reply is read by the one who asked. Guards `lineReader` and `waiting`.
    std::mutex exchangeMutex;
    ManagementLineReader lineReader;
    // Whole lines read by an exchange that were not its own, left for `handleIncomingMessages`.
    std::deque<std::string> waiting;

    // Guards the two counts; held while a notification is raised, so that none follows a close.
    std::mutex sessionMutex;
    unsigned closeRequests;  // calls of `disonnect`
    unsigned sessionStart;   // `closeRequests` when the last `connect` began
    bool failureRaised;      // MgmtConnectionError was raised since the last `connect` began
};

}  // namespace management
}  // namespace ostrel
