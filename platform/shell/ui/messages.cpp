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

QString MethodName(std::uint64_t method) {
    switch (method) {
    case 1:
        return QStringLiteral("Shrink");
    case 2:
    case 3:
    case 4:
    case 5:
        return QStringLiteral("Reduce");
    case 6:
        return QStringLiteral("Implode");
    case 10:
        return QStringLiteral("TERSE");
    case 18:
        return QStringLiteral("IBM TERSE");
    case 19:
        return QStringLiteral("LZ77");
    case 96:
        return QStringLiteral("JPEG");
    case 97:
        return QStringLiteral("WavPack");
    case 99:
        return QStringLiteral("AES");
    default:
        return QStringLiteral("不明");
    }
}

// The reason shown for a failure that writing or reading anything may meet.
QString CommonReason(int err) {
    if (err == ENOSPC)
        return QStringLiteral("ディスクの空き領域が足りません。");
    if (err == ENAMETOOLONG)
        return QStringLiteral("名前が長すぎます。");
    return SystemError(err);
}

// The reason shown for a file or folder that could not be read.
QString FileReason(int err) {
    if (err == ENOENT)
        return QStringLiteral(
            "ファイルが見つかりません（読み込み中に削除された可能性があります）。");
    if (err == EACCES || err == EPERM)
        return QStringLiteral("読み取れません（アクセスが拒否されました）。");
    return CommonReason(err);
}

// A reason a file was left out for, as its sentence ends.
QString Skipped(const QString& reason) {
    return reason + QStringLiteral("スキップしました。");
}

} // namespace

QString Printable(const std::string& name) {
    return Utf8(zip::Printable(name));
}

QString SystemError(int error) {
    return core::SystemErrorMessage(error);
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
        return QStringLiteral("名前に制御文字が含まれています");
    case ProblemKind::NameIsAbsolute:
        return QStringLiteral("絶対パスの名前です");
    case ProblemKind::NameHasDotDot:
        return QStringLiteral("「..」を含む名前です");
    case ProblemKind::NameComponentTooLong:
        return QStringLiteral("名前が長すぎます（%1 バイト、上限 %2 バイト）")
            .arg(p.value)
            .arg(p.limit);
    case ProblemKind::NameHasDrive:
        return QStringLiteral("ドライブ名を含む名前です");
    case ProblemKind::NameIsEmpty:
        return QStringLiteral("名前がありません");
    case ProblemKind::PathTooLong:
        return QStringLiteral("パスが長すぎます（%1 バイト、上限 %2 バイト）")
            .arg(p.value)
            .arg(p.limit);
    case ProblemKind::WritesThroughLink:
        return QStringLiteral("リンク「%1」を通して書き込むことになるため展開しません").arg(detail);
    case ProblemKind::FileWhereFolderNeeded:
        return QStringLiteral("ファイル「%1」と同じ名前のフォルダーが必要になります").arg(detail);
    case ProblemKind::SameNameAsEarlier:
        return QStringLiteral("前の項目と同じ名前です");
    case ProblemKind::NameIsDeviceName:
        return QStringLiteral("「%1」は Windows の予約されたデバイス名です").arg(detail);
    case ProblemKind::NameHasReservedCharacter:
        return QStringLiteral("Windows で使えない文字「%1」を含む名前です").arg(detail);
    case ProblemKind::NameHasStream:
        return QStringLiteral("「:」（代替データストリーム）を含む名前です");
    case ProblemKind::NameEndsWithDotOrSpace:
        return QStringLiteral("「%1」はピリオドか空白で終わる名前です").arg(detail);
    case ProblemKind::NameIsShortName:
        return QStringLiteral("「%1」は短い名前（8.3 形式）の形で、別の項目を指すおそれがあります")
            .arg(detail);
    case ProblemKind::NameComponentTooLongUtf16:
        return QStringLiteral("名前が長すぎます（UTF-16 で %1 文字、上限 %2 文字）")
            .arg(p.value)
            .arg(p.limit);
    case ProblemKind::PathTooLongUtf16:
        return QStringLiteral("パスが長すぎます（UTF-16 で %1 文字、上限 %2 文字）")
            .arg(p.value)
            .arg(p.limit);
    case ProblemKind::NameDiffersOnlyInCase:
        return QStringLiteral("前の項目「%1」と大文字・小文字だけが違う名前です").arg(detail);
    case ProblemKind::DataOverlaps:
        return QStringLiteral("データがほかの項目のデータと重なっています");
    case ProblemKind::LocalHeaderMissing:
        return QStringLiteral("ローカルヘッダーが見つかりません");
    case ProblemKind::LocalHeaderCrcDiffers:
        return QStringLiteral("ローカルヘッダーと中央ディレクトリの CRC が一致しません");
    case ProblemKind::DataOutsideArchive:
        return QStringLiteral("データが書庫の範囲を越えています");
    case ProblemKind::StrongEncryption:
        return QStringLiteral("PKWARE の強力な暗号化には対応していません");
    case ProblemKind::UnsupportedMethod:
        return QStringLiteral("圧縮方式 %1（%2）には対応していません")
            .arg(p.value)
            .arg(MethodName(p.value));
    case ProblemKind::UnknownMethodInStream:
        return QStringLiteral("圧縮方式 %1 には対応していません").arg(p.value);
    case ProblemKind::FolderBlockedAbove:
        return QStringLiteral("フォルダー「%1」を作れないため展開しません").arg(detail);
    case ProblemKind::FolderBlockedByFile:
        return QStringLiteral(
            "展開先に同じ名前のファイルかリンクがあるため、フォルダーを作れません");
    case ProblemKind::LinkTargetEmpty:
        return QStringLiteral("リンク先がありません");
    case ProblemKind::LinkTargetHasControl:
        return QStringLiteral("リンク先に制御文字が含まれています");
    case ProblemKind::LinkTargetOutside:
        return QStringLiteral("リンク先が展開先フォルダーの外を指しています（%1）").arg(detail);
    case ProblemKind::LinkTargetThroughLink:
        return QStringLiteral("リンク先が別のリンクを通っています（%1）").arg(detail);
    case ProblemKind::LinkTargetTooLong:
        return QStringLiteral("リンク先が長すぎます");
    case ProblemKind::SizeDiffers:
        return QStringLiteral("データが記録されたサイズと一致しません");
    case ProblemKind::CrcDiffers:
        return QStringLiteral("CRC が一致しません");
    case ProblemKind::DataLongerThanSize:
        return QStringLiteral("データが記録されたサイズを越えています");
    case ProblemKind::DataShorterThanSize:
        return QStringLiteral("データが記録されたサイズより短くなっています");
    case ProblemKind::CannotPlace:
        return QStringLiteral("置けません：%1").arg(SystemError(p.error));
    case ProblemKind::CannotMakeLink:
        return QStringLiteral("リンクを作れません：%1").arg(SystemError(p.error));
    case ProblemKind::DataPastArchiveEnd:
        return QStringLiteral("データが書庫の終わりを越えています");
    case ProblemKind::CorruptData:
        return QStringLiteral("データが壊れています（%1）").arg(detail);
    case ProblemKind::TruncatedData:
        return QStringLiteral("データが壊れています（%1: 途中で終わっています）").arg(detail);
    case ProblemKind::AuthenticationFailed:
        return QStringLiteral("認証コードが一致しません");
    case ProblemKind::NoPassword:
        return QStringLiteral("パスワードが入力されなかったため展開しません");
    case ProblemKind::WrongPassword:
        return QStringLiteral("パスワードが違います");
    case ProblemKind::StoredSizeDiffers:
        return QStringLiteral("記録されたサイズが一致しません（格納 %1 バイト、元 %2 バイト）")
            .arg(p.value)
            .arg(p.limit);
    case ProblemKind::Deflate64Failed:
        return QStringLiteral("Deflate64 のデータを展開できません（%1）").arg(detail);
    case ProblemKind::NeedsTooMuchMemory:
        if (p.limit == 0)
            return QStringLiteral("展開に必要なメモリ（%1 バイト）を確保できません").arg(p.value);
        return QStringLiteral("展開に必要なメモリが多すぎます（%1 バイト、上限 %2 バイト）")
            .arg(p.value)
            .arg(p.limit);
    // A file or folder left out of a new archive.
    case ProblemKind::SourcePathTooLong:
        return Skipped(QStringLiteral("パスが長すぎます（%1 バイト、上限 %2 バイト）。")
                           .arg(p.value)
                           .arg(p.limit));
    case ProblemKind::SourceNameNotUtf8:
        return Skipped(QStringLiteral("名前の文字コードが不正です。"));
    case ProblemKind::SourceNameHasBackslashOrControl:
        return Skipped(QStringLiteral("名前に「\\」または制御文字が含まれています。"));
    case ProblemKind::SourceUnreadable:
        return Skipped(FileReason(p.error));
    case ProblemKind::SourceChanged:
        return Skipped(QStringLiteral("読み込み中にファイルが変更されました。"));
    case ProblemKind::SourceShortRead:
        return Skipped(QStringLiteral("ファイルの大きさどおりに読み込めません。"));

    case ProblemKind::SourceLinkBroken:
        return QStringLiteral("リンク先が見つからないため、スキップしました。");
    case ProblemKind::SourceLinkLoop:
        return QStringLiteral("自分を含むフォルダーへのリンクのため、スキップしました。");
    case ProblemKind::SourceSpecialFile:
        return QStringLiteral(
            "特殊なファイル（パイプ、ソケット、デバイス）のため、スキップしました。");
    case ProblemKind::NotAnArchive:
        return QStringLiteral("「%1」は ZIP 書庫として読めません。").arg(subject);
    case ProblemKind::TooManyImpliedFolders:
        return QStringLiteral("「%1」は名前だけで示されたフォルダーが多すぎるため展開できません"
                              "（上限 %2 個）。")
            .arg(subject)
            .arg(p.limit);
    case ProblemKind::NotEnoughSpace:
        return QStringLiteral("展開先の空き容量が足りません。「%1」の展開には %2 バイト必要ですが、"
                              "空きは %3 バイトです。")
            .arg(subject)
            .arg(p.value)
            .arg(p.limit);
    case ProblemKind::CannotWrite:
        return QStringLiteral("「%1」を書き込めません：%2").arg(subject, SystemError(p.error));
    case ProblemKind::CannotOpenDestination:
        return QStringLiteral("展開先のフォルダー「%1」を開けません：%2")
            .arg(subject, SystemError(p.error));
    case ProblemKind::DestinationChanged:
        return QStringLiteral(
                   "展開先のフォルダー「%1」が展開の始まる前に別のものに置き換えられたため、"
                   "展開を中止しました。")
            .arg(subject);
    case ProblemKind::CannotMakeFolder:
        return QStringLiteral("フォルダー「%1」を作れません：%2")
            .arg(subject, SystemError(p.error));
    case ProblemKind::CannotOpenFolder:
        return QStringLiteral("フォルダー「%1」を開けません：%2")
            .arg(subject, SystemError(p.error));
    case ProblemKind::CannotReadArchive:
        return QStringLiteral("書庫を読めません：%1").arg(SystemError(p.error));
    case ProblemKind::SourceFailed:
        return PathAndReason(subject, FileReason(p.error));
    case ProblemKind::CannotCompress:
        return PathAndReason(
            subject, QStringLiteral("圧縮できませんでした（内部エラー %1）。").arg(p.value));
    case ProblemKind::ArchiveFailed:
        return PathAndReason(subject, CommonReason(p.error));
    case ProblemKind::ArchiveNotReadable:
        return PathAndReason(subject, QStringLiteral("ZIP 書庫として読めません。"));
    }
    return QString::fromLatin1(zip::KindName(p.kind));
}

} // namespace

QString Describe(const Problem& p) {
    switch (zip::GroupOf(p.kind)) {
    case zip::ProblemGroup::EntryRefused:
        return QStringLiteral("%1：%2").arg(Printable(p.subject), Reason(p));
    case zip::ProblemGroup::SourceSkipped:
        return QStringLiteral("%1: %2").arg(Utf8(p.subject), Reason(p));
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

QString Count(std::uint64_t n) {
    // Grouped by thousands whatever the system's language: the texts are Japanese.
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

QString ItemsProgress(std::uint64_t done, std::uint64_t total) {
    return QStringLiteral("%1 / %2 個のファイル").arg(Count(done), Count(total));
}

QString OutOfMemory() {
    return QStringLiteral("メモリが足りません。");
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
