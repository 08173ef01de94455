// Preloaded into a Java host (LD_PRELOAD): stands in front of the network library's C export
// SetDNSOverDHCP, so that the host can see the request its JNI layer built. Each call appends one
// line to the file named by KESTRIN_DNS_OVER_DHCP_RECORD,
//     length=<characters of Adapter> name=<Adapter> mode=<Mode> servers=[<DNS joined by "|">]
// (a character of the name outside printable ASCII as \u{hex}), and then hands the request on
// to the library's own export and returns its result. Without the variable nothing is written.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "records/Records.h"

namespace {

using Export = long (*)(DNSOverDHCP*);

std::string describe(const DNSOverDHCP& request) {
    const std::size_t length = wcsnlen(request.Adapter, 512);
    std::string line = "length=" + std::to_string(length) + " name=";
    for (std::size_t i = 0; i < length; ++i) {
        const wchar_t c = request.Adapter[i];
        if (c >= 0x20 && c < 0x7f) {
            line += static_cast<char>(c);
        } else {
            char escaped[32];
            std::snprintf(escaped, sizeof escaped, "\\u{%lx}", static_cast<unsigned long>(c));
            line += escaped;
        }
    }
    line += " mode=" + std::to_string(request.Mode) + " servers=[";
    for (std::size_t i = 0; i < request.DNS.size(); ++i) {
        line += (i > 0 ? "|" : "") + request.DNS[i];
    }
    return line + "]\n";
}

// The library's own export: the definition in libkestrin.so itself, which this one hides from
// the library's callers.
Export libraryExport() {
    void* const library = ::dlopen("libkestrin.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    const auto found = reinterpret_cast<Export>(::dlsym(library, "SetDNSOverDHCP"));
    ::dlclose(library);
    return found;
}

}  // namespace

extern "C" long SetDNSOverDHCP(DNSOverDHCP* request) {
    const char* const path = std::getenv("KESTRIN_DNS_OVER_DHCP_RECORD");
    if (path != nullptr && request != nullptr) {
        if (std::FILE* record = std::fopen(path, "a")) {
            const std::string line = describe(*request);
            std::fwrite(line.data(), 1, line.size(), record);
            std::fclose(record);
        }
    }
    const Export forward = libraryExport();
    return forward != nullptr ? forward(request) : -1;
}
