#include "platform/shell/archive_reader.h"

namespace shell {

std::shared_ptr<const ArchiveIndex> OpenArchiveIndex(const std::filesystem::path&) {
    return nullptr;
}

void ExtractArchive(const std::filesystem::path&, const std::vector<std::string>&,
                    const std::filesystem::path&, JobContext&) {
    throw core::Exception(QStringLiteral("展開はまだできません。"));
}

} // namespace shell
