#include "platform/shell/ui/messages.h"

#include "platform/core/exceptions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

namespace shell::messages {

namespace {

using zip::Problem;
using zip::ProblemKind;

String Utf8(const std::string& s) {
    return String::fromStdString(s);
}

// A size as the file managers show it with the exact count beside: 「19.1 MB（20,000,007
// バイト）」.
String Bytes(std::uint64_t n) {
    if (n < 1024)
        return Size(n);
    return String("%1（%2 バイト）").arg(Size(n), Count(n));
}

// A number with a fixed count of decimals and a point for a separator, whatever the locale.
String Fixed(double value, int decimals) {
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return String::fromStdString(std::string(text, end.ptr));
}

} // namespace

String Count(std::uint64_t n) {
    // Grouped by thousands whatever the system's language: the texts are Japanese.
    const String digits = String::number(n);
    const auto size = digits.size();
    auto head = size % 3 == 0 ? 3 : size % 3;
    String grouped = digits.left(head);
    for (; head < size; head += 3)
        grouped += String(",") + digits.mid(head, 3);
    return grouped;
}

String Size(std::uint64_t n) {
    if (n < 1024)
        return String("%1 バイト").arg(Count(n));
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(n) / 1024;
    std::size_t unit = 0;
    // Three significant digits; a value that rounds up to 1,024 is shown in the next unit.
    while (value >= 1023.5 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    return String("%1 %2").arg(Fixed(value, decimals), String(kUnits[unit]));
}

String Printable(const std::string& name) {
    return Utf8(zip::Printable(name));
}

String SystemError(int error) {
    switch (error) {
    case ENOENT:
        return String(
            "ファイルまたはフォルダーが見つかりません（移動または削除された可能性があります）。");
    case EACCES:
    case EPERM:
        return String("アクセスが拒否されました。");
    case ENOSPC:
        return String("ディスクの空き領域が不足しています。");
#ifdef EDQUOT
    case EDQUOT:
        return String("ディスクの使用量が上限に達しています。");
#endif
    case EROFS:
        return String("ディスクは書き込み禁止になっています。");
    case ENAMETOOLONG:
        return String("ファイル名またはパスが長すぎます。");
    case EEXIST:
        return String("同じ名前のファイルまたはフォルダーが既にあります。");
    case ENOTEMPTY:
        return String("フォルダーが空ではありません。");
    case ENOTDIR:
        return String("パスの途中にフォルダーではなくファイルがあります。");
    case EISDIR:
        return String("同じ名前のフォルダーがあります。");
    case EIO:
        return String("ディスクの読み書き中にエラーが発生しました。");
    case EMFILE:
    case ENFILE:
        return String("開いているファイルが多すぎます。");
#ifdef ELOOP
    case ELOOP:
        return String("リンクが多すぎるか、リンクが循環しています。");
#endif
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return String("ファイルまたはフォルダーがほかのプログラムで使用中です。");
    case EFBIG:
        return String("ファイルが大きすぎて、このディスクには保存できません。");
    case EXDEV:
        return String("別のディスクへは移動できません。");
    case ENOMEM:
        return String("メモリが不足しています。");
    default:
        break;
    }
    // The rare rest in the system's words, as one sentence.
    String text = core::SystemErrorMessage(error);
    if (!text.endsWith(String("。")))
        text += String("。");
    return text;
}

String PathAndReason(const String& path, const String& reason) {
    return String("%1\n%2").arg(path, reason);
}

namespace {

// The words for each kind, one switch over all of them without a default, so that a kind
// without words does not build. An entry's reason is a phrase (Describe puts the name before it),
// a skipped file's the sentence after its path, what ended a job its whole sentence.
String Reason(const Problem& p) {
    const String detail = Utf8(p.detail);
    const String subject = Utf8(p.subject);
    switch (p.kind) {
    // An entry refused by an extraction.
    case ProblemKind::NameHasControlCharacter:
        return String("名前に制御文字が含まれています。");
    case ProblemKind::NameIsAbsolute:
        return String("名前が絶対パスです。");
    case ProblemKind::NameHasDotDot:
        return String("名前に「..」が含まれています。");
    case ProblemKind::NameComponentTooLong:
        return String("名前が長すぎます（%1 バイト、上限 %2 バイト）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::NameHasDrive:
        return String("名前にドライブ名が含まれています。");
    case ProblemKind::NameIsEmpty:
        return String("名前がありません。");
    case ProblemKind::PathTooLong:
        return String("パスが長すぎます（%1 バイト、上限 %2 バイト）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::WritesThroughLink:
        return String("リンク「%1」を通して書き込むことになります。").arg(detail);
    case ProblemKind::FileWhereFolderNeeded:
        return String("ファイル「%1」と同じ名前のフォルダーが必要になります。").arg(detail);
    case ProblemKind::SameNameAsEarlier:
        return String("前の項目と同じ名前です。");
    case ProblemKind::NameIsDeviceName:
        return String("「%1」は Windows で予約されている名前です。").arg(detail);
    case ProblemKind::NameHasReservedCharacter:
        return String("名前に Windows で使えない文字「%1」が含まれています。").arg(detail);
    case ProblemKind::NameHasStream:
        return String("名前に「:」が含まれています（Windows では別のデータを指します）。");
    case ProblemKind::NameEndsWithDotOrSpace:
        return String("「%1」はピリオドか空白で終わる名前です。").arg(detail);
    case ProblemKind::NameIsShortName:
        return String("「%1」は Windows の短い名前の形で、別の項目を指すおそれがあります。")
            .arg(detail);
    case ProblemKind::NameComponentTooLongUtf16:
        return String("名前が長すぎます（%1 文字、上限 %2 文字）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::PathTooLongUtf16:
        return String("パスが長すぎます（%1 文字、上限 %2 文字）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::NameDiffersOnlyInCase:
        return String("前の項目「%1」と大文字・小文字だけが違う名前です。").arg(detail);
    case ProblemKind::DataOverlaps:
        return String("データがほかの項目のデータと重なっています（書庫が壊れているか、不正"
                      "に作られています）。");
    case ProblemKind::LocalHeaderMissing:
        return String("書庫の中にこの項目のデータが見つかりません（書庫が壊れています）。");
    case ProblemKind::LocalHeaderCrcDiffers:
        return String("書庫の中の 2 か所の記録が食い違っています（書庫が壊れています）。");
    case ProblemKind::DataOutsideArchive:
        return String(
            "データが書庫の範囲を越えています（書庫が壊れているか、途中までしかありません）。");
    case ProblemKind::StrongEncryption:
        return String("この暗号化の方式には対応していません。");
    case ProblemKind::UnsupportedMethod:
        return String("この圧縮の方式（番号 %1）には対応していません。").arg(p.value);
    case ProblemKind::UnknownMethodInStream:
        return String("この圧縮の方式（番号 %1）には対応していません。").arg(p.value);
    case ProblemKind::FolderBlockedAbove:
        return String("フォルダー「%1」を作成できません。").arg(detail);
    case ProblemKind::FolderBlockedByFile:
        return String("展開先に同じ名前のファイルかリンクがあるため、フォルダーを作成できません。");
    case ProblemKind::LinkTargetEmpty:
        return String("リンク先がありません。");
    case ProblemKind::LinkTargetHasControl:
        return String("リンク先に制御文字が含まれています。");
    case ProblemKind::LinkTargetOutside:
        return String("リンク先が展開先フォルダーの外を指しています（%1）。").arg(detail);
    case ProblemKind::LinkTargetThroughLink:
        return String("リンク先が別のリンクを通っています（%1）。").arg(detail);
    case ProblemKind::LinkTargetTooLong:
        return String("リンク先が長すぎます。");
    case ProblemKind::SizeDiffers:
        return String("データが壊れています（記録されたサイズと一致しません）。");
    case ProblemKind::CrcDiffers:
        return String("データが壊れています（CRC が一致しません）。");
    case ProblemKind::DataLongerThanSize:
        return String("データが壊れています（記録されたサイズを越えています）。");
    case ProblemKind::DataShorterThanSize:
        return String("データが壊れています（記録されたサイズより短くなっています）。");
    case ProblemKind::CannotPlace:
        return String("ファイルを置けません。%1").arg(SystemError(p.error));
    case ProblemKind::CannotMakeLink:
        return String("リンクを作成できません。%1").arg(SystemError(p.error));
    case ProblemKind::DataPastArchiveEnd:
        return String("データが書庫の終わりを越えています（書庫が途中までしかありません）。");
    case ProblemKind::CorruptData:
        return String("データが壊れています。");
    case ProblemKind::TruncatedData:
        return String("データが途中で終わっています（書庫が途中までしかありません）。");
    case ProblemKind::AuthenticationFailed:
        return String("データが壊れているか、書き換えられています（認証コードが一致しません）。");
    case ProblemKind::NoPassword:
        return String("パスワードが入力されませんでした。");
    case ProblemKind::WrongPassword:
        return String("パスワードが違います。");
    case ProblemKind::StoredSizeDiffers:
        return String("記録されたサイズが食い違っています（格納 %1、元 %2）。")
            .arg(Bytes(p.value), Bytes(p.limit));
    case ProblemKind::Deflate64Failed:
        return String("データが壊れています。");
    case ProblemKind::NeedsTooMuchMemory:
        if (p.limit == 0)
            return String("展開に必要なメモリ（%1）を確保できません。").arg(Size(p.value));
        return String("展開に必要なメモリが多すぎます（%1、上限 %2）。")
            .arg(Size(p.value), Size(p.limit));
    // A file or folder left out of a new archive.
    case ProblemKind::SourcePathTooLong:
        return String("パスが長すぎます（%1 バイト、上限 %2 バイト）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::SourceNameNotUtf8:
        return String("名前の文字コードが正しくありません。");
    case ProblemKind::SourceNameHasBackslashOrControl:
        return String("名前に「\\」か制御文字が含まれています。");
    case ProblemKind::SourceUnreadable:
        return SystemError(p.error);
    case ProblemKind::SourceChanged:
        return String("読み込み中にファイルが変更されました。");
    case ProblemKind::SourceShortRead:
        return String("ファイルをサイズどおりに読み込めません。");

    case ProblemKind::SourceLinkBroken:
        return String("リンク先が見つかりません。");
    case ProblemKind::SourceLinkLoop:
        return String("リンクがそれ自身を含むフォルダーを指しています。");
    case ProblemKind::SourceSpecialFile:
        return String("特殊なファイル（パイプ、ソケット、デバイス）です。");
    case ProblemKind::NotAnArchive:
        return String("「%1」は ZIP 書庫として読み込めません。").arg(subject);
    case ProblemKind::TooManyImpliedFolders:
        return String("「%1」は名前だけで示されたフォルダーが多すぎるため展開できません"
                      "（上限 %2 個）。")
            .arg(subject, Count(p.limit));
    case ProblemKind::NotEnoughSpace:
        return String("ディスクの空き領域が不足しています。「%1」の展開には %2が必要ですが、"
                      "空きは %3です。")
            .arg(subject, Bytes(p.value), Bytes(p.limit));
    case ProblemKind::CannotWrite:
        return String("「%1」を書き込めません。%2").arg(subject, SystemError(p.error));
    case ProblemKind::CannotOpenDestination:
        return String("展開先のフォルダー「%1」を開けません。%2")
            .arg(subject, SystemError(p.error));
    case ProblemKind::DestinationChanged:
        return String("展開先のフォルダー「%1」が展開の始まる前に別のものに置き換えられたため、"
                      "展開を中止しました。")
            .arg(subject);
    case ProblemKind::CannotMakeFolder:
        return String("フォルダー「%1」を作成できません。%2").arg(subject, SystemError(p.error));
    case ProblemKind::CannotOpenFolder:
        return String("フォルダー「%1」を開けません。%2").arg(subject, SystemError(p.error));
    case ProblemKind::CannotReadArchive:
        return String("書庫を読み込めません。%1").arg(SystemError(p.error));
    case ProblemKind::SourceFailed:
        return PathAndReason(subject, SystemError(p.error));
    case ProblemKind::CannotCompress:
        return PathAndReason(subject,
                             String("圧縮できませんでした（内部エラー %1）。").arg(p.value));
    case ProblemKind::ArchiveFailed:
        return PathAndReason(subject, SystemError(p.error));
    case ProblemKind::ArchiveNotReadable:
        return PathAndReason(subject, String("ZIP 書庫として読み込めません。"));
    }
    return String(zip::KindName(p.kind));
}

} // namespace

String Describe(const Problem& p) {
    switch (zip::GroupOf(p.kind)) {
    case zip::ProblemGroup::EntryRefused:
        return String("%1：%2").arg(Printable(p.subject), Reason(p));
    case zip::ProblemGroup::SourceSkipped:
        return String("%1：%2").arg(Utf8(p.subject), Reason(p));
    case zip::ProblemGroup::JobEnded:
        break;
    }
    return Reason(p);
}

String JobFailed(bool compress, const String& targetName, const String& reason) {
    return (compress ? String("「%1」に圧縮できませんでした。\n\n%2")
                     : String("「%1」に展開できませんでした。\n\n%2"))
        .arg(targetName, reason);
}

String ItemsLeftOut(bool compress, const String& targetName, std::size_t count,
                    const String& lines) {
    return (compress ? String("「%1」に次の項目（%2 件）は入れませんでした。\n\n%3")
                     : String("「%1」に次の項目（%2 件）は展開しませんでした。\n\n%3"))
        .arg(targetName, Count(count), lines);
}

String MoreItems(std::size_t count) {
    return String("ほか %1 件").arg(Count(count));
}

String ProblemSubject(const Problem& p) {
    return zip::GroupOf(p.kind) == zip::ProblemGroup::EntryRefused ? Printable(p.subject)
                                                                   : Utf8(p.subject);
}

String ProblemReason(const Problem& p) {
    return Reason(p);
}

String ReasonGroup(const String& reason, std::size_t count) {
    String phrase = reason;
    if (phrase.endsWith(String("。")))
        phrase = phrase.chopped(1);
    return String("%1（%2 件）：").arg(phrase, Count(count));
}

String GroupMember(const String& name) {
    return String("　%1").arg(name);
}

String MoreInGroup(std::size_t count) {
    return GroupMember(MoreItems(count));
}

String WholeListInDetails() {
    return String("すべての項目は詳細の一覧で確認・コピーできます。");
}

String FilesRemain(std::size_t count) {
    if (count == 0)
        return String("展開されたファイルはありません。");
    return String("展開済みの %1 個のファイルは残っています。").arg(Count(count));
}

String JobCancelled(bool compress, const String& targetName, std::size_t filesWritten) {
    if (compress)
        return String("「%1」への圧縮をキャンセルしました。書庫は変更されていません。")
            .arg(targetName);
    return String("「%1」への展開をキャンセルしました。\n\n%2")
        .arg(targetName, FilesRemain(filesWritten));
}

String ItemsProgress(std::uint64_t done, std::uint64_t total) {
    return String("%1 / %2 個のファイル").arg(Count(done), Count(total));
}

String BytesProgress(std::uint64_t done, std::uint64_t total) {
    return String("%1 / %2").arg(Size(done), Size(total));
}

String Speed(std::uint64_t bytesPerSecond) {
    return String("%1/秒").arg(Size(bytesPerSecond));
}

String TimeLeft(double seconds) {
    if (seconds < 60)
        return String("残り約 %1 秒").arg(std::max(1, static_cast<int>(seconds + 0.5)));
    if (seconds < 3600)
        return String("残り約 %1 分").arg(static_cast<int>(seconds / 60 + 0.5));
    return String("残り約 %1 時間 %2 分")
        .arg(static_cast<int>(seconds / 3600))
        .arg(static_cast<int>(seconds / 60) % 60);
}

String CancelButton() {
    return String("キャンセル");
}

String Cancelling() {
    return String("キャンセルしています…");
}

String OkButton() {
    return String("OK");
}

String ShowDetails() {
    return String("詳細の一覧");
}

String HideDetails() {
    return String("詳細を隠す");
}

String OutOfMemory() {
    return String("メモリが不足しています。");
}

String DefaultTitle() {
    return String("圧縮フォルダー");
}

String Compressing() {
    return String("圧縮しています…");
}

String Extracting() {
    return String("展開しています…");
}

String PasswordTitle() {
    return String("パスワードの入力");
}

String PasswordProtected(const String& archiveName) {
    return String("「%1」はパスワードで保護されています。").arg(archiveName);
}

String EnterPassword() {
    return String("パスワードを入力してください。");
}

String WrongPassword() {
    return String("パスワードが違います。");
}

String ShowPassword() {
    return String("パスワードを表示する");
}

String TargetNotOpenable(const String& path) {
    return PathAndReason(path, String("見つからないか、開けません。"));
}

String BadCopyOptions() {
    return String("CopyHere のオプションが正しくありません。");
}

String NoItemsGiven() {
    return String("コピーする項目が指定されていません。");
}

String ItemsNotFound() {
    return String("コピーする項目が見つかりません。");
}

String NotCopyable() {
    return String("コピーできる項目ではありません。");
}

String TooManyItems(const String& path) {
    return PathAndReason(path, String("項目が多すぎて一覧にできません。"));
}

String FolderToFolder(const String& path) {
    return PathAndReason(path, String("フォルダーからフォルダーへのコピーはできません。"));
}

String ItemsOfSeveralArchives() {
    return String("異なる書庫の項目を一度にコピーすることはできません。");
}

String ArchiveToArchive(const String& path) {
    return PathAndReason(path, String("書庫の項目を書庫へコピーすることはできません。"));
}

String NotOnGuiThread() {
    return String("シェルに接続できません（アプリケーションの GUI スレッドではありません）。");
}

String NameSpaceNeedsPath() {
    return String("NameSpace にはパスを渡してください。");
}

} // namespace shell::messages
