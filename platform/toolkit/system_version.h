#pragma once
// The system's version as the toolkit reports it (major and minor number), which chooses the
// folder picker. This system counts as a modern one.

namespace toolkit {

struct SystemVersion {
    int Major = 10;
    int Minor = 0;
};

SystemVersion CurrentSystemVersion();

} // namespace toolkit
