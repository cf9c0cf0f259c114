#pragma once
// Files for the engine's suites with the standard library alone, so that the same suites build
// for Windows: a temporary folder removed with all it holds, whole-file reads and writes, and
// paths to and from UTF-8 (the suites spell names in UTF-8; a Windows path is UTF-16, and a
// std::string there would be read in the ANSI code page).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace enginetest {

inline std::filesystem::path FromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// With '/' between the parts on every system.
inline std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out.flush());
}

// A new folder under the system's temporary folder, removed with what it holds when it goes,
// also what an extraction left read-only.
class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        std::mt19937_64 random(
            (std::uint64_t(seed()) << 32) ^
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error)
            throw std::runtime_error("no temporary folder: " + error.message());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                base / ("project1-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder under " + base.string());
    }
    ~TempFolder() {
        namespace fs = std::filesystem;
        std::error_code error;
        for (fs::recursive_directory_iterator it(path_, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            if (!it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // A path inside, given in UTF-8 ("a/b" as well).
    std::filesystem::path operator/(std::string_view relative) const {
        return path_ / FromUtf8(relative);
    }

private:
    std::filesystem::path path_;
};

} // namespace enginetest
