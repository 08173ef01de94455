#include "management/openvpn-mgmt/ManagementMessage.h"

#include <cctype>
#include <climits>

#include "management/openvpn-mgmt/ManagementSyntax.h"

namespace ostrel {
namespace management {

namespace {

const std::string kLineEnd = "\r\n";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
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

// The comma-separated fields of a state row, in order.
std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> result;
    size_t start = 0;
    for (;;) {
        const size_t comma = row.find(',', start);
        result.push_back(row.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) {
            return result;
        }
        start = comma + 1;
    }
}

// A state row "time,NAME,DESC,...": its time is digits and its name a word of capitals.
bool readStateRow(const std::string& row, ManagementMessage& message) {
    const std::vector<std::string> field = fields(row);
    if (field.size() < 2 || field[0].empty() || field[1].empty()) {
        return false;
    }
    for (char c : field[0]) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    for (char c : field[1]) {
        if (!std::isupper(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    auto at = [&field](size_t index) { return index < field.size() ? field[index] : ""; };
    message.kind = ManagementMessage::Kind::State;
    message.stateName = field[1];
    message.description = at(2);
    message.localIPv4 = at(3);
    message.remoteAddress = at(4);
    message.localIPv6 = at(8);
    return true;
}

// " SC:FLAGS,TEXT", what OpenVPN adds to its request for the user name and password when the
// configuration sets a static challenge; anything else leaves the message as it is.
void readStaticChallenge(const std::string& rest, ManagementMessage& message) {
    static const std::string kMarker = " SC:";
    if (!startsWith(rest, kMarker)) {
        return;
    }
    const size_t comma = rest.find(',', kMarker.size());
    if (comma == std::string::npos || comma == kMarker.size()) {
        return;
    }
    for (size_t i = kMarker.size(); i < comma; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) {
            return;
        }
    }
    message.staticChallenge = true;
    message.challengeEchoed = (rest[comma - 1] - '0') % 2 == 1;
    message.challengeText = rest.substr(comma + 1);
}

}  // namespace

ManagementMessage ManagementMessage::read(const std::string& input, bool stateReply) {
    ManagementMessage message;
    std::string line = input;
    if (line.size() >= kLineEnd.size() &&
        line.compare(line.size() - kLineEnd.size(), kLineEnd.size(), kLineEnd) == 0) {
        line.erase(line.size() - kLineEnd.size());
    }
    message.text = line;
    if (!line.empty() && line[0] == '>') {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return message;  // Other: no tag
        }
        const std::string tag = line.substr(1, colon - 1);
        message.text = line.substr(colon + 1);
        message.kind = Kind::OtherRealTime;
        if (tag == "STATE") {
            ManagementMessage state = message;
            if (readStateRow(message.text, state)) {
                return state;
            }
        } else if (tag == "BYTECOUNT") {
            const size_t comma = message.text.find(',');
            if (comma != std::string::npos) {
                message.kind = Kind::ByteCount;
                message.bytesIn = readCounter(message.text, 0);
                message.bytesOut = readCounter(message.text, comma + 1);
            }
        } else if (tag == "PASSWORD") {
            static const std::string kAuthRequest = "Need 'Auth' username/password";
            if (startsWith(message.text, kAuthRequest)) {
                message.kind = Kind::CredentialsAsked;
                readStaticChallenge(message.text.substr(kAuthRequest.size()), message);
            } else if (startsWith(message.text, "Verification Failed: 'Auth'")) {
                message.kind = Kind::CredentialsRefused;
            } else if (startsWith(message.text, "Need '")) {
                const size_t end = message.text.find('\'', 6);
                // The user's own login in a form not known here stays a message like any other.
                if (end != std::string::npos && end > 6 &&
                    message.text.compare(6, end - 6, "Auth") != 0) {
                    message.kind = Kind::OtherSecretAsked;
                    message.secretType = message.text.substr(6, end - 6);
                }
            }
        } else if (tag == "HOLD") {
            message.kind = Kind::Hold;
        } else if (tag == "REMOTE") {
            // OpenVPN writes the host as the configuration gives it: only the last two commas
            // are known to be its own.
            const size_t last = message.text.rfind(',');
            const size_t middle = last == std::string::npos || last == 0
                                      ? std::string::npos
                                      : message.text.rfind(',', last - 1);
            if (middle != std::string::npos) {
                message.kind = Kind::RemoteQuery;
                message.remoteHost = message.text.substr(0, middle);
                message.remotePort = message.text.substr(middle + 1, last - middle - 1);
                message.remoteProtocol = message.text.substr(last + 1);
            }
        }
        return message;
    }
    if (startsWith(line, "SUCCESS:")) {
        message.kind = Kind::Success;
        message.text = line.substr(line.size() > 8 && line[8] == ' ' ? 9 : 8);
    } else if (startsWith(line, "ERROR:")) {
        message.kind = Kind::Error;
        message.text = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
    } else if (line == "END") {
        message.kind = Kind::End;
    } else if (line == ManagementSyntax::passwordRequest) {
        message.kind = Kind::PasswordRequest;
    } else if (stateReply) {
        ManagementMessage state = message;
        if (readStateRow(line, state)) {
            state.reply = true;
            return state;
        }
    }
    return message;
}

std::vector<std::string> ManagementLineReader::take(const std::string& text) {
    // Only the new text and the byte before it (the "\r" of a line end) are searched.
    size_t from = tail.empty() ? 0 : tail.size() - 1;
    tail += text;
    // A request taken without its line end: a line end that follows it belongs to it, not to an
    // empty line.
    if (requestTaken && !tail.empty()) {
        if (tail == "\r") {
            return {};
        }
        requestTaken = false;
        if (tail.compare(0, kLineEnd.size(), kLineEnd) == 0) {
            tail.erase(0, kLineEnd.size());
            from = 0;
        }
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = tail.find(kLineEnd, from < start ? start : from);
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(tail.substr(start, end - start));
        start = end + kLineEnd.size();
        from = start;
    }
    tail.erase(0, start);
    if (tail == ManagementSyntax::passwordRequest) {
        lines.push_back(tail);
        tail.clear();
        requestTaken = true;
    }
    return lines;
}

}  // namespace management
}  // namespace ostrel
