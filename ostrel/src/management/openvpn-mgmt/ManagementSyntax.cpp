/*
 * Builds and checks texts in the syntax of OpenVPN's management interface. It recognises the
 * password request that arrives without a line end, quotes arguments, rejects values that would
 * break a command line, and masks "password" commands for logging.
 */
#include "management/openvpn-mgmt/ManagementSyntax.h"

namespace ostrel {
namespace management {

namespace {
const std::string kPasswordCommand = "password ";
}

const std::string ManagementSyntax::passwordRequest = "ENTER PASSWORD:";

bool ManagementSyntax::endsWithPasswordRequest(const std::string& text) {
    return text.size() >= passwordRequest.size() &&
           text.compare(text.size() - passwordRequest.size(), passwordRequest.size(),
                        passwordRequest) == 0;
}

std::string ManagementSyntax::quote(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

bool ManagementSyntax::fitsOnOneLine(const std::string& value) {
    // The explicit length 3 puts NUL into the set; a plain literal would end at it.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string ManagementSyntax::withoutPassword(const std::string& text) {
    if (text.compare(0, kPasswordCommand.size(), kPasswordCommand) != 0) {
        return text;
    }
    size_t realmEnd = kPasswordCommand.size();
    const char quote = realmEnd < text.size() ? text[realmEnd] : '\0';
    // A quoted realm ends after its closing quote: `password "Auth" x` keeps `password "Auth"`.
    if (quote == '\'' || quote == '"') {
        realmEnd = text.find(quote, realmEnd + 1);
        realmEnd = realmEnd == std::string::npos ? text.size() : realmEnd + 1;
    } else {
        // An unquoted realm ends at the next blank: "password Auth s3cret" becomes "password Auth
        // [...]".
        realmEnd = text.find(' ', realmEnd);
        realmEnd = realmEnd == std::string::npos ? text.size() : realmEnd;
    }
    return text.substr(0, realmEnd) + " [...]";
}

}  // namespace management
}  // namespace ostrel
