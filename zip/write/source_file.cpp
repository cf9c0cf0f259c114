#include "zip/write/source_file.h"

#include "zip/io/exact_io.h"
#include "zip/io/file_descriptor.h"
#include "zip/problem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zip::writer {

namespace {

[[noreturn]] void Skip(int err) {
    throw EntryFailure(Problem(ProblemKind::SourceUnreadable).Error(err));
}

EntryFailure Changed() {
    return EntryFailure(ProblemKind::SourceChanged);
}

FileDescriptor OpenForReading(const SourceFile& e) {
    // O_NONBLOCK: should a FIFO have taken the file's place since the walk, opening never hangs.
    FileDescriptor fd(::open(e.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid())
        Skip(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.id.dev ||
        st.st_ino != e.id.ino)
        throw Changed();
    return fd;
}

// After a read: the file must still be as the walk saw it. An edit in place changes the
// modification time, anything else done to the file its change time, so every read of a file
// that passes saw the same version, whichever order its chunks were read in.
void CheckUnchanged(int fd, const SourceFile& e) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        Skip(errno);
    if (st.st_nlink == 0)
        Skip(ENOENT); // deleted while it was read
    const PlannedEntry& w = *e.walked;
    if (static_cast<std::uint64_t>(st.st_size) != w.size || st.st_mtim.tv_sec != w.mtime ||
        static_cast<std::uint32_t>(st.st_mtim.tv_nsec) != w.mtimeNsec ||
        st.st_ctim.tv_sec != w.ctime ||
        static_cast<std::uint32_t>(st.st_ctim.tv_nsec) != w.ctimeNsec)
        throw Changed();
}

} // namespace

void ReadChecked(const SourceFile& e, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    const FileDescriptor fd = OpenForReading(e);
    const ReadResult read = ReadExactlyAt(fd.Get(), offset, out, length);
    if (read.error)
        Skip(read.error);
    CheckUnchanged(fd.Get(), e);
    // Unchanged, yet shorter than its size: a file of the kernel's, such as those of /sys, whose
    // size is only a bound.
    if (!read.complete)
        throw EntryFailure(ProblemKind::SourceShortRead);
}

} // namespace zip::writer
