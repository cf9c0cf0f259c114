#pragma once
// Every text of the shell that a user sees, in one place: the engine's problems turned into the
// lines of a job's report and the reasons its boxes give, and the shell's own refusals.

#include "zip/problem.h"

#include "platform/core/string.h"
#include <cstdint>
#include <string>

namespace shell::messages {

using core::String;

// The line or sentence a problem is shown as: an entry refused by an extraction as
// "name：reason。", a file left out of an archive as "path：reason。", what ended a job as the
// reason its box gives.
String Describe(const zip::Problem& problem);

// The box of a job that failed, and of a job that left items out (count of them, some of them
// shown as lines).
String JobFailed(bool compress, const String& targetName, const String& reason);
String ItemsLeftOut(bool compress, const String& targetName, std::size_t count,
                    const String& lines);
String MoreItems(std::size_t count); // the last line of a long report
// A report's lines grouped by reason: the name and the reason of a problem apart; the line
// before the names that share one reason; a name under it; the line for those not shown; the
// note that the whole list is in the box's details.
String ProblemSubject(const zip::Problem& problem);
String ProblemReason(const zip::Problem& problem);
String ReasonGroup(const String& reason, std::size_t count);
String GroupMember(const String& name);
String MoreInGroup(std::size_t count);
String WholeListInDetails();
// What an extraction that ended early leaves: the files it wrote.
String FilesRemain(std::size_t count);
// The box of a job the user cancelled.
String JobCancelled(bool compress, const String& targetName, std::size_t filesWritten);
// The progress window's lines: files and bytes done of the total, speed (bytes a second), time
// left; its button, and what it says once that was pressed.
String ItemsProgress(std::uint64_t done, std::uint64_t total);
String BytesProgress(std::uint64_t done, std::uint64_t total);
String Speed(std::uint64_t bytesPerSecond);
String TimeLeft(double seconds);
String CancelButton();
String Cancelling();
String OkButton();
// The control of a box's details, the whole list of what a job left out.
String ShowDetails();
String HideDetails();
String OutOfMemory();
String DefaultTitle(); // the title of the shell's own boxes
String Compressing();
String Extracting();
// The password question.
String PasswordTitle();
String PasswordProtected(const String& archiveName);
String EnterPassword(); // also the answer to an empty entry
String WrongPassword();
String ShowPassword();
String TargetNotOpenable(const String& path);
String PathAndReason(const String& path, const String& reason); // two lines
// The reason a system error gives, as one sentence: our own words for the common ones.
String SystemError(int error);
// Numbers as people read them: a count with its thousands marked (20,000,007), a size in the
// file managers' units (19.1 MB, 1,023 バイト).
String Count(std::uint64_t n);
String Size(std::uint64_t bytes);
// A name as a report shows it: control characters spelled \xNN.
String Printable(const std::string& name);

// CopyHere, Items and NameSpace refusals.
String BadCopyOptions();
String NoItemsGiven();
String ItemsNotFound();
String NotCopyable();
String TooManyItems(const String& path);
String FolderToFolder(const String& path);
String ItemsOfSeveralArchives();
String ArchiveToArchive(const String& path);
String NotOnGuiThread();
String NameSpaceNeedsPath();

} // namespace shell::messages
