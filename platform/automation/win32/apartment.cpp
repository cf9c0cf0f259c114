// The apartment on Win32 is COM's own: OleInitialize and CoInitializeEx on the calling thread.
#include "platform/automation/automation.h"

#include <windows.h>

#include <objbase.h>
#include <ole2.h>

namespace automation {

HResult OleInitialize() {
    return HResult(::OleInitialize(nullptr));
}

void OleUninitialize() {
    ::OleUninitialize();
}

HResult CoInitialize() {
    return HResult(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void CoUninitialize() {
    ::CoUninitialize();
}

bool IsApartmentInitialized() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    return SUCCEEDED(::CoGetApartmentType(&type, &qualifier));
}

} // namespace automation
