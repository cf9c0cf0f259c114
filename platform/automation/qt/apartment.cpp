// The Qt edition has no COM: an apartment is a count per thread, so that the application object's
// set-up and undoing, and the checks of the objects that need one, keep their order.
#include "platform/automation/automation.h"

namespace automation {

namespace {
thread_local int apartmentRefs = 0;
thread_local int oleRefs = 0;
} // namespace

HResult OleInitialize() {
    const HResult hr = CoInitialize();
    if (Succeeded(hr))
        ++oleRefs;
    return hr;
}

void OleUninitialize() {
    if (oleRefs == 0)
        return;
    --oleRefs;
    CoUninitialize();
}

HResult CoInitialize() {
    return apartmentRefs++ == 0 ? kOk : kFalse;
}

void CoUninitialize() {
    if (apartmentRefs > 0)
        --apartmentRefs;
}

bool IsApartmentInitialized() {
    return apartmentRefs > 0;
}

} // namespace automation
