#pragma once
// The shared engine-test helpers (tests/support/engine/) as the stream and password suites use
// them: bytes read and written whole, a script run in a folder, tools named in one string.

#include "engine/files.h"
#include "engine/run_command.h"

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;
using TempFolder = enginetest::TempFolder;

inline Bytes ReadFile(const std::filesystem::path& path) {
    const std::string text = enginetest::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    if (!enginetest::WriteFile(path, std::string(bytes.begin(), bytes.end())))
        throw std::runtime_error("cannot write " + enginetest::Utf8(path));
}

// Runs script with sh in folder, its output thrown away; its exit code.
inline int Shell(const std::filesystem::path& folder, const std::string& script) {
    return enginetest::RunShell("cd '" + enginetest::Utf8(folder) + "' && { " + script +
                                "\n} >/dev/null 2>&1");
}

// Whether every tool of a space-separated list can run here.
inline bool HaveTools(const std::string& names) {
    std::istringstream list(names);
    for (std::string name; list >> name;)
        if (!enginetest::HasTool(name))
            return false;
    return true;
}

} // namespace support
