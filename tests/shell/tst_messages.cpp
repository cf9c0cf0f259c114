// Every problem the engine reports, as the user reads it: one row a kind, with its arguments.
#include "platform/shell/ui/messages.h"

#include <QRegularExpression>
#include <QtTest>
#include <cerrno>
#include <utility>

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
            "a\\x01b：名前に制御文字が含まれています。");
        row("absolute", P(K::NameIsAbsolute).Subject("/etc/x"), "/etc/x：名前が絶対パスです。");
        row("dotdot", P(K::NameHasDotDot).Subject("../up.txt"),
            "../up.txt：名前に「..」が含まれています。");
        row("component", P(K::NameComponentTooLong).Subject("n").Values(32768, 255),
            "n：名前が長すぎます（32,768 バイト、上限 255 バイト）。");
        row("drive", P(K::NameHasDrive).Subject("C:/x"),
            "C:/x：名前にドライブ名が含まれています。");
        row("empty", P(K::NameIsEmpty), "：名前がありません。");
        row("path", P(K::PathTooLong).Subject("0/a").Values(65543, 4095),
            "0/a：パスが長すぎます（65,543 バイト、上限 4,095 バイト）。");
        row("through link", P(K::WritesThroughLink).Subject("l/x").Detail("l"),
            "l/x：リンク「l」を通して書き込むことになります。");
        row("file as folder", P(K::FileWhereFolderNeeded).Subject("f/x").Detail("f"),
            "f/x：ファイル「f」と同じ名前のフォルダーが必要になります。");
        row("same name", P(K::SameNameAsEarlier).Subject("a"), "a：前の項目と同じ名前です。");
        // Refused under Windows rules.
        row("device", P(K::NameIsDeviceName).Subject("d/con.txt").Detail("con.txt"),
            "d/con.txt：「con.txt」は Windows で予約されている名前です。");
        row("reserved character", P(K::NameHasReservedCharacter).Subject("a?b").Detail("?"),
            "a?b：名前に Windows で使えない文字「?」が含まれています。");
        row("stream", P(K::NameHasStream).Subject("a:b"),
            "a:b：名前に「:」が含まれています（Windows では別のデータを指します）。");
        row("trailing dot", P(K::NameEndsWithDotOrSpace).Subject("d./x").Detail("d."),
            "d./x：「d.」はピリオドか空白で終わる名前です。");
        row("short name", P(K::NameIsShortName).Subject("PROGRA~1/x").Detail("PROGRA~1"),
            "PROGRA~1/x：「PROGRA~1」は Windows "
            "の短い名前の形で、別の項目を指すおそれがあります。");
        row("component utf-16", P(K::NameComponentTooLongUtf16).Subject("n").Values(256, 255),
            "n：名前が長すぎます（256 文字、上限 255 文字）。");
        row("path utf-16", P(K::PathTooLongUtf16).Subject("0/a").Values(32768, 32767),
            "0/a：パスが長すぎます（32,768 文字、上限 32,767 文字）。");
        row("case", P(K::NameDiffersOnlyInCase).Subject("a/X").Detail("A/x"),
            "a/X：前の項目「A/x」と大文字・小文字だけが違う名前です。");
        row("overlap", P(K::DataOverlaps).Subject("b"),
            "b：データがほかの項目のデータと重なっています（書庫が壊れているか、不正に作られていま"
            "す）。");
        row("no local", P(K::LocalHeaderMissing).Subject("a"),
            "a：書庫の中にこの項目のデータが見つかりません（書庫が壊れています）。");
        row("local crc", P(K::LocalHeaderCrcDiffers).Subject("a"),
            "a：書庫の中の 2 か所の記録が食い違っています（書庫が壊れています）。");
        row("outside", P(K::DataOutsideArchive).Subject("b0"),
            "b0：データが書庫の範囲を越えています（書庫が壊れているか、途中までしかありません）。");
        row("strong", P(K::StrongEncryption).Subject("s"),
            "s：この暗号化の方式には対応していません。");
        row("implode", P(K::UnsupportedMethod).Subject("i").Values(6),
            "i：この圧縮の方式（番号 6）には対応していません。");
        row("unknown method", P(K::UnsupportedMethod).Subject("u").Values(77),
            "u：この圧縮の方式（番号 77）には対応していません。");
        row("method in stream", P(K::UnknownMethodInStream).Subject("u").Values(12),
            "u：この圧縮の方式（番号 12）には対応していません。");
        row("blocked above", P(K::FolderBlockedAbove).Subject("d/x").Detail("d"),
            "d/x：フォルダー「d」を作成できません。");
        row("blocked", P(K::FolderBlockedByFile).Subject("d"),
            "d：展開先に同じ名前のファイルかリンクがあるため、フォルダーを作成できません。");
        row("link empty", P(K::LinkTargetEmpty).Subject("l"), "l：リンク先がありません。");
        row("link control", P(K::LinkTargetHasControl).Subject("l"),
            "l：リンク先に制御文字が含まれています。");
        row("link outside", P(K::LinkTargetOutside).Subject("l").Detail("../../x"),
            "l：リンク先が展開先フォルダーの外を指しています（../../x）。");
        row("link via link", P(K::LinkTargetThroughLink).Subject("l").Detail("m/../x"),
            "l：リンク先が別のリンクを通っています（m/../x）。");
        row("link long", P(K::LinkTargetTooLong).Subject("l"), "l：リンク先が長すぎます。");
        row("size", P(K::SizeDiffers).Subject("l"),
            "l：データが壊れています（記録されたサイズと一致しません）。");
        row("crc", P(K::CrcDiffers).Subject("a"),
            "a：データが壊れています（CRC が一致しません）。");
        row("longer", P(K::DataLongerThanSize).Subject("a"),
            "a：データが壊れています（記録されたサイズを越えています）。");
        row("shorter", P(K::DataShorterThanSize).Subject("a"),
            "a：データが壊れています（記録されたサイズより短くなっています）。");
        row("place", P(K::CannotPlace).Subject("a").Error(EACCES),
            "a：ファイルを置けません。アクセスが拒否されました。");
        row("make link", P(K::CannotMakeLink).Subject("a").Error(EPERM),
            "a：リンクを作成できません。アクセスが拒否されました。");
        row("past end", P(K::DataPastArchiveEnd).Subject("a"),
            "a：データが書庫の終わりを越えています（書庫が途中までしかありません）。");
        row("corrupt", P(K::CorruptData).Subject("a").Detail("deflate"),
            "a：データが壊れています。");
        row("truncated", P(K::TruncatedData).Subject("a").Detail("Deflate64"),
            "a：データが途中で終わっています（書庫が途中までしかありません）。");
        row("mac", P(K::AuthenticationFailed).Subject("a"),
            "a：データが壊れているか、書き換えられています（認証コードが一致しません）。");
        row("no password", P(K::NoPassword).Subject("a"), "a：パスワードが入力されませんでした。");
        row("wrong password", P(K::WrongPassword).Subject("a"), "a：パスワードが違います。");
        row("stored size", P(K::StoredSizeDiffers).Subject("a").Values(3, 20480),
            "a：記録されたサイズが食い違っています（格納 3 バイト、元 20.0 KB（20,480 "
            "バイト））。");
        row("deflate64", P(K::Deflate64Failed).Subject("a").Detail("bad code"),
            "a：データが壊れています。");
        row("memory over the limit",
            P(K::NeedsTooMuchMemory).Subject("a").Values(3758096384ull, 1073741824ull),
            "a：展開に必要なメモリが多すぎます（3.50 GB、上限 1.00 GB）。");
        row("memory the system refused", P(K::NeedsTooMuchMemory).Subject("a").Values(65536),
            "a：展開に必要なメモリ（64.0 KB）を確保できません。");
        // What ends an extraction.
        row("not an archive", P(K::NotAnArchive).Subject("x.zip"),
            "「x.zip」は ZIP 書庫として読み込めません。");
        row("implied folders", P(K::TooManyImpliedFolders).Subject("x.zip").Values(0, 2000000),
            "「x.zip」は名前だけで示されたフォルダーが多すぎるため展開できません（上限 2,000,000 "
            "個）。");
        row("space", P(K::NotEnoughSpace).Subject("w.zip").Values(20000007, 1023),
            "ディスクの空き領域が不足しています。「w.zip」の展開には 19.1 MB（20,000,007 バイト）"
            "が必要ですが、空きは 1,023 バイトです。");
        const QString noSpace = "ディスクの空き領域が不足しています。";
        row("write", P(K::CannotWrite).Subject("a/b").Error(ENOSPC),
            "「a/b」を書き込めません。" + noSpace);
        row("destination", P(K::CannotOpenDestination).Subject("/d").Error(ENOSPC),
            "展開先のフォルダー「/d」を開けません。" + noSpace);
        row("destination changed", P(K::DestinationChanged).Subject("/d"),
            "展開先のフォルダー「/"
            "d」が展開の始まる前に別のものに置き換えられたため、展開を中止しました。");
        row("make folder", P(K::CannotMakeFolder).Subject("d").Error(ENOSPC),
            "フォルダー「d」を作成できません。" + noSpace);
        row("open folder", P(K::CannotOpenFolder).Subject("d").Error(ENOSPC),
            "フォルダー「d」を開けません。" + noSpace);
        row("read archive", P(K::CannotReadArchive).Error(ENOSPC),
            "書庫を読み込めません。" + noSpace);
        // A file left out of a new archive: its path as given, "：", why.
        row("source path", P(K::SourcePathTooLong).Subject("/s/x").Values(4096, 4095),
            "/s/x：パスが長すぎます（4,096 バイト、上限 4,095 バイト）。");
        row("not utf-8", P(K::SourceNameNotUtf8).Subject("/s/x"),
            "/s/x：名前の文字コードが正しくありません。");
        row("backslash", P(K::SourceNameHasBackslashOrControl).Subject("/s/a\\b"),
            "/s/a\\b：名前に「\\」か制御文字が含まれています。");
        row("deleted", P(K::SourceUnreadable).Subject("/s/x").Error(ENOENT),
            "/s/"
            "x：ファイルまたはフォルダーが見つかりません（移動または削除された可能性があります）"
            "。");
        row("denied", P(K::SourceUnreadable).Subject("/s/x").Error(EACCES),
            "/s/x：アクセスが拒否されました。");
        row("not permitted", P(K::SourceUnreadable).Subject("/s/x").Error(EPERM),
            "/s/x：アクセスが拒否されました。");
        row("full", P(K::SourceUnreadable).Subject("/s/x").Error(ENOSPC),
            "/s/x：ディスクの空き領域が不足しています。");
        row("name too long", P(K::SourceUnreadable).Subject("/s/x").Error(ENAMETOOLONG),
            "/s/x：ファイル名またはパスが長すぎます。");
        row("io", P(K::SourceUnreadable).Subject("/s/x").Error(EIO),
            "/s/x：ディスクの読み書き中にエラーが発生しました。");
        row("changed", P(K::SourceChanged).Subject("/s/x"),
            "/s/x：読み込み中にファイルが変更されました。");
        row("short", P(K::SourceShortRead).Subject("/sys/x"),
            "/sys/x：ファイルをサイズどおりに読み込めません。");
        row("broken link", P(K::SourceLinkBroken).Subject("/s/l"),
            "/s/l：リンク先が見つかりません。");
        row("loop", P(K::SourceLinkLoop).Subject("/s/l"),
            "/s/l：リンクがそれ自身を含むフォルダーを指しています。");
        row("special", P(K::SourceSpecialFile).Subject("/s/p"),
            "/s/p：特殊なファイル（パイプ、ソケット、デバイス）です。");
        // What ends a compression: the path, then the reason on a line of its own.
        row("source failed", P(K::SourceFailed).Subject("/t/a.zip").Error(ENOENT),
            "/t/"
            "a."
            "zip\nファイルまたはフォルダーが見つかりません（移動または削除された可能性があります）"
            "。");
        row("archive failed", P(K::ArchiveFailed).Subject("/t/a.zip").Error(ENOSPC),
            "/t/a.zip\nディスクの空き領域が不足しています。");
        row("cannot compress", P(K::CannotCompress).Subject("/t/f").Values(2),
            "/t/f\n圧縮できませんでした（内部エラー 2）。");
        row("archive unreadable", P(K::ArchiveNotReadable).Subject("/t/a.zip"),
            "/t/a.zip\nZIP 書庫として読み込めません。");
    }
    void describe() {
        QFETCH(Problem, problem);
        QFETCH(QString, text);
        QCOMPARE(shell::messages::Describe(problem), text);
    }

    // The system's errors in our own words, one sentence each; the rare rest in the system's.
    void systemErrors_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        const std::pair<int, const char*> rows[] = {
            {ENOENT,
             "ファイルまたはフォルダーが見つかりません（移動または削除された可能性があります）。"},
            {EACCES, "アクセスが拒否されました。"},
            {EPERM, "アクセスが拒否されました。"},
            {ENOSPC, "ディスクの空き領域が不足しています。"},
            {EROFS, "ディスクは書き込み禁止になっています。"},
            {ENAMETOOLONG, "ファイル名またはパスが長すぎます。"},
            {EEXIST, "同じ名前のファイルまたはフォルダーが既にあります。"},
            {ENOTDIR, "パスの途中にフォルダーではなくファイルがあります。"},
            {EISDIR, "同じ名前のフォルダーがあります。"},
            {EIO, "ディスクの読み書き中にエラーが発生しました。"},
            {EMFILE, "開いているファイルが多すぎます。"},
            {ELOOP, "リンクが多すぎるか、リンクが循環しています。"},
            {EBUSY, "ファイルまたはフォルダーがほかのプログラムで使用中です。"},
        };
        for (const auto& [error, text] : rows)
            QTest::newRow(qPrintable(QString::number(error))) << error << QString::fromUtf8(text);
    }
    void systemErrors() {
        QFETCH(int, error);
        QFETCH(QString, text);
        QCOMPARE(shell::messages::SystemError(error), text);
        // As it reaches a box through a problem.
        QCOMPARE(
            shell::messages::Describe(Problem(ProblemKind::CannotWrite).Subject("f").Error(error)),
            "「f」を書き込めません。" + text);
    }
    void rareSystemErrorIsOneSentence() {
        QVERIFY(shell::messages::SystemError(EPROTO).endsWith(QChar(0x3002)));
    }

    // Sizes as the file managers show them, the exact count beside.
    void sizes_data() {
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0ull << "0 バイト";
        QTest::newRow("1023") << 1023ull << "1,023 バイト";
        QTest::newRow("1024") << 1024ull << "1.00 KB（1,024 バイト）";
        QTest::newRow("99.9 KB") << 102297ull << "99.9 KB（102,297 バイト）";
        QTest::newRow("rounds into MB") << 1048575ull << "1.00 MB（1,048,575 バイト）";
        QTest::newRow("19.1 MB") << 20000007ull << "19.1 MB（20,000,007 バイト）";
        QTest::newRow("4 GB") << 4294967296ull << "4.00 GB（4,294,967,296 バイト）";
        QTest::newRow("max") << 18446744073709551615ull
                             << "16.0 EB（18,446,744,073,709,551,615 バイト）";
    }
    void sizes() {
        QFETCH(qulonglong, bytes);
        QFETCH(QString, text);
        QCOMPARE(shell::messages::Describe(
                     Problem(ProblemKind::NotEnoughSpace).Subject("w.zip").Values(bytes, 0)),
                 "ディスクの空き領域が不足しています。「w.zip」の展開には " + text +
                     "が必要ですが、空きは 0 バイトです。");
        // The progress window's form: the size alone.
        QCOMPARE(shell::messages::Size(bytes), text.left(text.indexOf(QChar(0xFF08))));
    }

    // Counts grouped by thousands at every length, whatever the locale says.
    void counts_data() {
        QTest::addColumn<qulonglong>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0ull << "0";
        QTest::newRow("999") << 999ull << "999";
        QTest::newRow("1000") << 1000ull << "1,000";
        QTest::newRow("99999") << 99999ull << "99,999";
        QTest::newRow("100000") << 100000ull << "100,000";
        QTest::newRow("1000000") << 1000000ull << "1,000,000";
    }
    void counts() {
        QFETCH(qulonglong, n);
        QFETCH(QString, text);
        QCOMPARE(shell::messages::Count(n), text);
    }

    // The progress window's time left: seconds rounded (never 0), then minutes, then hours and
    // the minutes past them.
    void timeLeft_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("a moment") << 0.2 << "残り約 1 秒";
        QTest::newRow("59.4 s") << 59.4 << "残り約 59 秒";
        QTest::newRow("a minute") << 60.0 << "残り約 1 分";
        QTest::newRow("89 s") << 89.0 << "残り約 1 分";
        QTest::newRow("90 s") << 90.0 << "残り約 2 分";
        QTest::newRow("hours") << 2 * 3600.0 + 5 * 60 + 59 << "残り約 2 時間 5 分";
    }
    void timeLeft() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(shell::messages::TimeLeft(seconds), text);
    }

    // One voice: every kind's words are whole sentences in the desktop's words, with the
    // full-width colon after a name, and say what is wrong rather than name a format.
    void everyKindInOneVoice() {
        const QStringList foreign{"スキップ", "展開しません", "解凍",    "ディレクトリ",
                                  ": ",       "ヘッダー",     "deflate", "Deflate",
                                  "作れ",     "足りません"};
#define ZIP_PROBLEM_KIND(name, group)                                                              \
    {                                                                                              \
        const QString text =                                                                       \
            shell::messages::Describe(Problem(ProblemKind::name).Subject("s").Detail("d"));        \
        QVERIFY2(text.endsWith(QChar(0x3002)), qPrintable(text));                                  \
        for (const QString& word : foreign)                                                        \
            QVERIFY2(!text.contains(word), qPrintable(text));                                      \
        QVERIFY2(!text.contains(QRegularExpression("フォルダ(?!ー)")), qPrintable(text));          \
    }
        ZIP_PROBLEM_KINDS(ZIP_PROBLEM_KIND)
#undef ZIP_PROBLEM_KIND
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
