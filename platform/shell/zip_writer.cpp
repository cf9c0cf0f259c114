#include "platform/shell/zip_writer.h"

namespace shell {

void WriteArchive(const std::filesystem::path&, const std::vector<SourceItem>&, JobContext&,
                  const WriterOptions&) {
    throw core::Exception(QStringLiteral("圧縮はまだできません。"));
}

} // namespace shell
