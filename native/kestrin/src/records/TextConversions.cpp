#include "records/TextConversions.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cwchar>

namespace records {

std::wstring widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    }
    return wide;
}

std::string narrow(const std::wstring& text) {
    std::string narrowed;
    narrowed.reserve(text.size());
    for (wchar_t c : text) {
        narrowed.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
    }
    return narrowed;
}

}  // namespace records

std::string toString(const wchar_t* text) { return records::narrow(text); }

void copyAtoW(wchar_t* destination, std::string text) {
    const std::wstring wide = records::widen(text);
    std::wmemcpy(destination, wide.c_str(), wide.size() + 1);
}

std::string ipAddrToString(const sockaddr* address) {
    const socklen_t length =
        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST];
    const int result =
        ::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (result != 0) {
        // This message goes to the console by design, not to the log.
        std::printf("getnameinfo() failed: %s\n", ::gai_strerror(result));
        return "";
    }
    return host;
}
