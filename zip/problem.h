#pragma once
// The engine's one error model. A problem is a kind with its arguments; the shell turns it into
// words for the user. A problem that ends a job travels as JobFailure; one entry or file refused
// while the rest goes on travels as EntryFailure inside the engine and reaches the job's context
// as a reported problem. Cancelling travels as Cancelled.

#include <cstdint>
#include <exception>
#include <string>

namespace zip {

// Every kind, once: the enum and KindName are made from this list.
#define ZIP_PROBLEM_KINDS(X)                                                                       \
    /* An archive's entry refused by an extraction: subject is the entry's name. */                \
    X(NameHasControlCharacter)                                                                     \
    X(NameIsAbsolute)                                                                              \
    X(NameHasDotDot)                                                                               \
    X(NameComponentTooLong) /* value: bytes, limit */                                              \
    X(NameHasDrive)                                                                                \
    X(NameIsEmpty)                                                                                 \
    X(PathTooLong)           /* value: bytes of the full path, limit */                            \
    X(WritesThroughLink)     /* detail: the link's path */                                         \
    X(FileWhereFolderNeeded) /* detail: the file's path */                                         \
    X(SameNameAsEarlier)     /* an earlier entry has the name */                                   \
    /* Refused under Windows rules only. */                                                        \
    X(NameIsDeviceName)          /* detail: the component */                                       \
    X(NameHasReservedCharacter)  /* detail: the character */                                       \
    X(NameHasStream)             /* a colon: an alternate data stream */                           \
    X(NameEndsWithDotOrSpace)    /* detail: the component */                                       \
    X(NameIsShortName)           /* detail: the component */                                       \
    X(NameComponentTooLongUtf16) /* value: UTF-16 units, limit */                                  \
    X(PathTooLongUtf16)          /* value: UTF-16 units of the full path, limit */                 \
    X(NameDiffersOnlyInCase)     /* detail: the earlier item's path */                             \
    X(DataOverlaps)              /* shares its data with another entry */                          \
    X(LocalHeaderMissing)                                                                          \
    X(LocalHeaderCrcDiffers)                                                                       \
    X(DataOutsideArchive)    /* its data lies past the archive's directory */                      \
    X(StrongEncryption)      /* PKWARE strong encryption */                                        \
    X(UnsupportedMethod)     /* value: the method */                                               \
    X(UnknownMethodInStream) /* value: the method, as the decoding library reported it */          \
    X(FolderBlockedAbove)    /* detail: the folder above that could not be made */                 \
    X(FolderBlockedByFile)   /* a file or link stands in the destination where it goes */          \
    X(LinkTargetEmpty)                                                                             \
    X(LinkTargetHasControl)                                                                        \
    X(LinkTargetOutside)     /* detail: the target */                                              \
    X(LinkTargetThroughLink) /* detail: the target */                                              \
    X(LinkTargetTooLong)                                                                           \
    X(SizeDiffers) /* a link's data is not its recorded size */                                    \
    X(CrcDiffers)                                                                                  \
    X(DataLongerThanSize)                                                                          \
    X(DataShorterThanSize)                                                                         \
    X(CannotPlace)    /* error */                                                                  \
    X(CannotMakeLink) /* error */                                                                  \
    X(DataPastArchiveEnd)                                                                          \
    X(CorruptData)          /* detail: what the decoder said */                                    \
    X(TruncatedData)        /* detail: the method's name */                                        \
    X(AuthenticationFailed) /* WinZip AES's code */                                                \
    X(NoPassword)           /* the user gave none */                                               \
    X(WrongPassword)                                                                               \
    X(StoredSizeDiffers) /* value: stored bytes, limit: the original size */                       \
    X(Deflate64Failed)   /* detail: what the decoder said */                                       \
    /* What ends an extraction. */                                                                 \
    X(NotAnArchive)          /* subject: the archive's file name */                                \
    X(TooManyImpliedFolders) /* subject: the archive's file name, limit */                         \
    X(NotEnoughSpace)        /* subject: the archive's file name, value: needed, limit: free */    \
    X(CannotWrite)           /* subject: the path written, error */                                \
    X(CannotOpenDestination) /* subject: the destination, error */                                 \
    X(DestinationChanged)    /* subject: the destination, replaced since the job took it */        \
    X(CannotMakeFolder)      /* subject: the folder, error */                                      \
    X(CannotOpenFolder)      /* subject: the folder, error */                                      \
    X(CannotReadArchive)     /* error */                                                           \
    /* A file or folder left out of a new archive: subject is its path. */                         \
    X(SourcePathTooLong) /* value: bytes, limit */                                                 \
    X(SourceNameNotUtf8)                                                                           \
    X(SourceNameHasBackslashOrControl)                                                             \
    X(SourceUnreadable) /* error */                                                                \
    X(SourceChanged)    /* changed while it was read */                                            \
    X(SourceShortRead)  /* shorter than its size, though unchanged */                              \
    X(SourceLinkBroken)                                                                            \
    X(SourceLinkLoop)    /* a link to a folder that holds it */                                    \
    X(SourceSpecialFile) /* pipe, socket or device */                                              \
    /* What ends a compression: subject is the path. */                                            \
    X(SourceFailed)       /* a file's failure, error */                                            \
    X(ArchiveFailed)      /* writing the new archive or reading the earlier one, error */          \
    X(ArchiveNotReadable) /* the earlier archive is no ZIP archive */

enum class ProblemKind : std::uint16_t {
#define ZIP_PROBLEM_KIND(name) name,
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
    explicit EntryFailure(Problem problem, bool wrongPassword = false)
        : problem_(std::move(problem)), wrongPassword_(wrongPassword) {}
    explicit EntryFailure(ProblemKind kind) : problem_(kind) {}
    const Problem& problem() const noexcept { return problem_; }
    bool WrongPassword() const noexcept { return wrongPassword_; }
    const char* what() const noexcept override;

private:
    Problem problem_;
    bool wrongPassword_ = false;
};

// Raised once cancelling was asked for; the job ends quietly.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override;
};

// The kind's name, for logs and test failures ("CrcDiffers").
const char* KindName(ProblemKind kind);

} // namespace zip
