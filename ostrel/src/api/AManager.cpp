// The factory pair of the manager interface: the only code outside the builder that names
// the implementation.
#include "api/AManager.h"

#include "management/VpnManager.h"

namespace ostrel {
namespace api {

AManager* AManager::CreateDefault() { return new management::VpnManager(); }

void AManager::ReleaseDefault(AManager* manager) { delete manager; }

}  // namespace api
}  // namespace ostrel
