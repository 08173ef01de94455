// libFuzzer target: the management reader (line cutting and reading by tag and position) and the
// broker's polling over it. The input's first byte chooses where the rest is cut into the texts
// that reads return. Promises checked:
// - the lines are the input's "\r\n"-ended lines, in order, exactly, whatever the cuts;
// - a line is read as a state, counters, a prompt or a refusal only when it begins with that
//   message's own tag, and a line that begins with ">INFO:", ">INFOMSG:", ">ECHO:" or ">LOG:"
//   is never anything but text;
// - the same bytes made into info, echo, log and pending-authentication messages (each line
//   behind one of those tags) and polled by the broker raise no notification and no counters,
//   also after a loss of the connection, and come back unhandled.
// A crash, a sanitizer report or a broken promise is a finding.
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "EventRecordingChannel.h"
#include "FuzzRequire.h"
#include "ManagementFuzzing.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/openvpn-mgmt/ManagementMessage.h"
#include "management/openvpn-mgmt/ManagementSyntax.h"

namespace {

using ostrel::management::ManagementLineReader;
using ostrel::management::ManagementMessage;
using testsupport::require;
typedef ManagementMessage::Kind Kind;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> cut(const std::string& bytes, unsigned seed) {
    return testsupport::cutIntoPieces(bytes, seed);
}

// A socket handler that returns prepared texts, one per read, and nothing more.
class TextSocket : public ostrel::api::ASocketIOHandler {
public:
    explicit TextSocket(std::vector<std::string> texts) : texts(texts.begin(), texts.end()) {}
    void create(boost::asio::io_context&, std::string, std::string) override {}
    void connect() override {}
    size_t available() override { return texts.empty() ? 0 : texts.front().size() + 1; }
    size_t write(std::string data) override { return data.size(); }
    size_t writeSecret(std::string data) override { return data.size(); }
    std::string read() override {
        require(!texts.empty());
        std::string text = texts.front();
        texts.pop_front();
        return text;
    }
    void disconnect() override {}
    bool waitReadable(int, int) override { return !texts.empty(); }

private:
    std::deque<std::string> texts;
};

void checkLine(const std::string& line) {
    const ManagementMessage message = ManagementMessage::read(line);
    const ManagementMessage asReply = ManagementMessage::read(line, true);
    for (const char* tag : {">INFO:", ">INFOMSG:", ">ECHO:", ">LOG:"}) {
        if (startsWith(line, tag)) {
            require(message.kind == Kind::OtherRealTime && asReply.kind == Kind::OtherRealTime);
        }
    }
    switch (message.kind) {
        case Kind::State:
            require(startsWith(line, ">STATE:") && !message.reply);
            break;
        case Kind::ByteCount:
            require(startsWith(line, ">BYTECOUNT:"));
            break;
        case Kind::CredentialsAsked:
            require(startsWith(line, ">PASSWORD:"));
            require(!message.staticChallenge || line.find(" SC:") != std::string::npos);
            break;
        case Kind::CredentialsRefused:
            require(startsWith(line, ">PASSWORD:"));
            break;
        case Kind::OtherSecretAsked:
            require(startsWith(line, ">PASSWORD:Need '") && !message.secretType.empty() &&
                    message.secretType != "Auth");
            break;
        case Kind::Hold:
            require(startsWith(line, ">HOLD:"));
            break;
        default:
            break;
    }
    // A state row of a reply has no tag.
    require(asReply.kind != Kind::State || asReply.reply == (line.empty() || line[0] != '>'));
}

// The bytes as lines of messages that carry someone else's text.
std::string wrapped(const std::string& bytes) {
    static const char* const tags[] = {">INFO:", ">INFOMSG:", ">ECHO:1700000000,",
                                       ">LOG:1700000000,I,", ">INFOMSG:WEB_AUTH::"};
    std::string text;
    size_t start = 0;
    for (unsigned line = 0; start <= bytes.size(); ++line) {
        size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) end = bytes.size();
        text += tags[line % 5] + bytes.substr(start, end - start) + "\r\n";
        start = end + 2;
    }
    return text;
}

void pollWrapped(const std::string& bytes, unsigned seed, bool afterLoss) {
    const std::string text =
        (afterLoss ? ">STATE:1,RECONNECTING,ping-restart,,,,,\r\n" : "") + wrapped(bytes);
    auto channel = boost::make_shared<testsupport::EventRecordingChannel>();
    ostrel::management::CMgmtServerBroker broker(boost::make_shared<TextSocket>(cut(text, seed)),
                                                 channel);
    std::string unhandled;
    while (broker.waitForIncoming(0, -1)) {
        unhandled += broker.handleIncomingMessages();
    }
    const size_t lossLine = afterLoss ? text.find("\r\n") + 2 : 0;
    require(unhandled == text.substr(lossLine));
    require(channel->traffic().empty());
    require(channel->kinds().size() == (afterLoss ? 1u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testsupport::silenceEngineLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned seed = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    ManagementLineReader reader;
    std::string joined;
    size_t position = 0;
    for (const std::string& piece : cut(bytes, seed)) {
        for (const std::string& line : reader.take(piece)) {
            checkLine(line);
            // Each line is the next bytes; a line end follows unless it is the management
            // password request, which may come without one.
            require(bytes.compare(position, line.size(), line) == 0);
            position += line.size();
            const bool lineEnd = bytes.compare(position, 2, "\r\n") == 0;
            require(lineEnd || line == ostrel::management::ManagementSyntax::passwordRequest);
            joined += line + (lineEnd ? "\r\n" : "");
            position += lineEnd ? 2 : 0;
        }
    }
    // Whole lines, in order, exactly as sent; what is left is the tail after the last one.
    require(joined.size() + reader.pending() == bytes.size());
    require(bytes.find("\r\n", joined.size()) == std::string::npos);

    pollWrapped(bytes, seed, false);
    pollWrapped(bytes, seed, true);
    return 0;
}
