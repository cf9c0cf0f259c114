#pragma once
// A temporary folder of its own for an engine suite, removed with everything in it when the
// suite is done; std::filesystem only, so that it serves the Windows build as well.

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

class EngineTempDir {
public:
    EngineTempDir() {
        namespace fs = std::filesystem;
        std::random_device seed;
        std::mt19937_64 random(
            seed() ^ std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("project1-test-" + std::to_string(random()));
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no temporary folder could be made");
    }
    ~EngineTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    EngineTempDir(const EngineTempDir&) = delete;
    EngineTempDir& operator=(const EngineTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

} // namespace support
