#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel {
namespace management {

// One line of what OpenVPN writes on its management interface, read by its leading tag and its
// fields by position. A real-time message (">TAG:...") is OpenVPN's own only through its tag:
// the text of an info, echo, log or pending-authentication message may be a VPN server's words
// and is never read for anything else. Pure; any thread.
struct ManagementMessage {
    enum class Kind {
        State,               // ">STATE:" (`reply` false), or a row of the "state" command's reply
        ByteCount,           // ">BYTECOUNT:in,out"
        CredentialsAsked,    // ">PASSWORD:Need 'Auth' username/password..."
        OtherSecretAsked,    // ">PASSWORD:Need 'TYPE' ...": a secret other than the user's login
        CredentialsRefused,  // ">PASSWORD:Verification Failed: 'Auth'..."
        Hold,                // ">HOLD:..."
        RemoteQuery,         // ">REMOTE:host,port,protocol": OpenVPN waits for a "remote" answer
        OtherRealTime,    // any other ">TAG:" message: INFO, INFOMSG, ECHO, LOG, other PASSWORD...
        Success,          // a command's "SUCCESS: ..." reply
        Error,            // a command's "ERROR: ..." reply
        End,              // "END", the end of a multi-line reply
        PasswordRequest,  // "ENTER PASSWORD:", the management interface's own password request
        Other,            // any other line of a reply
    };

    Kind kind = Kind::Other;
    // The text after the tag: ">TAG:" for a real-time message, "SUCCESS: " or "ERROR: " for a
    // reply; the whole line otherwise.
    std::string text;

    // State (a ">STATE:" message or a reply row "time,NAME,DESC,local IPv4,remote address,
    // remote port,local address,local port,local IPv6"); a missing field is empty.
    bool reply = false;
    std::string stateName;
    std::string description;
    std::string localIPv4;
    std::string remoteAddress;
    std::string localIPv6;

    // CredentialsAsked with OpenVPN's static challenge (" SC:FLAGS,TEXT" after the request): the
    // question, and whether the answer may be shown as it is typed (bit 0 of FLAGS).
    bool staticChallenge = false;
    bool challengeEchoed = false;
    std::string challengeText;
    // OtherSecretAsked: the secret's type as OpenVPN names it ("Private Key", "HTTP Proxy").
    std::string secretType;
    // RemoteQuery: the fields after the tag; the port and protocol are the last two
    // comma-separated fields, the host all before them.
    std::string remoteHost;
    std::string remotePort;
    std::string remoteProtocol;

    // ByteCount, each held within the range of int.
    int bytesIn = 0;
    int bytesOut = 0;

    // The tunnel's address of a state: the local IPv4 field, the local IPv6 field when that is
    // empty (an IPv6-only tunnel).
    std::string tunnelAddress() const { return localIPv4.empty() ? localIPv6 : localIPv4; }
    bool isState(const char* name) const { return kind == Kind::State && stateName == name; }
    // OpenVPN reports the tunnel up: state CONNECTED with description SUCCESS.
    bool connected() const { return isState("CONNECTED") && description == "SUCCESS"; }
    // OpenVPN reports the tunnel up although a route of it could not be set (ROUTE_ERROR: a
    // pushed route through a gateway the host cannot reach, for one).
    bool connectedWithRouteError() const {
        return isState("CONNECTED") && description == "ROUTE_ERROR";
    }
    // OpenVPN restarts (or ends) because the server refused the credentials.
    bool authFailure() const {
        return (isState("RECONNECTING") || isState("EXITING")) && description == "auth-failure";
    }

    // Reads one line, given with or without its "\r\n". A line is a reply row of the "state"
    // command only when `stateReply` is true (the caller asked for the state and reads its
    // reply); otherwise a line without a tag is Kind::Other.
    static ManagementMessage read(const std::string& line, bool stateReply = false);
};

// Cuts what is read from the management socket into whole "\r\n"-ended lines. An incomplete
// tail waits for the next text; OpenVPN's management password request, which has no line end,
// counts as a line when it is the whole tail. Only "\r\n" ends a line: a lone "\n" or "\r" stays
// inside the line it is in. Not thread-safe; one reader.
class ManagementLineReader {
public:
    // Appends `text`; returns the lines it completes, without their "\r\n".
    std::vector<std::string> take(const std::string& text);
    // Forgets an incomplete tail (a new connection).
    void clear() {
        tail.clear();
        requestTaken = false;
    }
    size_t pending() const { return tail.size(); }

private:
    std::string tail;
    // The last text ended with the password request, taken as a line without its line end.
    bool requestTaken = false;
};

}  // namespace management
}  // namespace ostrel
