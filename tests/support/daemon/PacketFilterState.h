#pragma once

#include <string>

#include "NetNamespace.h"
#include "host/FilterRules.h"

namespace testsupport {

// Whether the kill switch's packet filter holds the namespace: the daemon's own nftables table
// is there.
inline bool packetFilterHolds(const NetNamespace& ns) {
    return ns.exec(std::string("nft list table inet ") + filterrules::kTableName +
                   " >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
