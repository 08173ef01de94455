// libFuzzer target: the text conversions between narrow texts, wide record texts and socket
// addresses, and the list cutting of the exports. Each conversion is checked against what its
// header promises; a broken promise aborts, as does a crash or a sanitizer report.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzRequire.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "records/TextConversions.h"

namespace {

using testsupport::require;

// The address conversion over the bytes as an IPv4 or IPv6 address of this system.
void convertAddress(const std::string& bytes) {
    sockaddr_storage storage{};
    const bool v6 = !bytes.empty() && (bytes[0] & 1);
    std::memcpy(&storage, bytes.data(),
                bytes.size() < sizeof storage ? bytes.size() : sizeof storage);
    storage.ss_family = v6 ? AF_INET6 : AF_INET;
    const std::string text = ipAddrToString(reinterpret_cast<const sockaddr*>(&storage));
    require(text.size() < NI_MAXHOST);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::wstring wide = records::widen(bytes);
    require(wide.size() == bytes.size());
    require(records::narrow(wide) == bytes);
    require(to_string(to_wstring(bytes)) == bytes);
    // Every wide character is a sign-extended byte, so no conversion may overflow.
    require(toString(wide.c_str()) == bytes.substr(0, bytes.find('\0')));

    std::vector<wchar_t> record(bytes.size() + 1, L'x');
    copyAtoW(record.data(), bytes);
    require(record.back() == L'\0' && std::wmemcmp(record.data(), wide.data(), wide.size()) == 0);

    // Cutting at the first byte, then joining again, gives the text back (less one trailing
    // delimiter); no byte value ends the list early.
    if (!bytes.empty()) {
        const wchar_t delimiter = wide[0];
        const std::wstring rest = wide.substr(1);
        const std::vector<std::wstring> items = split(rest, delimiter);
        std::wstring joined;
        for (size_t i = 0; i < items.size(); ++i) {
            require(items[i].find(delimiter) == std::wstring::npos);
            joined += (i == 0 ? L"" : std::wstring(1, delimiter)) + items[i];
        }
        const bool trailing = !rest.empty() && rest.back() == delimiter;
        require(joined + (trailing ? std::wstring(1, delimiter) : L"") == rest);
    }

    convertAddress(bytes);
    return 0;
}
