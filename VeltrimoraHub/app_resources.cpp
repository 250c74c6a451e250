#include "VeltrimoraHub/app_resources.hpp"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initResourcesOnce() {
    Q_INIT_RESOURCE(resources);
}

namespace veltrimora {

void loadAppResources() {
    static const bool loaded = (initResourcesOnce(), true);
    (void)loaded;
}

}  // namespace veltrimora
