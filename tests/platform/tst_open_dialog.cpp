// The open-file dialog component over Qt's own file dialog, driven as a user drives it: typed
// names (existing or not, with or without an extension, one or several, a full path) come back
// as full paths; "*.ZIP" lists lower-case .zip too; settings stay from one use to the next.

#include "platform/toolkit/open_dialog.h"
#include "platform/toolkit/qt/application.h"
#include "simulated_user.h"
#include "test_main.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTranslator>
#include <QTreeView>
#include <functional>
#include <utility>

using toolkit::TOpenDialog;
using toolkit::TOpenOption;

namespace {

void Touch(const QString& path) {
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
}

// Runs dialog.Execute() while act plays the user on the file dialog once it is up.
bool ExecuteWith(TOpenDialog& dialog, std::function<void(QFileDialog*)> act) {
    SimulatedUser user({[act](QWidget* modal) {
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(fileDialog);
        act(fileDialog);
    }});
    return user.Play([&] { return dialog.Execute(); });
}

using user::TypeAndEnter;

} // namespace

class OpenDialogTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QTemporaryDir elsewhere_;
    QWidget owner_;

    QString In(const QString& name) const { return QDir(dir_.path()).filePath(name); }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid() && elsewhere_.isValid());
        for (const char* name : {"a.zip", "B.ZIP", "c.Zip", "notes.txt", "archive"})
            Touch(In(name));
        QVERIFY(QDir(dir_.path()).mkdir("sub"));
        Touch(QDir(elsewhere_.path()).filePath("far.zip"));
        owner_.resize(200, 100);
        owner_.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner_));
    }

    void startsWithTheComponentDefaults() {
        TOpenDialog dialog(&owner_);
        QVERIFY(dialog.Options ==
                (toolkit::TOpenOptions{TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing}));
        QCOMPARE(dialog.FilterIndex, 1);
        QVERIFY(dialog.InitialDir.isEmpty() && dialog.Filter.isEmpty() &&
                dialog.DefaultExt.isEmpty() && dialog.FileName.isEmpty() &&
                dialog.Files.isEmpty() && dialog.Title.isEmpty());
    }

    void showsQtsOwnDialogWithTheSettings() {
        TOpenDialog dialog(&owner_);
        dialog.InitialDir = dir_.path();
        dialog.Title = QStringLiteral("書庫を選ぶ");
        QString directory, title;
        QWidget* parent = nullptr;
        bool native = true;
        bool modal = false;
        const bool chosen = ExecuteWith(dialog, [&](QFileDialog* d) {
            directory = d->directory().absolutePath();
            title = d->windowTitle();
            parent = d->parentWidget();
            native = !d->testOption(QFileDialog::DontUseNativeDialog);
            modal = d->isModal();
            d->reject();
        });
        QVERIFY(!chosen);
        QCOMPARE(directory, QDir(dir_.path()).absolutePath());
        QCOMPARE(title, QStringLiteral("書庫を選ぶ"));
        QCOMPARE(parent, &owner_);
        QVERIFY(!native);
        QVERIFY(modal);
    }

    // Without a Title the dialog shows Qt's own title, labels and buttons in the language of
    // Qt's catalogue for the user's locale, English where Qt has none; a Title stays as given.
    void speaksTheLanguageOfQtsCatalogue_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("texts"); // the three labels and the reject button
        QTest::newRow("Japanese") << "ja_JP"
                                  << "開く"
                                  << QStringList{"アドレス:", "ファイル名(&N):", "ファイルの種類:",
                                                 "キャンセル"};
        QTest::newRow("German") << "de_DE"
                                << "Öffnen"
                                << QStringList{"Suchen in:", "Datei&name:", "Dateien des Typs:",
                                               "Abbrechen"};
        const QStringList english{"Look in:", "File &name:", "Files of type:", "Cancel"};
        QTest::newRow("Swedish: no catalogue") << "sv_SE"
                                               << "Open" << english;
        QTest::newRow("C") << "C"
                           << "Open" << english;
    }
    void speaksTheLanguageOfQtsCatalogue() {
        QFETCH(QString, locale);
        QFETCH(QString, title);
        QFETCH(QStringList, texts);
        const auto translations = toolkit::InstallQtTranslations(QLocale(locale));
        QCOMPARE(bool(translations), locale == "ja_JP" || locale == "de_DE");
        for (const QString& given : {QString(), QStringLiteral("書庫を選ぶ")}) {
            TOpenDialog dialog(&owner_);
            dialog.InitialDir = dir_.path();
            dialog.Title = given;
            QString shownTitle;
            QStringList shown;
            ExecuteWith(dialog, [&](QFileDialog* d) {
                shownTitle = d->windowTitle();
                const auto* buttons = d->findChild<QDialogButtonBox*>("buttonBox");
                QVERIFY(buttons);
                for (const char* label : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                    shown << d->findChild<QLabel*>(label)->text();
                shown << buttons->button(QDialogButtonBox::Cancel)->text();
                d->reject();
            });
            QCOMPARE(shownTitle, given.isEmpty() ? title : given);
            QCOMPARE(shown, texts);
        }
    }

    void typedNameComesBackAsFullPath_data() {
        QTest::addColumn<bool>("multiple");
        QTest::addColumn<QString>("defaultExt");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected"); // names in dir_, or absolute paths
        QTest::newRow("missing name") << false << ""
                                      << "new.zip" << QStringList{"new.zip"};
        QTest::newRow("existing name") << false << ""
                                       << "a.zip" << QStringList{"a.zip"};
        QTest::newRow("missing name, several allowed") << true << ""
                                                       << "new.zip" << QStringList{"new.zip"};
        QTest::newRow("several typed, one missing")
            << true << ""
            << "\"a.zip\" \"gone.zip\"" << QStringList{"a.zip", "gone.zip"};
        QTest::newRow("default extension added") << false << "ZIP"
                                                 << "fresh" << QStringList{"fresh.ZIP"};
        QTest::newRow("default extension, several allowed") << true << "ZIP"
                                                            << "fresh" << QStringList{"fresh.ZIP"};
        QTest::newRow("default extension not added to a name with one")
            << false << "ZIP"
            << "notes.txt" << QStringList{"notes.txt"};
    }
    void typedNameComesBackAsFullPath() {
        QFETCH(bool, multiple);
        QFETCH(QString, defaultExt);
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        TOpenDialog dialog(&owner_);
        if (multiple)
            dialog.Options << TOpenOption::ofAllowMultiSelect;
        dialog.InitialDir = dir_.path();
        dialog.DefaultExt = defaultExt;
        QVERIFY(ExecuteWith(dialog, [&](QFileDialog* d) { TypeAndEnter(d, typed); }));
        QStringList full;
        for (const QString& name : expected)
            full << In(name);
        QCOMPARE(dialog.Files, full);
        QCOMPARE(dialog.FileName, full.first());
    }

    void typedFullPathAndEnter() {
        TOpenDialog dialog(&owner_);
        dialog.InitialDir = dir_.path();
        const QString far = QDir(elsewhere_.path()).filePath("far.zip");
        QVERIFY(ExecuteWith(dialog, [&](QFileDialog* d) { TypeAndEnter(d, far); }));
        QCOMPARE(dialog.FileName, far);
        QCOMPARE(dialog.Files, QStringList{far});
    }

    void severalPickedInTheList() {
        TOpenDialog dialog(&owner_);
        dialog.Options << TOpenOption::ofAllowMultiSelect;
        dialog.InitialDir = dir_.path();
        QVERIFY(ExecuteWith(dialog, [&](QFileDialog* d) {
            auto* list = d->findChild<QListView*>(QStringLiteral("listView"));
            QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
            auto find = [list](const char* name) {
                for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
                    const QModelIndex index = list->model()->index(row, 0, list->rootIndex());
                    if (index.data().toString() == QLatin1String(name))
                        return index;
                }
                return QModelIndex();
            };
            // The folder is listed in the background.
            QTRY_VERIFY(find("a.zip").isValid() && find("notes.txt").isValid());
            // Click one, Ctrl+click another, as a user picks two.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualRect(find("a.zip")).center());
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              list->visualRect(find("notes.txt")).center());
            QTRY_COMPARE(list->selectionModel()->selectedRows().size(), 2);
            QTest::keyClick(d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")),
                            Qt::Key_Return);
        }));
        QStringList files = dialog.Files;
        files.sort();
        QCOMPARE(files, (QStringList{In("a.zip"), In("notes.txt")}));
    }

    // The default extension is for a name the user types: a file picked in the list comes back
    // as itself, also when its name has no extension.
    void pickedFileGetsNoDefaultExtension() {
        TOpenDialog dialog(&owner_);
        dialog.InitialDir = dir_.path();
        dialog.DefaultExt = QStringLiteral("ZIP");
        QVERIFY(ExecuteWith(dialog, [&](QFileDialog* d) {
            QAbstractItemView* view = d->findChild<QListView*>(QStringLiteral("listView"));
            if (!view->isVisible())
                view = d->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
            auto find = [view] {
                for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                    const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
                    if (index.data().toString() == QLatin1String("archive"))
                        return index;
                }
                return QModelIndex();
            };
            QApplication::setActiveWindow(d);
            view->setFocus();
            QTRY_VERIFY(find().isValid() && view->hasFocus());
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                              view->visualRect(find()).center());
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QTRY_COMPARE(edit->text(), QStringLiteral("archive"));
            QTest::keyClick(edit, Qt::Key_Return);
        }));
        QCOMPARE(dialog.FileName, In("archive"));
    }

    // "*.ZIP" lists .zip in any case; a file of another type is not listed.
    void zipFilterListsEveryCase() {
        TOpenDialog dialog(&owner_);
        dialog.InitialDir = dir_.path();
        dialog.Filter = QString::fromUtf8("ZIP書庫ファイル(*.ZIP)|*.ZIP");
        QStringList listed, types;
        ExecuteWith(dialog, [&](QFileDialog* d) {
            auto* list = d->findChild<QListView*>(QStringLiteral("listView"));
            auto rows = [&] {
                QStringList names;
                for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
                    names << list->model()->index(row, 0, list->rootIndex()).data().toString();
                names.sort();
                return names;
            };
            // The folder is listed in the background: wait for the three, then a little more
            // for anything that should not be there.
            QTRY_VERIFY(rows().contains("a.zip") && rows().contains("B.ZIP") &&
                        rows().contains("c.Zip"));
            QTest::qWait(200);
            listed = rows();
            auto* combo = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            for (int i = 0; i < combo->count(); ++i)
                types << combo->itemText(i);
            d->reject();
        });
        QCOMPARE(listed, (QStringList{"B.ZIP", "a.zip", "c.Zip", "sub"}));
        QCOMPARE(types, QStringList{QString::fromUtf8("ZIP書庫ファイル(*.ZIP)")});
    }

    void emptyFilterListsAllFiles() {
        TOpenDialog dialog(&owner_);
        dialog.InitialDir = dir_.path();
        int rows = -1;
        ExecuteWith(dialog, [&](QFileDialog* d) {
            auto* list = d->findChild<QListView*>(QStringLiteral("listView"));
            QTRY_COMPARE(list->model()->rowCount(list->rootIndex()), 6);
            rows = list->model()->rowCount(list->rootIndex());
            d->reject();
        });
        QCOMPARE(rows, 6);
    }

    // Cancelling changes nothing; settings made before stay for the next use, and a confirmed
    // use keeps the settings too.
    void settingsStayFromOneUseToTheNext() {
        TOpenDialog dialog(&owner_);
        dialog.Options << TOpenOption::ofAllowMultiSelect;
        dialog.InitialDir = dir_.path();
        dialog.DefaultExt = QStringLiteral("ZIP");
        dialog.FileName = QStringLiteral("before");
        QVERIFY(!ExecuteWith(dialog, [](QFileDialog* d) { d->reject(); }));
        QCOMPARE(dialog.FileName, QStringLiteral("before"));
        QVERIFY(dialog.Files.isEmpty());

        dialog.FileName.clear();
        QVERIFY(ExecuteWith(dialog, [](QFileDialog* d) { TypeAndEnter(d, "one"); }));
        QCOMPARE(dialog.FileName, In("one.ZIP"));
        QVERIFY(dialog.Options.Contains(TOpenOption::ofAllowMultiSelect));
        QCOMPARE(dialog.DefaultExt, QStringLiteral("ZIP"));

        // A later use that empties the file name and the filter still adds the extension and
        // still allows several files.
        dialog.Filter.clear();
        dialog.FileName.clear();
        QVERIFY(ExecuteWith(dialog, [](QFileDialog* d) {
            QCOMPARE(d->findChild<QListView*>(QStringLiteral("listView"))->selectionMode(),
                     QAbstractItemView::ExtendedSelection);
            TypeAndEnter(d, "\"two\" \"a.zip\"");
        }));
        QCOMPARE(dialog.Files, (QStringList{In("two.ZIP"), In("a.zip")}));
    }

    // The detail view's columns show their texts whole: sizes in KiB and MiB, the type of a
    // program, an archive and a folder, the date, and the column titles, in Japanese and in
    // English, without a scroll to the side.
    void detailColumnsFit_data() {
        QTest::addColumn<QString>("locale");
        QTest::newRow("Japanese") << "ja_JP";
        QTest::newRow("C") << "C";
    }
    void detailColumnsFit() {
        QFETCH(QString, locale);
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        const auto translations = toolkit::InstallQtTranslations(QLocale(locale));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QDir at(folder.path());
        for (const auto& [name, size] : {std::pair<const char*, qint64>{"big.bin", 1048575},
                                         {"bigger.bin", 1073741823},
                                         {"a.zip", 22},
                                         {"notes.txt", 5}}) {
            QFile f(at.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(size));
        }
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), at.filePath("program")));
        QVERIFY(at.mkdir("フォルダー"));

        TOpenDialog dialog(&owner_);
        dialog.InitialDir = folder.path();
        QStringList cut;
        int rows = 0;
        ExecuteWith(dialog, [&](QFileDialog* d) {
            d->setViewMode(QFileDialog::Detail);
            auto* tree = d->findChild<QTreeView*>("treeView");
            QVERIFY(tree);
            QTRY_COMPARE(tree->model()->rowCount(tree->rootIndex()), 6);
            QTest::qWait(50); // the model fills its columns after the names
            QHeaderView* header = tree->header();
            rows = tree->model()->rowCount(tree->rootIndex());
            // What the view keeps either side of a cell's text.
            const int margin =
                2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
            for (int column = 1; column < header->count(); ++column) {
                const QString caption =
                    tree->model()->headerData(column, Qt::Horizontal).toString();
                if (QFontMetrics(header->font()).horizontalAdvance(caption) + margin >
                    header->sectionSize(column))
                    cut << caption;
                for (int row = 0; row < rows; ++row) {
                    const QModelIndex index = tree->model()->index(row, column, tree->rootIndex());
                    const QString text = index.data().toString();
                    if (tree->fontMetrics().horizontalAdvance(text) + margin >
                        tree->visualRect(index).width())
                        cut << text;
                }
            }
            if (header->length() > tree->viewport()->width())
                cut << QStringLiteral("wider than the view: %1 > %2")
                           .arg(header->length())
                           .arg(tree->viewport()->width());
            if (!d->screen()->availableGeometry().contains(d->frameGeometry()))
                cut << QStringLiteral("off the screen: %1,%2 %3x%4 in %5x%6")
                           .arg(d->frameGeometry().x())
                           .arg(d->frameGeometry().y())
                           .arg(d->frameGeometry().width())
                           .arg(d->frameGeometry().height())
                           .arg(d->screen()->availableGeometry().width())
                           .arg(d->screen()->availableGeometry().height());
            d->reject();
        });
        QLocale::setDefault(before);
        QCOMPARE(rows, 6);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(" | ")));
    }
};

PROJECT1_TEST_MAIN(OpenDialogTest, "/opt/Project1")
#include "tst_open_dialog.moc"
