#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

// The conversions the whole library uses between wide record texts, narrow texts and socket
// addresses. Pure functions, any thread.

namespace records {

// One wide character per byte, each byte taken as a signed char.
std::wstring widen(const std::string& text);

// One byte per wide character: its low 8 bits.
std::string narrow(const std::wstring& text);

}  // namespace records

// The wide text up to its terminator, each character cut to its low 8 bits.
std::string toString(const wchar_t* text);

// Widens `text` byte by byte (bytes taken as signed chars) into `destination` with its
// terminator; `destination` must hold text.size() + 1 characters (a record text holds 512).
void copyAtoW(wchar_t* destination, std::string text);

// Writes the dotted text of an IPv4 address, as inet_ntoa gives it, into `destination` with its
// terminator; `destination` must hold 16 characters.
void copyDottedAtoW(wchar_t* destination, in_addr address);

// Numeric host text of an IPv4 or IPv6 address in this system's socket-address layout; "" when
// it cannot be converted, with "getnameinfo() failed: <reason>" in *failure when given. Writes
// nothing anywhere: the caller logs the failure.
std::string ipAddrToString(const sockaddr* address, std::string* failure = nullptr);
