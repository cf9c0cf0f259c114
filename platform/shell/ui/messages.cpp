#include "platform/shell/ui/messages.h"

#include "platform/core/exceptions.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace shell::messages {

namespace {

using zip::Problem;
using zip::ProblemKind;

QString Utf8(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// A size as the file managers show it with the exact count beside: 「19.1 MB（20,000,007
// バイト）」.
QString Bytes(std::uint64_t n) {
    if (n < 1024)
        return Size(n);
    return QStringLiteral("%1（%2 バイト）").arg(Size(n), Count(n));
}

} // namespace

QString Count(std::uint64_t n) {
    // Grouped by thousands whatever the system's language: the texts are Japanese.
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

QString Size(std::uint64_t n) {
    if (n < 1024)
        return QStringLiteral("%1 バイト").arg(Count(n));
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(n) / 1024;
    std::size_t unit = 0;
    // Three significant digits; a value that rounds up to 1,024 is shown in the next unit.
    while (value >= 1023.5 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', decimals),
                                       QLatin1String(kUnits[unit]));
}

QString Printable(const std::string& name) {
    return Utf8(zip::Printable(name));
}

QString SystemError(int error) {
    switch (error) {
    case ENOENT:
        return QStringLiteral(
            "ファイルまたはフォルダーが見つかりません（移動または削除された可能性があります）。");
    case EACCES:
    case EPERM:
        return QStringLiteral("アクセスが拒否されました。");
    case ENOSPC:
        return QStringLiteral("ディスクの空き領域が不足しています。");
#ifdef EDQUOT
    case EDQUOT:
        return QStringLiteral("ディスクの使用量が上限に達しています。");
#endif
    case EROFS:
        return QStringLiteral("ディスクは書き込み禁止になっています。");
    case ENAMETOOLONG:
        return QStringLiteral("ファイル名またはパスが長すぎます。");
    case EEXIST:
        return QStringLiteral("同じ名前のファイルまたはフォルダーが既にあります。");
    case ENOTEMPTY:
        return QStringLiteral("フォルダーが空ではありません。");
    case ENOTDIR:
        return QStringLiteral("パスの途中にフォルダーではなくファイルがあります。");
    case EISDIR:
        return QStringLiteral("同じ名前のフォルダーがあります。");
    case EIO:
        return QStringLiteral("ディスクの読み書き中にエラーが発生しました。");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("開いているファイルが多すぎます。");
#ifdef ELOOP
    case ELOOP:
        return QStringLiteral("リンクが多すぎるか、リンクが循環しています。");
#endif
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return QStringLiteral("ファイルまたはフォルダーがほかのプログラムで使用中です。");
    case EFBIG:
        return QStringLiteral("ファイルが大きすぎて、このディスクには保存できません。");
    case EXDEV:
        return QStringLiteral("別のディスクへは移動できません。");
    case ENOMEM:
        return QStringLiteral("メモリが不足しています。");
    default:
        break;
    }
    // The rare rest in the system's words, as one sentence.
    QString text = core::SystemErrorMessage(error);
    if (!text.endsWith(QChar(0x3002)))
        text += QChar(0x3002);
    return text;
}

QString PathAndReason(const QString& path, const QString& reason) {
    return QStringLiteral("%1\n%2").arg(path, reason);
}

namespace {

// The words for each kind, one switch over all of them without a default, so that a kind
// without words does not build. An entry's reason is a phrase (Describe puts the name before it),
// a skipped file's the sentence after its path, what ended a job its whole sentence.
QString Reason(const Problem& p) {
    const QString detail = Utf8(p.detail);
    const QString subject = Utf8(p.subject);
    switch (p.kind) {
    // An entry refused by an extraction.
    case ProblemKind::NameHasControlCharacter:
        return QStringLiteral("名前に制御文字が含まれています。");
    case ProblemKind::NameIsAbsolute:
        return QStringLiteral("名前が絶対パスです。");
    case ProblemKind::NameHasDotDot:
        return QStringLiteral("名前に「..」が含まれています。");
    case ProblemKind::NameComponentTooLong:
        return QStringLiteral("名前が長すぎます（%1 バイト、上限 %2 バイト）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::NameHasDrive:
        return QStringLiteral("名前にドライブ名が含まれています。");
    case ProblemKind::NameIsEmpty:
        return QStringLiteral("名前がありません。");
    case ProblemKind::PathTooLong:
        return QStringLiteral("パスが長すぎます（%1 バイト、上限 %2 バイト）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::WritesThroughLink:
        return QStringLiteral("リンク「%1」を通して書き込むことになります。").arg(detail);
    case ProblemKind::FileWhereFolderNeeded:
        return QStringLiteral("ファイル「%1」と同じ名前のフォルダーが必要になります。").arg(detail);
    case ProblemKind::SameNameAsEarlier:
        return QStringLiteral("前の項目と同じ名前です。");
    case ProblemKind::NameIsDeviceName:
        return QStringLiteral("「%1」は Windows で予約されている名前です。").arg(detail);
    case ProblemKind::NameHasReservedCharacter:
        return QStringLiteral("名前に Windows で使えない文字「%1」が含まれています。").arg(detail);
    case ProblemKind::NameHasStream:
        return QStringLiteral("名前に「:」が含まれています（Windows では別のデータを指します）。");
    case ProblemKind::NameEndsWithDotOrSpace:
        return QStringLiteral("「%1」はピリオドか空白で終わる名前です。").arg(detail);
    case ProblemKind::NameIsShortName:
        return QStringLiteral("「%1」は Windows の短い名前の形で、別の項目を指すおそれがあります。")
            .arg(detail);
    case ProblemKind::NameComponentTooLongUtf16:
        return QStringLiteral("名前が長すぎます（%1 文字、上限 %2 文字）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::PathTooLongUtf16:
        return QStringLiteral("パスが長すぎます（%1 文字、上限 %2 文字）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::NameDiffersOnlyInCase:
        return QStringLiteral("前の項目「%1」と大文字・小文字だけが違う名前です。").arg(detail);
    case ProblemKind::DataOverlaps:
        return QStringLiteral("データがほかの項目のデータと重なっています（書庫が壊れているか、不正"
                              "に作られています）。");
    case ProblemKind::LocalHeaderMissing:
        return QStringLiteral("書庫の中にこの項目のデータが見つかりません（書庫が壊れています）。");
    case ProblemKind::LocalHeaderCrcDiffers:
        return QStringLiteral("書庫の中の 2 か所の記録が食い違っています（書庫が壊れています）。");
    case ProblemKind::DataOutsideArchive:
        return QStringLiteral(
            "データが書庫の範囲を越えています（書庫が壊れているか、途中までしかありません）。");
    case ProblemKind::StrongEncryption:
        return QStringLiteral("この暗号化の方式には対応していません。");
    case ProblemKind::UnsupportedMethod:
        return QStringLiteral("この圧縮の方式（番号 %1）には対応していません。").arg(p.value);
    case ProblemKind::UnknownMethodInStream:
        return QStringLiteral("この圧縮の方式（番号 %1）には対応していません。").arg(p.value);
    case ProblemKind::FolderBlockedAbove:
        return QStringLiteral("フォルダー「%1」を作成できません。").arg(detail);
    case ProblemKind::FolderBlockedByFile:
        return QStringLiteral(
            "展開先に同じ名前のファイルかリンクがあるため、フォルダーを作成できません。");
    case ProblemKind::LinkTargetEmpty:
        return QStringLiteral("リンク先がありません。");
    case ProblemKind::LinkTargetHasControl:
        return QStringLiteral("リンク先に制御文字が含まれています。");
    case ProblemKind::LinkTargetOutside:
        return QStringLiteral("リンク先が展開先フォルダーの外を指しています（%1）。").arg(detail);
    case ProblemKind::LinkTargetThroughLink:
        return QStringLiteral("リンク先が別のリンクを通っています（%1）。").arg(detail);
    case ProblemKind::LinkTargetTooLong:
        return QStringLiteral("リンク先が長すぎます。");
    case ProblemKind::SizeDiffers:
        return QStringLiteral("データが壊れています（記録されたサイズと一致しません）。");
    case ProblemKind::CrcDiffers:
        return QStringLiteral("データが壊れています（CRC が一致しません）。");
    case ProblemKind::DataLongerThanSize:
        return QStringLiteral("データが壊れています（記録されたサイズを越えています）。");
    case ProblemKind::DataShorterThanSize:
        return QStringLiteral("データが壊れています（記録されたサイズより短くなっています）。");
    case ProblemKind::CannotPlace:
        return QStringLiteral("ファイルを置けません。%1").arg(SystemError(p.error));
    case ProblemKind::CannotMakeLink:
        return QStringLiteral("リンクを作成できません。%1").arg(SystemError(p.error));
    case ProblemKind::DataPastArchiveEnd:
        return QStringLiteral(
            "データが書庫の終わりを越えています（書庫が途中までしかありません）。");
    case ProblemKind::CorruptData:
        return QStringLiteral("データが壊れています。");
    case ProblemKind::TruncatedData:
        return QStringLiteral("データが途中で終わっています（書庫が途中までしかありません）。");
    case ProblemKind::AuthenticationFailed:
        return QStringLiteral(
            "データが壊れているか、書き換えられています（認証コードが一致しません）。");
    case ProblemKind::NoPassword:
        return QStringLiteral("パスワードが入力されませんでした。");
    case ProblemKind::WrongPassword:
        return QStringLiteral("パスワードが違います。");
    case ProblemKind::StoredSizeDiffers:
        return QStringLiteral("記録されたサイズが食い違っています（格納 %1、元 %2）。")
            .arg(Bytes(p.value), Bytes(p.limit));
    case ProblemKind::Deflate64Failed:
        return QStringLiteral("データが壊れています。");
    case ProblemKind::NeedsTooMuchMemory:
        if (p.limit == 0)
            return QStringLiteral("展開に必要なメモリ（%1）を確保できません。").arg(Size(p.value));
        return QStringLiteral("展開に必要なメモリが多すぎます（%1、上限 %2）。")
            .arg(Size(p.value), Size(p.limit));
    // A file or folder left out of a new archive.
    case ProblemKind::SourcePathTooLong:
        return QStringLiteral("パスが長すぎます（%1 バイト、上限 %2 バイト）。")
            .arg(Count(p.value), Count(p.limit));
    case ProblemKind::SourceNameNotUtf8:
        return QStringLiteral("名前の文字コードが正しくありません。");
    case ProblemKind::SourceNameHasBackslashOrControl:
        return QStringLiteral("名前に「\\」か制御文字が含まれています。");
    case ProblemKind::SourceUnreadable:
        return SystemError(p.error);
    case ProblemKind::SourceChanged:
        return QStringLiteral("読み込み中にファイルが変更されました。");
    case ProblemKind::SourceShortRead:
        return QStringLiteral("ファイルをサイズどおりに読み込めません。");

    case ProblemKind::SourceLinkBroken:
        return QStringLiteral("リンク先が見つかりません。");
    case ProblemKind::SourceLinkLoop:
        return QStringLiteral("リンクがそれ自身を含むフォルダーを指しています。");
    case ProblemKind::SourceSpecialFile:
        return QStringLiteral("特殊なファイル（パイプ、ソケット、デバイス）です。");
    case ProblemKind::NotAnArchive:
        return QStringLiteral("「%1」は ZIP 書庫として読み込めません。").arg(subject);
    case ProblemKind::TooManyImpliedFolders:
        return QStringLiteral("「%1」は名前だけで示されたフォルダーが多すぎるため展開できません"
                              "（上限 %2 個）。")
            .arg(subject, Count(p.limit));
    case ProblemKind::NotEnoughSpace:
        return QStringLiteral(
                   "ディスクの空き領域が不足しています。「%1」の展開には %2が必要ですが、"
                   "空きは %3です。")
            .arg(subject, Bytes(p.value), Bytes(p.limit));
    case ProblemKind::CannotWrite:
        return QStringLiteral("「%1」を書き込めません。%2").arg(subject, SystemError(p.error));
    case ProblemKind::CannotOpenDestination:
        return QStringLiteral("展開先のフォルダー「%1」を開けません。%2")
            .arg(subject, SystemError(p.error));
    case ProblemKind::DestinationChanged:
        return QStringLiteral(
                   "展開先のフォルダー「%1」が展開の始まる前に別のものに置き換えられたため、"
                   "展開を中止しました。")
            .arg(subject);
    case ProblemKind::CannotMakeFolder:
        return QStringLiteral("フォルダー「%1」を作成できません。%2")
            .arg(subject, SystemError(p.error));
    case ProblemKind::CannotOpenFolder:
        return QStringLiteral("フォルダー「%1」を開けません。%2")
            .arg(subject, SystemError(p.error));
    case ProblemKind::CannotReadArchive:
        return QStringLiteral("書庫を読み込めません。%1").arg(SystemError(p.error));
    case ProblemKind::SourceFailed:
        return PathAndReason(subject, SystemError(p.error));
    case ProblemKind::CannotCompress:
        return PathAndReason(
            subject, QStringLiteral("圧縮できませんでした（内部エラー %1）。").arg(p.value));
    case ProblemKind::ArchiveFailed:
        return PathAndReason(subject, SystemError(p.error));
    case ProblemKind::ArchiveNotReadable:
        return PathAndReason(subject, QStringLiteral("ZIP 書庫として読み込めません。"));
    }
    return QString::fromLatin1(zip::KindName(p.kind));
}

} // namespace

QString Describe(const Problem& p) {
    switch (zip::GroupOf(p.kind)) {
    case zip::ProblemGroup::EntryRefused:
        return QStringLiteral("%1：%2").arg(Printable(p.subject), Reason(p));
    case zip::ProblemGroup::SourceSkipped:
        return QStringLiteral("%1：%2").arg(Utf8(p.subject), Reason(p));
    case zip::ProblemGroup::JobEnded:
        break;
    }
    return Reason(p);
}

QString JobFailed(bool compress, const QString& targetName, const QString& reason) {
    return (compress ? QStringLiteral("「%1」に圧縮できませんでした。\n\n%2")
                     : QStringLiteral("「%1」に展開できませんでした。\n\n%2"))
        .arg(targetName, reason);
}

QString ItemsLeftOut(bool compress, const QString& targetName, std::size_t count,
                     const QString& lines) {
    return (compress ? QStringLiteral("「%1」に次の項目（%2 件）は入れませんでした。\n\n%3")
                     : QStringLiteral("「%1」に次の項目（%2 件）は展開しませんでした。\n\n%3"))
        .arg(targetName, Count(count), lines);
}

QString MoreItems(std::size_t count) {
    return QStringLiteral("ほか %1 件").arg(Count(count));
}

QString ProblemSubject(const Problem& p) {
    return zip::GroupOf(p.kind) == zip::ProblemGroup::EntryRefused ? Printable(p.subject)
                                                                   : Utf8(p.subject);
}

QString ProblemReason(const Problem& p) {
    return Reason(p);
}

QString ReasonGroup(const QString& reason, std::size_t count) {
    QString phrase = reason;
    if (phrase.endsWith(QStringLiteral("。")))
        phrase.chop(1);
    return QStringLiteral("%1（%2 件）：").arg(phrase, Count(count));
}

QString GroupMember(const QString& name) {
    return QStringLiteral("　%1").arg(name);
}

QString MoreInGroup(std::size_t count) {
    return GroupMember(MoreItems(count));
}

QString WholeListInDetails() {
    return QStringLiteral("すべての項目は詳細の一覧で確認・コピーできます。");
}

QString FilesRemain(std::size_t count) {
    if (count == 0)
        return QStringLiteral("展開されたファイルはありません。");
    return QStringLiteral("展開済みの %1 個のファイルは残っています。").arg(Count(count));
}

QString JobCancelled(bool compress, const QString& targetName, std::size_t filesWritten) {
    if (compress)
        return QStringLiteral("「%1」への圧縮をキャンセルしました。書庫は変更されていません。")
            .arg(targetName);
    return QStringLiteral("「%1」への展開をキャンセルしました。\n\n%2")
        .arg(targetName, FilesRemain(filesWritten));
}

QString ItemsProgress(std::uint64_t done, std::uint64_t total) {
    return QStringLiteral("%1 / %2 個のファイル").arg(Count(done), Count(total));
}

QString OutOfMemory() {
    return QStringLiteral("メモリが不足しています。");
}

QString DefaultTitle() {
    return QStringLiteral("圧縮フォルダー");
}

QString Compressing() {
    return QStringLiteral("圧縮しています…");
}

QString Extracting() {
    return QStringLiteral("展開しています…");
}

QString PasswordTitle() {
    return QStringLiteral("パスワードの入力");
}

QString PasswordProtected(const QString& archiveName) {
    return QStringLiteral("「%1」はパスワードで保護されています。").arg(archiveName);
}

QString EnterPassword() {
    return QStringLiteral("パスワードを入力してください。");
}

QString WrongPassword() {
    return QStringLiteral("パスワードが違います。");
}

QString ShowPassword() {
    return QStringLiteral("パスワードを表示する");
}

QString TargetNotOpenable(const QString& path) {
    return PathAndReason(path, QStringLiteral("見つからないか、開けません。"));
}

QString BadCopyOptions() {
    return QStringLiteral("CopyHere のオプションが正しくありません。");
}

QString NoItemsGiven() {
    return QStringLiteral("コピーする項目が指定されていません。");
}

QString ItemsNotFound() {
    return QStringLiteral("コピーする項目が見つかりません。");
}

QString NotCopyable() {
    return QStringLiteral("コピーできる項目ではありません。");
}

QString TooManyItems(const QString& path) {
    return PathAndReason(path, QStringLiteral("項目が多すぎて一覧にできません。"));
}

QString FolderToFolder(const QString& path) {
    return PathAndReason(path, QStringLiteral("フォルダーからフォルダーへのコピーはできません。"));
}

QString ItemsOfSeveralArchives() {
    return QStringLiteral("異なる書庫の項目を一度にコピーすることはできません。");
}

QString ArchiveToArchive(const QString& path) {
    return PathAndReason(path, QStringLiteral("書庫の項目を書庫へコピーすることはできません。"));
}

QString NotOnGuiThread() {
    return QStringLiteral(
        "シェルに接続できません（アプリケーションの GUI スレッドではありません）。");
}

QString NameSpaceNeedsPath() {
    return QStringLiteral("NameSpace にはパスを渡してください。");
}

} // namespace shell::messages
