#pragma once
// Extracting chosen top-level items of an archive into a folder. Names are decoded (UTF-8 flag,
// Unicode Path field, UTF-8, else CP932), put in NFC and checked before anything is written;
// entries that would escape the folder, clash or lie about their data are refused with a report
// while the rest extracts.

#include "zip/job_context.h"
#include "zip/os/os.h"
#include "zip/read/archive_index.h"

#include <filesystem>

namespace zip {

// Extracts the selected top-level items into destination, which exists. Reports progress, problems
// and password questions through ctx; throws JobFailure naming the archive or the file and the
// reason for what stops the whole job (unreadable archive, too little free space, a file that
// cannot be written), Cancelled when cancelled. No incomplete file is ever left under its final
// name. Everything is made below one handle of the destination: destinationFolder when given
// (a caller that holds the folder locked: the path must still name it, else the job ends with
// DestinationChanged), else one opened here at the start.
void ExtractArchive(const std::filesystem::path& archive, const TopLevelSelection& selection,
                    const std::filesystem::path& destination, JobContext& ctx,
                    os::HandleRef destinationFolder = {});

} // namespace zip
