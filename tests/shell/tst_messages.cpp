// Every problem the engine reports, as the user reads it: one row a kind, with its arguments.
#include "platform/shell/ui/messages.h"

#include <QtTest>
#include <cerrno>

using zip::Problem;
using zip::ProblemKind;

Q_DECLARE_METATYPE(zip::Problem)

class TestMessages : public QObject {
    Q_OBJECT
private slots:
    void describe_data() {
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<QString>("text");
        const auto row = [](const char* name, Problem p, const QString& text) {
            QTest::newRow(name) << p << text;
        };
        using K = ProblemKind;
        auto P = [](K k) { return Problem(k); };
        // An entry an extraction refused: its name (control characters spelled out), "：", why.
        row("control",
            P(K::NameHasControlCharacter)
                .Subject("a\x01"
                         "b"),
            "a\\x01b：名前に制御文字が含まれています");
        row("absolute", P(K::NameIsAbsolute).Subject("/etc/x"), "/etc/x：絶対パスの名前です");
        row("dotdot", P(K::NameHasDotDot).Subject("../up.txt"), "../up.txt：「..」を含む名前です");
        row("component", P(K::NameComponentTooLong).Subject("n").Values(32768, 255),
            "n：名前が長すぎます（32768 バイト、上限 255 バイト）");
        row("drive", P(K::NameHasDrive).Subject("C:/x"), "C:/x：ドライブ名を含む名前です");
        row("empty", P(K::NameIsEmpty), "：名前がありません");
        row("path", P(K::PathTooLong).Subject("0/a").Values(65543, 4095),
            "0/a：パスが長すぎます（65543 バイト、上限 4095 バイト）");
        row("through link", P(K::WritesThroughLink).Subject("l/x").Detail("l"),
            "l/x：リンク「l」を通して書き込むことになるため展開しません");
        row("file as folder", P(K::FileWhereFolderNeeded).Subject("f/x").Detail("f"),
            "f/x：ファイル「f」と同じ名前のフォルダーが必要になります");
        row("same name", P(K::SameNameAsEarlier).Subject("a"), "a：前の項目と同じ名前です");
        // Refused under Windows rules.
        row("device", P(K::NameIsDeviceName).Subject("d/con.txt").Detail("con.txt"),
            "d/con.txt：「con.txt」は Windows の予約されたデバイス名です");
        row("reserved character", P(K::NameHasReservedCharacter).Subject("a?b").Detail("?"),
            "a?b：Windows で使えない文字「?」を含む名前です");
        row("stream", P(K::NameHasStream).Subject("a:b"),
            "a:b：「:」（代替データストリーム）を含む名前です");
        row("trailing dot", P(K::NameEndsWithDotOrSpace).Subject("d./x").Detail("d."),
            "d./x：「d.」はピリオドか空白で終わる名前です");
        row("short name", P(K::NameIsShortName).Subject("PROGRA~1/x").Detail("PROGRA~1"),
            "PROGRA~1/x：「PROGRA~1」は短い名前（8.3 形式）の形で、別の項目を指すおそれがあります");
        row("component utf-16", P(K::NameComponentTooLongUtf16).Subject("n").Values(256, 255),
            "n：名前が長すぎます（UTF-16 で 256 文字、上限 255 文字）");
        row("path utf-16", P(K::PathTooLongUtf16).Subject("0/a").Values(32768, 32767),
            "0/a：パスが長すぎます（UTF-16 で 32768 文字、上限 32767 文字）");
        row("case", P(K::NameDiffersOnlyInCase).Subject("a/X").Detail("A/x"),
            "a/X：前の項目「A/x」と大文字・小文字だけが違う名前です");
        row("overlap", P(K::DataOverlaps).Subject("b"),
            "b：データがほかの項目のデータと重なっています");
        row("no local", P(K::LocalHeaderMissing).Subject("a"),
            "a：ローカルヘッダーが見つかりません");
        row("local crc", P(K::LocalHeaderCrcDiffers).Subject("a"),
            "a：ローカルヘッダーと中央ディレクトリの CRC が一致しません");
        row("outside", P(K::DataOutsideArchive).Subject("b0"),
            "b0：データが書庫の範囲を越えています");
        row("strong", P(K::StrongEncryption).Subject("s"),
            "s：PKWARE の強力な暗号化には対応していません");
        row("implode", P(K::UnsupportedMethod).Subject("i").Values(6),
            "i：圧縮方式 6（Implode）には対応していません");
        row("unknown method", P(K::UnsupportedMethod).Subject("u").Values(77),
            "u：圧縮方式 77（不明）には対応していません");
        row("method in stream", P(K::UnknownMethodInStream).Subject("u").Values(12),
            "u：圧縮方式 12 には対応していません");
        row("blocked above", P(K::FolderBlockedAbove).Subject("d/x").Detail("d"),
            "d/x：フォルダー「d」を作れないため展開しません");
        row("blocked", P(K::FolderBlockedByFile).Subject("d"),
            "d：展開先に同じ名前のファイルかリンクがあるため、フォルダーを作れません");
        row("link empty", P(K::LinkTargetEmpty).Subject("l"), "l：リンク先がありません");
        row("link control", P(K::LinkTargetHasControl).Subject("l"),
            "l：リンク先に制御文字が含まれています");
        row("link outside", P(K::LinkTargetOutside).Subject("l").Detail("../../x"),
            "l：リンク先が展開先フォルダーの外を指しています（../../x）");
        row("link via link", P(K::LinkTargetThroughLink).Subject("l").Detail("m/../x"),
            "l：リンク先が別のリンクを通っています（m/../x）");
        row("link long", P(K::LinkTargetTooLong).Subject("l"), "l：リンク先が長すぎます");
        row("size", P(K::SizeDiffers).Subject("l"), "l：データが記録されたサイズと一致しません");
        row("crc", P(K::CrcDiffers).Subject("a"), "a：CRC が一致しません");
        row("longer", P(K::DataLongerThanSize).Subject("a"),
            "a：データが記録されたサイズを越えています");
        row("shorter", P(K::DataShorterThanSize).Subject("a"),
            "a：データが記録されたサイズより短くなっています");
        row("place", P(K::CannotPlace).Subject("a").Error(EACCES),
            "a：置けません：" + shell::messages::SystemError(EACCES));
        row("make link", P(K::CannotMakeLink).Subject("a").Error(EPERM),
            "a：リンクを作れません：" + shell::messages::SystemError(EPERM));
        row("past end", P(K::DataPastArchiveEnd).Subject("a"),
            "a：データが書庫の終わりを越えています");
        row("corrupt", P(K::CorruptData).Subject("a").Detail("deflate"),
            "a：データが壊れています（deflate）");
        row("truncated", P(K::TruncatedData).Subject("a").Detail("Deflate64"),
            "a：データが壊れています（Deflate64: 途中で終わっています）");
        row("mac", P(K::AuthenticationFailed).Subject("a"), "a：認証コードが一致しません");
        row("no password", P(K::NoPassword).Subject("a"),
            "a：パスワードが入力されなかったため展開しません");
        row("wrong password", P(K::WrongPassword).Subject("a"), "a：パスワードが違います");
        row("stored size", P(K::StoredSizeDiffers).Subject("a").Values(3, 5),
            "a：記録されたサイズが一致しません（格納 3 バイト、元 5 バイト）");
        row("deflate64", P(K::Deflate64Failed).Subject("a").Detail("bad code"),
            "a：Deflate64 のデータを展開できません（bad code）");
        // What ends an extraction.
        row("not an archive", P(K::NotAnArchive).Subject("x.zip"),
            "「x.zip」は ZIP 書庫として読めません。");
        row("implied folders", P(K::TooManyImpliedFolders).Subject("x.zip").Values(0, 2000000),
            "「x.zip」は名前だけで示されたフォルダーが多すぎるため展開できません（上限 2000000 "
            "個）。");
        row("space", P(K::NotEnoughSpace).Subject("w.zip").Values(18446744073709551615ull, 1024),
            "展開先の空き容量が足りません。「w.zip」の展開には 18446744073709551615 "
            "バイト必要ですが、"
            "空きは 1024 バイトです。");
        const QString noSpace = shell::messages::SystemError(ENOSPC);
        row("write", P(K::CannotWrite).Subject("a/b").Error(ENOSPC),
            "「a/b」を書き込めません：" + noSpace);
        row("destination", P(K::CannotOpenDestination).Subject("/d").Error(ENOSPC),
            "展開先のフォルダー「/d」を開けません：" + noSpace);
        row("destination changed", P(K::DestinationChanged).Subject("/d"),
            "展開先のフォルダー「/"
            "d」が展開の始まる前に別のものに置き換えられたため、展開を中止しました。");
        row("make folder", P(K::CannotMakeFolder).Subject("d").Error(ENOSPC),
            "フォルダー「d」を作れません：" + noSpace);
        row("open folder", P(K::CannotOpenFolder).Subject("d").Error(ENOSPC),
            "フォルダー「d」を開けません：" + noSpace);
        row("read archive", P(K::CannotReadArchive).Error(ENOSPC), "書庫を読めません：" + noSpace);
        // A file left out of a new archive: its path as given, ": ", why, "スキップしました。".
        row("source path", P(K::SourcePathTooLong).Subject("/s/x").Values(4096, 4095),
            "/s/x: パスが長すぎます（4096 バイト、上限 4095 バイト）。スキップしました。");
        row("not utf-8", P(K::SourceNameNotUtf8).Subject("/s/x"),
            "/s/x: 名前の文字コードが不正です。スキップしました。");
        row("backslash", P(K::SourceNameHasBackslashOrControl).Subject("/s/a\\b"),
            "/s/a\\b: 名前に「\\」または制御文字が含まれています。スキップしました。");
        row("deleted", P(K::SourceUnreadable).Subject("/s/x").Error(ENOENT),
            "/s/x: "
            "ファイルが見つかりません（読み込み中に削除された可能性があります）。スキップしました"
            "。");
        row("denied", P(K::SourceUnreadable).Subject("/s/x").Error(EACCES),
            "/s/x: 読み取れません（アクセスが拒否されました）。スキップしました。");
        row("not permitted", P(K::SourceUnreadable).Subject("/s/x").Error(EPERM),
            "/s/x: 読み取れません（アクセスが拒否されました）。スキップしました。");
        row("full", P(K::SourceUnreadable).Subject("/s/x").Error(ENOSPC),
            "/s/x: ディスクの空き領域が足りません。スキップしました。");
        row("name too long", P(K::SourceUnreadable).Subject("/s/x").Error(ENAMETOOLONG),
            "/s/x: 名前が長すぎます。スキップしました。");
        row("io", P(K::SourceUnreadable).Subject("/s/x").Error(EIO),
            "/s/x: " + shell::messages::SystemError(EIO) + "スキップしました。");
        row("changed", P(K::SourceChanged).Subject("/s/x"),
            "/s/x: 読み込み中にファイルが変更されました。スキップしました。");
        row("short", P(K::SourceShortRead).Subject("/sys/x"),
            "/sys/x: ファイルの大きさどおりに読み込めません。スキップしました。");
        row("broken link", P(K::SourceLinkBroken).Subject("/s/l"),
            "/s/l: リンク先が見つからないため、スキップしました。");
        row("loop", P(K::SourceLinkLoop).Subject("/s/l"),
            "/s/l: 自分を含むフォルダーへのリンクのため、スキップしました。");
        row("special", P(K::SourceSpecialFile).Subject("/s/p"),
            "/s/p: 特殊なファイル（パイプ、ソケット、デバイス）のため、スキップしました。");
        // What ends a compression: the path, then the reason on a line of its own.
        row("source failed", P(K::SourceFailed).Subject("/t/a.zip").Error(ENOENT),
            "/t/a.zip\nファイルが見つかりません（読み込み中に削除された可能性があります）。");
        row("archive failed", P(K::ArchiveFailed).Subject("/t/a.zip").Error(ENOSPC),
            "/t/a.zip\nディスクの空き領域が足りません。");
        row("cannot compress", P(K::CannotCompress).Subject("/t/f").Values(2),
            "/t/f\n圧縮できませんでした（内部エラー 2）。");
        row("archive unreadable", P(K::ArchiveNotReadable).Subject("/t/a.zip"),
            "/t/a.zip\nZIP 書庫として読めません。");
    }
    void describe() {
        QFETCH(Problem, problem);
        QFETCH(QString, text);
        QCOMPARE(shell::messages::Describe(problem), text);
    }

    // No kind falls through to its programmer's name.
    void everyKindHasItsWords() {
#define ZIP_PROBLEM_KIND(name, group)                                                              \
    QVERIFY2(shell::messages::Describe(Problem(ProblemKind::name)) !=                              \
                 QLatin1String(zip::KindName(ProblemKind::name)),                                  \
             #name);
        ZIP_PROBLEM_KINDS(ZIP_PROBLEM_KIND)
#undef ZIP_PROBLEM_KIND
    }
};

QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
