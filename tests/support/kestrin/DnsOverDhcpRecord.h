#pragma once

#include <cstddef>
#include <new>

#include "records/Records.h"

namespace testsupport {

// A zeroed DNSOverDHCP whose `DNS` vector is 8-byte aligned. The record is packed to 4 bytes, so
// the vector sits at offset 2052 and is aligned only when the record starts 4 bytes past an
// 8-byte boundary; anywhere else every use of the vector is a misaligned access.
// Not thread-safe; lives on its owner's thread.
class DnsOverDhcpRecord {
public:
    DnsOverDhcpRecord() : record(new (storage + 4) DNSOverDHCP{}) {}
    ~DnsOverDhcpRecord() { record->~DNSOverDHCP(); }
    DnsOverDhcpRecord(const DnsOverDhcpRecord&) = delete;
    DnsOverDhcpRecord& operator=(const DnsOverDhcpRecord&) = delete;

    DNSOverDHCP* get() const { return record; }
    DNSOverDHCP* operator->() const { return record; }

private:
    alignas(8) unsigned char storage[sizeof(DNSOverDHCP) + 4];
    DNSOverDHCP* record;
};

static_assert((offsetof(DNSOverDHCP, DNS) + 4) % 8 == 0, "the vector lands 8-byte aligned");

}  // namespace testsupport
