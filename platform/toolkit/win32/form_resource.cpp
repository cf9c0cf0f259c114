// The window descriptions on Win32: RCDATA resources of the program (resources/Project1.rc).
#include "platform/toolkit/form_description.h"

#include "platform/toolkit/win32/message_loop.h"

namespace toolkit {

// Finds the named resource in the program's own module and parses a copy of its bytes, throwing
// std::runtime_error when it cannot be had.
ObjectDescription LoadFormDescription(const char* resourceName) {
    const core::String name = core::String::fromUtf8(resourceName);
    const HRSRC resource =
        ::FindResourceW(win32::Module(), win32::Wide(name), MAKEINTRESOURCEW(10)); // RT_RCDATA;
    const HGLOBAL loaded = resource ? ::LoadResource(win32::Module(), resource) : nullptr;
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    // A failed find, load or lock each ends as null here, so one check covers all three.
    if (!bytes)
        throw std::runtime_error(std::string("the program holds no window description ") +
                                 resourceName);
    // Resource data carries no terminator of its own, so the string needs this explicit length.
    const DWORD size = ::SizeofResource(win32::Module(), resource);
    return ParseFormDescription(std::string(static_cast<const char*>(bytes), size));
}

} // namespace toolkit
