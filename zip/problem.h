#pragma once
// The engine's one error model. A problem is a kind with its arguments; the shell turns it into
// words for the user. A problem that ends a job travels as JobFailure; one entry or file refused
// while the rest goes on travels as EntryFailure inside the engine and reaches the job's context
// as a reported problem. Cancelling travels as Cancelled.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace zip {

// Every kind, once: the enum and KindName are made from this list.
#define ZIP_PROBLEM_KINDS(X)                                                                       \
    /* An archive's entry refused by an extraction: subject is the entry's name. */                \
    X(NameHasControlCharacter, EntryRefused)                                                       \
    X(NameIsAbsolute, EntryRefused)                                                                \
    X(NameHasDotDot, EntryRefused)                                                                 \
    X(NameComponentTooLong, EntryRefused) /* value: bytes, limit */                                \
    X(NameHasDrive, EntryRefused)                                                                  \
    X(NameIsEmpty, EntryRefused)                                                                   \
    X(PathTooLong, EntryRefused)           /* value: bytes of the full path, limit */              \
    X(WritesThroughLink, EntryRefused)     /* detail: the link's path */                           \
    X(FileWhereFolderNeeded, EntryRefused) /* detail: the file's path */                           \
    X(SameNameAsEarlier, EntryRefused)     /* an earlier entry has the name */                     \
    /* Refused under Windows rules only. */                                                        \
    X(NameIsDeviceName, EntryRefused)          /* detail: the component */                         \
    X(NameHasReservedCharacter, EntryRefused)  /* detail: the character */                         \
    X(NameHasStream, EntryRefused)             /* a colon: an alternate data stream */             \
    X(NameEndsWithDotOrSpace, EntryRefused)    /* detail: the component */                         \
    X(NameIsShortName, EntryRefused)           /* detail: the component */                         \
    X(NameComponentTooLongUtf16, EntryRefused) /* value: UTF-16 units, limit */                    \
    X(PathTooLongUtf16, EntryRefused)          /* value: UTF-16 units of the full path, limit */   \
    X(NameDiffersOnlyInCase, EntryRefused)     /* detail: the earlier item's path */               \
    X(DataOverlaps, EntryRefused)              /* shares its data with another entry */            \
    X(LocalHeaderMissing, EntryRefused)                                                            \
    X(LocalHeaderCrcDiffers, EntryRefused)                                                         \
    X(DataOutsideArchive, EntryRefused) /* its data lies past the archive's directory */           \
    X(StrongEncryption, EntryRefused)   /* PKWARE strong encryption */                             \
    X(UnsupportedMethod, EntryRefused)  /* value: the method */                                    \
    X(UnknownMethodInStream,                                                                       \
      EntryRefused) /* value: the method, as the decoding library reported it */                   \
    X(FolderBlockedAbove, EntryRefused) /* detail: the folder above that could not be made */      \
    X(FolderBlockedByFile,                                                                         \
      EntryRefused) /* a file or link stands in the destination where it goes */                   \
    X(LinkTargetEmpty, EntryRefused)                                                               \
    X(LinkTargetHasControl, EntryRefused)                                                          \
    X(LinkTargetOutside, EntryRefused)     /* detail: the target */                                \
    X(LinkTargetThroughLink, EntryRefused) /* detail: the target */                                \
    X(LinkTargetTooLong, EntryRefused)                                                             \
    X(SizeDiffers, EntryRefused) /* a link's data is not its recorded size */                      \
    X(CrcDiffers, EntryRefused)                                                                    \
    X(DataLongerThanSize, EntryRefused)                                                            \
    X(DataShorterThanSize, EntryRefused)                                                           \
    X(CannotPlace, EntryRefused)    /* error */                                                    \
    X(CannotMakeLink, EntryRefused) /* error */                                                    \
    X(DataPastArchiveEnd, EntryRefused)                                                            \
    X(CorruptData, EntryRefused)          /* detail: what the decoder said */                      \
    X(TruncatedData, EntryRefused)        /* detail: the method's name */                          \
    X(AuthenticationFailed, EntryRefused) /* WinZip AES's code */                                  \
    X(NoPassword, EntryRefused)           /* the user gave none */                                 \
    X(WrongPassword, EntryRefused)                                                                 \
    X(StoredSizeDiffers, EntryRefused) /* value: stored bytes, limit: the original size */         \
    X(Deflate64Failed, EntryRefused)   /* detail: what the decoder said */                         \
    X(NeedsTooMuchMemory, EntryRefused) /* value: bytes its decoding needs, limit: the most        \
                                           allowed (0: the system could not give them) */          \
    /* What ends an extraction. */                                                                 \
    X(NotAnArchive, JobEnded)          /* subject: the archive's file name */                      \
    X(TooManyImpliedFolders, JobEnded) /* subject: the archive's file name, limit */               \
    X(NotEnoughSpace, JobEnded) /* subject: the archive's file name, value: needed, limit: free */ \
    X(CannotWrite, JobEnded)    /* subject: the path written, error */                             \
    X(CannotOpenDestination, JobEnded) /* subject: the destination, error */                       \
    X(DestinationChanged, JobEnded) /* subject: the destination, replaced since the job took it */ \
    X(CannotMakeFolder, JobEnded)   /* subject: the folder, error */                               \
    X(CannotOpenFolder, JobEnded)   /* subject: the folder, error */                               \
    X(CannotReadArchive, JobEnded)  /* error */                                                    \
    /* A file or folder left out of a new archive: subject is its path. */                         \
    X(SourcePathTooLong, SourceSkipped) /* value: bytes, limit */                                  \
    X(SourceNameNotUtf8, SourceSkipped)                                                            \
    X(SourceNameHasBackslashOrControl, SourceSkipped)                                              \
    X(SourceUnreadable, SourceSkipped) /* error */                                                 \
    X(SourceChanged, SourceSkipped)    /* changed while it was read */                             \
    X(SourceShortRead, SourceSkipped)  /* shorter than its size, though unchanged */               \
    X(SourceLinkBroken, SourceSkipped)                                                             \
    X(SourceLinkLoop, SourceSkipped)    /* a link to a folder that holds it */                     \
    X(SourceSpecialFile, SourceSkipped) /* pipe, socket or device */                               \
    /* What ends a compression: subject is the path. */                                            \
    X(SourceFailed, JobEnded)   /* a file's failure, error */                                      \
    X(CannotCompress, JobEnded) /* the compressor failed on the file; value: its code */           \
    X(ArchiveFailed, JobEnded)  /* writing the new archive or reading the earlier one, error */    \
    X(ArchiveNotReadable, JobEnded) /* the earlier archive is no ZIP archive */

// What a problem does to its job: an entry an extraction refused, a file or folder left out of a
// new archive (the rest of the job goes on), or the end of the job.
enum class ProblemGroup : std::uint8_t { EntryRefused, SourceSkipped, JobEnded };

enum class ProblemKind : std::uint16_t {
#define ZIP_PROBLEM_KIND(name, group) name,
    ZIP_PROBLEM_KINDS(ZIP_PROBLEM_KIND)
#undef ZIP_PROBLEM_KIND
};

struct Problem {
    ProblemKind kind{};
    std::string subject; // the entry or path the problem is about (UTF-8)
    std::string detail;  // a second name or the decoder's words, as the kind says
    int error = 0;       // errno
    std::uint64_t value = 0;
    std::uint64_t limit = 0;

    Problem() = default;
    explicit Problem(ProblemKind k) : kind(k) {}
    Problem& Subject(std::string s) {
        subject = std::move(s);
        return *this;
    }
    Problem& Detail(std::string d) {
        detail = std::move(d);
        return *this;
    }
    Problem& Error(int e) {
        error = e;
        return *this;
    }
    Problem& Values(std::uint64_t v, std::uint64_t l = 0) {
        value = v;
        limit = l;
        return *this;
    }
};

// What ends a job: the archive stays as it was, or the extraction stops.
class JobFailure : public std::exception {
public:
    explicit JobFailure(Problem problem) : problem_(std::move(problem)) {}
    const Problem& problem() const noexcept { return problem_; }
    const char* what() const noexcept override;

private:
    Problem problem_;
};

// One entry or file that cannot be taken; the rest of the job goes on.
class EntryFailure : public std::exception {
public:
    explicit EntryFailure(Problem problem) : problem_(std::move(problem)) {}
    explicit EntryFailure(ProblemKind kind) : problem_(kind) {}
    const Problem& problem() const noexcept { return problem_; }
    // The password does not open the entry (its check value refused it).
    bool WrongPassword() const noexcept { return problem_.kind == ProblemKind::WrongPassword; }
    const char* what() const noexcept override;

private:
    Problem problem_;
};

// Raised once cancelling was asked for; the job ends quietly.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override;
};

// A name as a report or a log shows it: control characters (which could break or forge a line,
// or hide what the name is) spelled \xNN, everything else as it is.
std::string Printable(std::string_view name);

// The kind's name, for logs and test failures ("CrcDiffers").
const char* KindName(ProblemKind kind);
ProblemGroup GroupOf(ProblemKind kind);

} // namespace zip
