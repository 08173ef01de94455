// libFuzzer target: a hostile management peer. The input's first byte chooses where the peer's
// bytes (the rest of the input) are cut into pieces; the pieces reach the real socket handler
// over a loopback TCP connection, one piece at a time, each just before the handler asks for
// data, so every cut is seen as a separate arrival. Two parts run over the same pieces:
// - the line framing alone: each read returns whole "\r\n"-ended lines (or text ending with
//   OpenVPN's password request, which has no line end), in order, exactly as sent, and end of
//   file comes after the last one;
// - the broker's dialogue: the login, then polling until the peer's end is reported.
// A crash, a sanitizer report, an exception leaving the broker, or a broken framing promise is a
// finding.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "EventRecordingChannel.h"
#include "FuzzRequire.h"
#include "ManagementFuzzing.h"
#include "api/ALogger.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/openvpn-mgmt/ManagementSyntax.h"
#include "management/socketIO/BoostTcpSocketIO.h"

namespace {

using testsupport::require;

using ostrel::management::BoostTcpSocketIO;

// The loopback listener every connection of the run is accepted from.
class Listener {
public:
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd, 4) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port = std::to_string(ntohs(address.sin_port));
    }
    int accept() const { return ::accept(fd, nullptr, nullptr); }
    std::string port;

private:
    int fd;
};

// The peer's bytes (the input after its first byte) cut into pieces as the first byte says.
std::vector<std::string> cut(const uint8_t* data, size_t size) {
    if (size == 0) {
        return {};
    }
    return testsupport::cutIntoPieces(
        std::string(reinterpret_cast<const char*>(data + 1), size - 1), data[0]);
}

// The socket handler with the peer in the same thread: before each call that would wait for
// data, the peer sends its next piece (or closes its side when it has none left), so the
// handler never blocks on a peer that has nothing more to say.
class PeerDrivenSocket : public ostrel::api::ASocketIOHandler {
public:
    PeerDrivenSocket(const Listener& listener, std::vector<std::string> pieces)
        : listener(listener), pieces(std::move(pieces)) {}
    ~PeerDrivenSocket() override {
        if (peer >= 0) {
            ::close(peer);
        }
    }

    void create(boost::asio::io_context& context, std::string host, std::string port) override {
        socket.create(context, host, port);
    }
    void connect() override {
        socket.connect();
        peer = listener.accept();
        require(peer >= 0);
    }
    size_t available() override {
        // The handler counts only what waits in the kernel, not a partial line it holds.
        const size_t waiting = socket.available();
        return waiting == 0 && sendNext() ? socket.available() : waiting;
    }
    size_t write(std::string data) override { return sink(socket.write(data)); }
    size_t writeSecret(std::string data) override { return sink(socket.writeSecret(data)); }
    std::string read() override {
        while (stream.find("\r\n", consumed) == std::string::npos &&
               !endsWithRequest(stream.substr(consumed)) && sendNext()) {
        }
        const std::string text = socket.read();
        // Whole lines (or a text ending with the password request), in order, exactly as sent.
        require(!text.empty() &&
                (text.compare(text.size() - 2, 2, "\r\n") == 0 || endsWithRequest(text)) &&
                stream.compare(consumed, text.size(), text) == 0);
        consumed += text.size();
        return text;
    }
    void disconnect() override { socket.disconnect(); }

    // Whether the peer sent every piece and the handler read every line of it.
    bool drained() const {
        const std::string rest = stream.substr(consumed);
        return next == pieces.size() && rest.find("\r\n") == std::string::npos &&
               (rest.empty() || !endsWithRequest(rest));
    }

private:
    static bool endsWithRequest(const std::string& text) {
        return ostrel::management::ManagementSyntax::endsWithPasswordRequest(text);
    }

    // Takes what the handler wrote from the peer's side; returns `written`.
    size_t sink(size_t written) {
        char bytes[4096];
        while (::recv(peer, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
        }
        return written;
    }

    // Sends the next piece; at the end closes the peer's sending side. False when it had
    // nothing more to send.
    bool sendNext() {
        if (next == pieces.size()) {
            if (!shut) {
                ::shutdown(peer, SHUT_WR);
                shut = true;
            }
            return false;
        }
        const std::string& piece = pieces[next++];
        require(::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(piece.size()));
        stream += piece;
        return true;
    }

    const Listener& listener;
    std::vector<std::string> pieces;
    BoostTcpSocketIO socket;
    int peer = -1;
    size_t next = 0;
    bool shut = false;
    std::string stream;   // every byte sent
    size_t consumed = 0;  // bytes the handler's reads returned
};

void frameAlone(const Listener& listener, const std::vector<std::string>& pieces) {
    boost::asio::io_context context;
    PeerDrivenSocket socket(listener, pieces);
    socket.create(context, "127.0.0.1", listener.port);
    socket.connect();
    try {
        for (;;) {
            socket.read();
        }
    } catch (const boost::system::system_error&) {
        // End of file once every line was read.
        require(socket.drained());
    }
}

void dialogue(const Listener& listener, const std::vector<std::string>& pieces) {
    auto socket = boost::make_shared<PeerDrivenSocket>(listener, pieces);
    auto channel = boost::make_shared<testsupport::EventRecordingChannel>();
    ostrel::management::CMgmtServerBroker broker(socket, channel);
    require(broker.connect("127.0.0.1", listener.port, "management secret"));
    if (broker.authorize("user", "secret")) {
        while (channel->count(ostrel::api::MgmtConnectionError) == 0) {
            broker.handleIncomingMessages();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testsupport::silenceEngineLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Listener listener;
    const std::vector<std::string> pieces = cut(data, size);
    frameAlone(listener, pieces);
    dialogue(listener, pieces);
    return 0;
}
