// Reads arbitrary bytes as an archive file the way the program does: the directory, the index
// and its top-level items, then the extraction of everything into a fresh folder, answering a
// password question with a wrong password, then the right ones of the seed archives, then a
// refusal. The extraction may fail with an error, never crash; afterwards nothing may stand
// outside the folder, and no temporary file may be left inside it.
//
// Work files go under $PROJECT1_FUZZ_SCRATCH (else the system's temporary folder); a small tmpfs
// there keeps a decompression bomb from filling the disk.
#include "platform/core/exceptions.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/listed_passwords.h"
#include "zip/format/directory.h"
#include "zip/job_context.h"
#include "zip/read/archive_index.h"
#include "zip/read/extractor.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path& Scratch() {
    static const fs::path root = [] {
        const char* base = std::getenv("PROJECT1_FUZZ_SCRATCH");
        fs::path dir = (base && *base ? fs::path(base) : fs::temp_directory_path()) /
                       ("fuzz_archive." + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir;
    }();
    return root;
}

void CheckNoTemporaryFiles(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        Check(!(name.rfind(".~", 0) == 0 && name.size() > 5 &&
                name.compare(name.size() - 5, 5, ".part") == 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = Scratch() / "run";
    fs::remove_all(root);
    fs::create_directories(root / "out");
    const fs::path archive = root / "input.zip";
    {
        std::ofstream file(archive, std::ios::binary);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }

    const auto index = zip::OpenArchiveIndex(archive);
    if (index) {
        for (const zip::ArchiveTopLevelItem& item : index->TopLevelItems()) {
            Check(!item.name.empty());
            Check(item.name.find('/') == std::string::npos);
            Check(item.name != "." && item.name != "..");
        }
    }

    ListedPasswordsContext ctx;
    try {
        zip::ExtractArchive(archive, {}, root / "out", ctx);
    } catch (const zip::JobFailure&) {
        // A refused archive or a failed write ends the job with an error: that is allowed.
    }

    // Only the archive and the destination stand in the work folder.
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(root)) {
        const std::string name = item.path().filename().string();
        Check(name == "input.zip" || name == "out");
        ++count;
    }
    Check(count == 2);
    CheckNoTemporaryFiles(root / "out");
    fs::remove_all(root);
    return 0;
}
