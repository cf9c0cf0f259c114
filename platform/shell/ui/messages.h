#pragma once
// Every text of the shell that a user sees, in one place: the engine's problems turned into the
// lines of a job's report and the reasons its boxes give, and the shell's own refusals.

#include "zip/problem.h"

#include <QString>
#include <cstdint>
#include <string>

namespace shell::messages {

// The line or sentence a problem is shown as: an entry refused by an extraction as
// "name：reason。", a file left out of an archive as "path：reason。", what ended a job as the
// reason its box gives.
QString Describe(const zip::Problem& problem);

// The box of a job that failed, and of a job that left items out (count of them, some of them
// shown as lines).
QString JobFailed(bool compress, const QString& targetName, const QString& reason);
QString ItemsLeftOut(bool compress, const QString& targetName, std::size_t count,
                     const QString& lines);
QString MoreItems(std::size_t count); // the last line of a long report
// A report's lines grouped by reason: the name and the reason of a problem apart; the line
// before the names that share one reason; a name under it; the line for those not shown; the
// note that the whole list is in the box's details.
QString ProblemSubject(const zip::Problem& problem);
QString ProblemReason(const zip::Problem& problem);
QString ReasonGroup(const QString& reason, std::size_t count);
QString GroupMember(const QString& name);
QString MoreInGroup(std::size_t count);
QString WholeListInDetails();
// What an extraction that ended early leaves: the files it wrote.
QString FilesRemain(std::size_t count);
// The box of a job the user cancelled.
QString JobCancelled(bool compress, const QString& targetName, std::size_t filesWritten);
// The progress window's line of files done and to do.
QString ItemsProgress(std::uint64_t done, std::uint64_t total);
QString OutOfMemory();
QString DefaultTitle(); // the title of the shell's own boxes
QString Compressing();
QString Extracting();
// The password question.
QString PasswordTitle();
QString PasswordProtected(const QString& archiveName);
QString EnterPassword(); // also the answer to an empty entry
QString WrongPassword();
QString ShowPassword();
QString TargetNotOpenable(const QString& path);
QString PathAndReason(const QString& path, const QString& reason); // two lines
// The reason a system error gives, as one sentence: our own words for the common ones.
QString SystemError(int error);
// Numbers as people read them: a count with its thousands marked (20,000,007), a size in the
// file managers' units (19.1 MB, 1,023 バイト).
QString Count(std::uint64_t n);
QString Size(std::uint64_t bytes);
// A name as a report shows it: control characters spelled \xNN.
QString Printable(const std::string& name);

// CopyHere, Items and NameSpace refusals.
QString BadCopyOptions();
QString NoItemsGiven();
QString ItemsNotFound();
QString NotCopyable();
QString TooManyItems(const QString& path);
QString FolderToFolder(const QString& path);
QString ItemsOfSeveralArchives();
QString ArchiveToArchive(const QString& path);
QString NotOnGuiThread();
QString NameSpaceNeedsPath();

} // namespace shell::messages
