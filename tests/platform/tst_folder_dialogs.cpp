// The two folder pickers driven as a user drives them: where they open, what a confirmation
// returns, a typed path that must exist, a cancel.

#include "platform/toolkit/folder_dialogs.h"
#include "platform/toolkit/qt/application.h"
#include "simulated_user.h"
#include "test_main.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>

using toolkit::TFileDialogOption;

namespace {

// Plays the user on the one dialog that comes up while run() runs.
template <class Run> auto WithUser(SimulatedUser::Step act, Run run) {
    return SimulatedUser({std::move(act)}).Play(run);
}

} // namespace

class FolderDialogsTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString In(const QString& name) const { return QDir(dir_.path()).filePath(name); }

private slots:
    void initTestCase() { QVERIFY(QDir(dir_.path()).mkpath("sub/inner")); }

    void modernPickerOpensInTheDefaultFolderAndReturnsIt() {
        toolkit::TFileOpenDialog dialog;
        dialog.Options = {TFileDialogOption::fdoPickFolders, TFileDialogOption::fdoForceFileSystem,
                          TFileDialogOption::fdoPathMustExist};
        dialog.DefaultFolder = dir_.path();
        QString opened;
        QVERIFY(WithUser(
            [&](QWidget* w) {
                auto* d = qobject_cast<QFileDialog*>(w);
                QVERIFY(d);
                opened = d->directory().absolutePath();
                QCOMPARE(d->fileMode(), QFileDialog::Directory);
                user::TypeAndEnter(d, "sub", false);
            },
            [&] { return dialog.Execute(); }));
        QCOMPARE(opened, QDir(dir_.path()).absolutePath());
        QCOMPARE(dialog.FileName, In("sub"));
    }

    void modernPickerRefusesAMissingPath() {
        toolkit::TFileOpenDialog dialog;
        dialog.Options = {TFileDialogOption::fdoPickFolders, TFileDialogOption::fdoPathMustExist};
        dialog.DefaultFolder = dir_.path();
        dialog.FileName = QStringLiteral("unchanged");
        int boxes = 0;
        QFileDialog* picker = nullptr;
        SimulatedUser player({[&](QWidget* w) {
                                  picker = qobject_cast<QFileDialog*>(w);
                                  user::TypeAndEnter(w, In("missing"), false);
                              },
                              [&](QWidget* w) {
                                  auto* box = qobject_cast<QMessageBox*>(w);
                                  QVERIFY(box);
                                  ++boxes; // "not found": dismiss it, then give up
                                  box->accept();
                                  QTimer::singleShot(0, picker, &QDialog::reject);
                              }});
        const bool chosen = player.Play([&] { return dialog.Execute(); });
        QVERIFY(!chosen);
        QCOMPARE(boxes, 1);
        QCOMPARE(dialog.FileName, QStringLiteral("unchanged"));
    }

    void folderBrowserPreselectsHasNoEditBoxAndReturnsThePick() {
        QString directory = In("sub");
        QString caption;
        bool hasEdit = true;
        QString selected;
        QVERIFY(WithUser(
            [&](QWidget* w) {
                QCOMPARE(w->objectName(), QStringLiteral("FolderBrowser"));
                for (auto* label : w->findChildren<QLabel*>())
                    caption += label->text();
                hasEdit = !w->findChildren<QLineEdit*>().isEmpty();
                auto* tree = w->findChild<QTreeView*>(QStringLiteral("FolderBrowserTree"));
                QVERIFY(tree);
                auto* model = qobject_cast<QFileSystemModel*>(tree->model());
                QVERIFY(model);
                selected = model->filePath(tree->currentIndex());
                // Confirm what is selected, the preselected folder, with the OK button.
                auto* buttons = w->findChild<QDialogButtonBox*>();
                QVERIFY(buttons);
                QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
                QVERIFY(ok);
                QTRY_VERIFY(ok->isEnabled());
                QTest::mouseClick(ok, Qt::LeftButton);
            },
            [&] {
                return toolkit::SelectDirectory(
                    QStringLiteral("フォルダ指定"), QString(), directory,
                    toolkit::BIF_RETURNONLYFSDIRS | toolkit::BIF_NONEWFOLDERBUTTON, nullptr);
            }));
        QCOMPARE(caption, QStringLiteral("フォルダ指定"));
        QVERIFY(!hasEdit);
        QCOMPARE(selected, In("sub"));
        QCOMPARE(directory, In("sub"));
    }

    // Both pickers' labels and standard buttons come from Qt's catalogue for the user's locale,
    // English where Qt has none; their titles and the browser's instruction stay as given.
    void pickersSpeakTheLanguageOfQtsCatalogue_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("picker");  // folder label, reject button
        QTest::addColumn<QStringList>("browser"); // accept and reject buttons
        QTest::newRow("Japanese") << "ja_JP" << QStringList{"ディレクトリ:", "キャンセル"}
                                  << QStringList{"OK", "キャンセル"};
        QTest::newRow("German") << "de_DE" << QStringList{"Verzeichnis:", "Abbrechen"}
                                << QStringList{"OK", "Abbrechen"};
        QTest::newRow("C") << "C" << QStringList{"Directory:", "Cancel"}
                           << QStringList{"OK", "Cancel"};
    }
    void pickersSpeakTheLanguageOfQtsCatalogue() {
        QFETCH(QString, locale);
        QFETCH(QStringList, picker);
        QFETCH(QStringList, browser);
        const auto translations = toolkit::InstallQtTranslations(QLocale(locale));
        auto texts = [](QWidget* w, std::initializer_list<QDialogButtonBox::StandardButton> which) {
            QStringList shown;
            auto* buttons = w->findChild<QDialogButtonBox*>();
            for (const auto button : which)
                shown << buttons->button(button)->text();
            return shown;
        };
        QStringList shownPicker, shownBrowser;
        QString pickerTitle, browserTitle;
        toolkit::TFileOpenDialog dialog;
        dialog.Options = {TFileDialogOption::fdoPickFolders};
        dialog.DefaultFolder = dir_.path();
        WithUser(
            [&](QWidget* w) {
                pickerTitle = w->windowTitle();
                shownPicker << w->findChild<QLabel*>("fileNameLabel")->text()
                            << texts(w, {QDialogButtonBox::Cancel});
                qobject_cast<QDialog*>(w)->reject();
            },
            [&] { return dialog.Execute(); });
        QString directory = dir_.path();
        WithUser(
            [&](QWidget* w) {
                browserTitle = w->windowTitle();
                shownBrowser = texts(w, {QDialogButtonBox::Ok, QDialogButtonBox::Cancel});
                qobject_cast<QDialog*>(w)->reject();
            },
            [&] {
                return toolkit::SelectDirectory(QStringLiteral("フォルダ指定"), QString(),
                                                directory, toolkit::BIF_RETURNONLYFSDIRS, nullptr);
            });
        QCOMPARE(shownPicker, picker);
        QCOMPARE(shownBrowser, browser);
        QCOMPARE(pickerTitle, QStringLiteral("フォルダーの選択"));
        QCOMPARE(browserTitle, QStringLiteral("フォルダーの参照"));
    }

    void folderBrowserIsCentredOnItsOwnersScreen() {
        QWidget owner;
        owner.resize(200, 100);
        owner.show();
        QString directory = In("sub");
        QPoint centre;
        WithUser(
            [&](QWidget* w) {
                centre = w->frameGeometry().center();
                qobject_cast<QDialog*>(w)->reject();
            },
            [&] {
                return toolkit::SelectDirectory(QStringLiteral("フォルダ指定"), {}, directory,
                                                0x201, &owner);
            });
        const QPoint screenCentre = owner.screen()->geometry().center();
        QVERIFY2((centre - screenCentre).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y())));
    }

    void cancelledPickersChangeNothing() {
        QString directory = In("sub");
        QVERIFY(!WithUser([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); },
                          [&] {
                              return toolkit::SelectDirectory(QStringLiteral("フォルダ指定"), {},
                                                              directory, 0x201, nullptr);
                          }));
        QCOMPARE(directory, In("sub"));
        toolkit::TFileOpenDialog dialog;
        dialog.Options = {TFileDialogOption::fdoPickFolders};
        QVERIFY(!WithUser([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); },
                          [&] { return dialog.Execute(); }));
        QVERIFY(dialog.FileName.isEmpty());
    }
};

PROJECT1_TEST_MAIN(FolderDialogsTest, "/opt/Project1/Project1")
#include "tst_folder_dialogs.moc"
