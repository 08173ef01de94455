// Compiled into every test binary that links testsupport_kestrin: the whole run uses scratch
// stores, so that a test that lists interfaces (which reads the dynamic store) never touches
// the host's /var/run or /var/db.

#include <gtest/gtest.h>

#include <memory>

#include "ScratchStores.h"

namespace {

class ScratchStoresForRun : public ::testing::Environment {
public:
    void SetUp() override { stores = std::make_unique<testsupport::ScratchStores>(); }
    void TearDown() override { stores.reset(); }

private:
    std::unique_ptr<testsupport::ScratchStores> stores;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ScratchStoresForRun);

}  // namespace
