/*
 * Converts between wide and narrow text and turns a socket address into its numeric host text;
 * to_string and to_wstring do the conversions themselves.
 */
#include "management/TextConversions.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cwchar>

#include "bridges/NativeRouteManagerAPI.h"

std::string toString(const wchar_t* text) { return to_string(std::wstring(text)); }

void copyAtoW(wchar_t* destination, std::string text) {
    const std::wstring wide = to_wstring(text);
    // Copies the terminator too, so destination needs room for the wide length of text plus one.
    std::wmemcpy(destination, wide.c_str(), wide.size() + 1);
}

std::string ipAddrToString(const sockaddr* address) {
    const socklen_t length =
        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST];
    const int result =
        ::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (result != 0) {
        std::printf("getnameinfo() failed: %s\n", ::gai_strerror(result));
        return "";
    }
    return host;
}
