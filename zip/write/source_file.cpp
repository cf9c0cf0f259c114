#include "zip/write/source_file.h"

#include "zip/io/exact_io.h"
#include "zip/os/os.h"
#include "zip/problem.h"

#include <cerrno>

namespace zip::writer {

namespace {

[[noreturn]] void Skip(int err) {
    throw EntryFailure(Problem(ProblemKind::SourceUnreadable).Error(err));
}

EntryFailure Changed() {
    return EntryFailure(ProblemKind::SourceChanged);
}

os::Handle OpenForReading(const SourceFile& e) {
    // Never hangs: should a FIFO have taken the file's place since the walk, the open returns.
    os::Result<os::Handle> file =
        os::OpenForReading(os::HandleRef::Here(), e.source, os::Follow::Yes);
    if (!file)
        Skip(file.error);
    const os::Result<os::Info> info = os::InfoOf(file.value.Ref());
    if (!info || info.value.type != os::Type::File || !(info.value.id == e.id))
        throw Changed();
    return std::move(file.value);
}

// After a read: the file must still be as the walk saw it. An edit in place changes the
// modification time, anything else done to the file its change time, so every read of a file
// that passes saw the same version, whichever order its chunks were read in.
void CheckUnchanged(os::HandleRef file, const SourceFile& e) {
    const os::Result<os::Info> info = os::InfoOf(file);
    if (!info)
        Skip(info.error);
    if (info.value.links == 0)
        Skip(ENOENT); // deleted while it was read
    const PlannedEntry& w = *e.walked;
    const os::Info& now = info.value;
    if (now.size != w.size || now.modified != os::Time{w.mtime, w.mtimeNsec} ||
        now.changed != os::Time{w.ctime, w.ctimeNsec})
        throw Changed();
}

} // namespace

void ReadChecked(const SourceFile& e, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    const os::Handle file = OpenForReading(e);
    const ReadResult read = ReadExactlyAt(file.Ref(), offset, out, length);
    if (read.error)
        Skip(read.error);
    CheckUnchanged(file.Ref(), e);
    // Unchanged, yet shorter than its size: a file of the kernel's, such as those of /sys, whose
    // size is only a bound.
    if (!read.complete)
        throw EntryFailure(ProblemKind::SourceShortRead);
}

} // namespace zip::writer
