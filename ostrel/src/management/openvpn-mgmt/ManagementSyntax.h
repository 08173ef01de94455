#pragma once

#include <string>

namespace ostrel {
namespace management {

// Texts in the syntax of OpenVPN's management interface. Pure functions; any thread.
class ManagementSyntax {
public:
    // OpenVPN's request for the management interface's password. It ends without a line end.
    static const std::string passwordRequest;
    // True when `text` ends with the password request.
    static bool endsWithPasswordRequest(const std::string& text);

    // The value as one double-quoted argument, `\` and `"` escaped, so that blanks, quotes and
    // a leading '#' reach OpenVPN unchanged.
    static std::string quote(const std::string& value);
    // False for a value that would end or cut the command line (CR, LF or NUL).
    static bool fitsOnOneLine(const std::string& value);
    // The text as it may be logged: a "password" command keeps its realm, its value becomes
    // "[...]"; every other text is returned unchanged.
    static std::string withoutPassword(const std::string& text);
};

}  // namespace management
}  // namespace ostrel
