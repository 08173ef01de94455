#pragma once

#include <string>

#include "records/Records.h"

// Writes messages and the interface and default-gateway lists as text tables to the wide console
// stream (std::wcout), which it leaves left-aligned. Each line ends with a flush. Not for use
// from several threads at once: the lines of two calls would mix.
class OutPutPrinter {
public:
    OutPutPrinter() {}
    ~OutPutPrinter() {}

    // The text and an end of line.
    void printMessage(std::string message);
    // Title, header and one row per entity; nothing for a null array.
    void printNetInterfaces(AdapterEntity* entities, int count);
    // One row of the interface table.
    void printAdapterEntity(AdapterEntity& entity);
    // Title, header and one row per route; nothing for a null array.
    void printDefaultGateways(GateWayInfo* gateways, int count);
};
