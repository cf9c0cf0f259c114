#pragma once
// Another tool run in a folder of the suite's choosing, its output kept: the working folder is
// set by the POSIX shell, so that what runs is exactly program and args (run_command.h does the
// rest, and says why a Windows build runs none).

#include "engine/run_command.h"

#include <filesystem>
#include <string>
#include <vector>

namespace support {

inline enginetest::CommandResult RunTool(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::filesystem::path& workDir = {}) {
    std::vector<std::string> argv;
    if (!workDir.empty())
        argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", workDir.string()};
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return enginetest::RunCommandCapturing(argv);
}

} // namespace support
