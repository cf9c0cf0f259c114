#include "platform/toolkit/rules.h"

#include "platform/filesystem/files.h"

namespace toolkit {

core::String ApplicationTitle(const core::String& exeName) {
    const core::String path = exeName.left(255);
    core::String name = path.mid(path.lastIndexOf(filesystem::PathDelimiter()) + 1);
    const auto dot = name.indexOf(core::String("."));
    if (dot >= 0)
        name = name.left(dot);
    // The first character keeps its case; it may be a surrogate pair.
    const bool pair = !name.isEmpty() && name.utf16()[0] >= 0xD800 && name.utf16()[0] <= 0xDBFF;
    const decltype(name.size()) first = pair ? 2 : 1;
    if (name.size() > first)
        name = name.left(first) + name.mid(first).toLower();
    return name;
}

core::String ErrorReportText(const core::Exception& error) {
    core::String text = error.Message();
    for (const core::Exception* inner = error.InnerException(); inner;
         inner = inner->InnerException()) {
        if (!inner->Message().isEmpty())
            text = inner->Message();
    }
    if (!text.isEmpty() && text.utf16()[text.size() - 1] > 0x002E)
        text += core::String(".");
    return text;
}

} // namespace toolkit
