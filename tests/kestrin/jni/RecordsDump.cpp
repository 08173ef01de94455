// Prints the C exports' records one per line, for the Java host test to compare its mirrors with:
//   records_dump interfaces | interface NAME | gateways | availability NAME
#include <cstdio>
#include <string>

#include "RecordText.h"
#include "bridges/NativeRouteManagerAPI.h"

namespace {

// Each record goes out on its own line so the host test can compare them line by line.
void print(const std::string& line) { std::printf("%s\n", line.c_str()); }

// An entity's DNS array is separate from the list that holds the entity, so it is released before
// the list.
void releaseEntity(AdapterEntity& entity) { ReleaseArray(entity.DNS); }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "interfaces") {
        int count = 0;
        AdapterEntity* list = GetAllNetInterfaces(&count);
        // The null check means a null list prints nothing, whatever count says.
        for (int i = 0; list != nullptr && i < count; ++i) {
            print(testsupport::describe(list[i]));
            releaseEntity(list[i]);
        }
        ReleaseArray(list);
    } else if (mode == "interface" && argc > 2) {
        // A single entity comes back as its own array: its DNS array is freed first, then the
        // entity. An unknown name prints nothing.
        AdapterEntity* entity = GetNetInterfaceByID(argv[2]);
        if (entity != nullptr) {
            print(testsupport::describe(*entity));
            releaseEntity(*entity);
            ReleaseArray(entity);
        }
    } else if (mode == "gateways") {
        int count = 0;
        GateWayInfo* list = DefaultGateways(&count);
        // Gateway records are released only through their list, since no nested array is freed for
        // them.
        for (int i = 0; list != nullptr && i < count; ++i) print(testsupport::describe(list[i]));
        ReleaseArray(list);
    } else if (mode == "availability" && argc > 2) {
        std::printf("%d\n", GetNetAdapterAvailability(argv[2]));
    } else {
        std::fprintf(stderr, "usage: %s interfaces|interface NAME|gateways|availability NAME\n",
                     argv[0]);
        // Exit code 2 marks bad arguments, while an empty list or an unknown interface still exits
        // 0.
        return 2;
    }
    return 0;
}
