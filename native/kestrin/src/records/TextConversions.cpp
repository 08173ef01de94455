/*
 * Converts record texts between narrow and wide strings, and socket addresses into numeric texts.
 * widen and narrow map one byte to one wide character and back; toString and copyAtoW build on
 * them. copyDottedAtoW formats an IPv4 address by hand, while ipAddrToString uses getnameinfo.
 */
#include "records/TextConversions.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <cwchar>

namespace records {

std::wstring widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) {
        // A byte above 0x7F is sign-extended. Because narrow keeps only the low 8 bits, widening
        // and then narrowing gives the same bytes back.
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
    // Copies size() + 1 characters so that the terminator from c_str() is written too.
    std::wmemcpy(destination, wide.c_str(), wide.size() + 1);
}

void copyDottedAtoW(wchar_t* destination, in_addr address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address.s_addr, sizeof bytes);  // network order: first byte first
    for (int i = 0; i < 4; ++i) {
        const unsigned value = bytes[i];
        if (value >= 100) *destination++ = static_cast<wchar_t>(L'0' + value / 100);
        if (value >= 10) *destination++ = static_cast<wchar_t>(L'0' + value / 10 % 10);
        *destination++ = static_cast<wchar_t>(L'0' + value % 10);
        *destination++ = i < 3 ? L'.' : L'\0';
    }
}

std::string ipAddrToString(const sockaddr* address, std::string* failure) {
    // Any family other than AF_INET is given the IPv6 length.
    const socklen_t length =
        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST];
    const int result =
        ::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (result != 0) {
        if (failure != nullptr) {
            *failure = std::string("getnameinfo() failed: ") + ::gai_strerror(result);
        }
        return "";
    }
    return host;
}
