#include "bridges/NativeRouteManagerAPI.h"

#include <cstdio>
#include <sstream>

#include "bridges/LibraryBlock.h"

namespace {
// Copies a record text up to its terminator, never past the field.
void copyField(wchar_t (&destination)[512], const wchar_t (&source)[512]) {
    std::size_t i = 0;
    for (; i + 1 < 512 && source[i] != L'\0'; ++i) {
        destination[i] = source[i];
    }
    destination[i] = L'\0';
}
}  // namespace

void ReleaseArray(void* block) { releaseLibraryBlock(block); }

void copyAdapterEntity(AdapterEntity* destination, const AdapterEntity* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    destination->DnsArraySize = source->DnsArraySize;
    destination->Index = source->Index;
    destination->InterfaceIndex = source->InterfaceIndex;
    destination->IsDHCPEnabled = source->IsDHCPEnabled;
    destination->IsAutoDNS = source->IsAutoDNS;
    destination->Metric = source->Metric;

    copyField(destination->Caption, source->Caption);
    copyField(destination->DefaultIPGateway, source->DefaultIPGateway);
    copyField(destination->Reserved, source->Reserved);
    copyField(destination->IPAddress, source->IPAddress);
    copyField(destination->NetMask, source->NetMask);
    copyField(destination->UUID, source->UUID);

    const int count = source->DnsArraySize > 0 ? source->DnsArraySize : 0;
    destination->DNS = allocateLibraryArray<wchar_t[512]>(count);
    for (int i = 0; i < count; ++i) {
        copyField(destination->DNS[i], source->DNS[i]);
    }
}

std::wstring to_wstring(std::string text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    }
    return wide;
}

std::string to_string(std::wstring text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        narrow.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
    }
    return narrow;
}

std::vector<std::wstring> split(std::wstring text, wchar_t delimiter) {
    std::vector<std::wstring> items;
    std::wistringstream stream(text);
    std::wstring item;
    while (std::getline(stream, item, delimiter)) {
        items.push_back(item);
    }
    return items;
}

std::string getStringFromNum(long code) {
    char buffer[100];
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(code));
    return buffer;
}

std::string adapterStatusCodeToText(AdapterStatus status) {
    switch (static_cast<int>(status)) {
        case AdapterStatus::AVAILABLE:
            return "AVAILABLE";
        case AdapterStatus::DISCONNECTED:
            return "DISCONNECTED";
        case AdapterStatus::DISABLED:
            return "DISABLED";
        default:
            return "UNKNOWN";
    }
}
