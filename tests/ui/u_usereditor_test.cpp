// The user editor, offscreen: entry editing, the folder chooser, the Enter chain, the speed field,
// generated passwords, Apply and Cancel, reading an account in and out, and the remembered place.

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <set>

#include "config/u_data.h"
#include "config/u_ini.h"
#include "ui/u_dialogs.h"
#include "ui/u_pane.h"
#include "ui/u_positions.h"
#include "ui/u_usereditor.h"

// Works on the editor's own widgets with mouse clicks and key presses, then compares the list
// lines, the fields, the focus and the TUserData read back. Tests of clicks and focus use
// shownEditor; tests of Apply and Cancel run exec, which blocks, so their clicks are queued by a
// zero timer first. Boxes and folder choosers are answered by dialogs::Script. The temporary
// folder and the paths set in initTestCase are shared by the whole run, so files written by one
// test are still there for the next.
class UserEditorTest : public QObject
{
    Q_OBJECT

private:
    // Holds the program and data folders of the run and is removed with the test object.
    QTemporaryDir m_dir;

    // Puts the slash in itself, so names are given without a leading one. path("") yields the
    // folder with a closing slash, which theDataFolderCannotBeShared relies on.
    std::string path(const std::string &name) const { return m_dir.path().toStdString() + "/" + name; }

    // The list's texts from top to bottom, as a copy that can be compared in one step, order
    // included.
    static QStringList lines(const Tf_usereditor &editor)
    {
        QStringList result;
        for (int i = 0; i < editor.VirtualDirectories->count(); ++i)
            result << editor.VirtualDirectories->item(i)->text();
        return result;
    }

    // Clicks the middle of a row. The event goes to the viewport, because item views take their
    // mouse input there, and the row has to exist and be laid out, so the editor must be shown.
    static void clickLine(Tf_usereditor &editor, int row)
    {
        QListWidget *list = editor.VirtualDirectories;
        const QRect rect = list->visualItemRect(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    // A shown, active editor, so that focus and clicks behave as for a person.
    std::unique_ptr<Tf_usereditor> shownEditor()
    {
        auto editor = std::make_unique<Tf_usereditor>();
        editor->show();
        editor->activateWindow();
        // Only a warning, because QVERIFY leaves a function with a plain return and this one has
        // to give back an editor. Focus checks in the caller would then show the failure.
        if (!QTest::qWaitForWindowActive(editor.get())) qWarning("editor window not active");
        return editor;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        std::filesystem::create_directories(path("bin"));
        std::filesystem::create_directories(path("data"));
        // Both paths are given with their closing slash, and they differ, so a file written beside
        // the program could be told from one in the data folder.
        SetAppFolder(path("bin/"));
        SetMainpath(path("data/"));
        // Comes after the two folders are set, so the choice of the positions file is made from
        // them. positionIsRemembered expects it in the data folder.
        positions::resetFileChoice();
    }

    void newAndDeleteEntries()
    {
        const auto editor = shownEditor();
        editor->clearForNew();

        // No folder: nothing is added, whatever the alias.
        editor->Alias->setText(QStringLiteral("music"));
        QTest::mouseClick(editor->NewButton, Qt::LeftButton);
        QVERIFY(lines(*editor).isEmpty());
        // A refused New leaves the typed alias in place, while a successful one empties both
        // fields.
        QCOMPARE(editor->Alias->text(), QStringLiteral("music"));

        editor->Folder->setText(QStringLiteral("/home/anna/Music/"));
        QTest::mouseClick(editor->NewButton, Qt::LeftButton);
        QCOMPARE(lines(*editor), QStringList{QStringLiteral("music=/home/anna/Music/")});
        QVERIFY(editor->Folder->text().isEmpty());
        QVERIFY(editor->Alias->text().isEmpty());

        // An empty alias is taken from the folder's name.
        editor->Folder->setText(QStringLiteral("/srv/share/"));
        QTest::mouseClick(editor->NewButton, Qt::LeftButton);
        QCOMPARE(lines(*editor).last(), QStringLiteral("share=/srv/share/"));
        // The new line becomes the current and selected one. The Delete below acts on it without a
        // click.
        QCOMPARE(editor->VirtualDirectories->currentRow(), 1);
        QVERIFY(editor->VirtualDirectories->currentItem()->isSelected());

        // Delete asks first, naming the line; No keeps it.
        dialogs::Script script;
        // These two texts are markers: they must survive a refused deletion and vanish with a
        // confirmed one.
        editor->Folder->setText(QStringLiteral("x"));
        editor->Alias->setText(QStringLiteral("y"));
        // No answer is queued, and the script then counts the question as answered with No.
        QTest::mouseClick(editor->DeleteButton, Qt::LeftButton);
        auto calls = script.takeCalls();
        QCOMPARE(calls.size(), std::size_t{1});
        QCOMPARE(calls[0].kind, dialogs::Kind::Question);
        QCOMPARE(calls[0].text, QStringLiteral("Delete the virtual directory share=/srv/share/?"));
        QCOMPARE(lines(*editor).size(), 2);
        QCOMPARE(editor->Folder->text(), QStringLiteral("x"));

        // Yes removes the selected line and empties both fields.
        script.answer(true);
        QTest::mouseClick(editor->DeleteButton, Qt::LeftButton);
        QCOMPARE(script.takeCalls().size(), std::size_t{1});
        QCOMPARE(lines(*editor), QStringList{QStringLiteral("music=/home/anna/Music/")});
        QVERIFY(editor->Folder->text().isEmpty());
        QVERIFY(editor->Alias->text().isEmpty());

        // Without a selected line, Delete does nothing and asks nothing.
        editor->VirtualDirectories->clearSelection();
        editor->Folder->setText(QStringLiteral("x"));
        // clearSelection leaves the list's current row as it was. Delete therefore has to go by
        // the selection, or it would ask about a line that is not marked.
        QTest::mouseClick(editor->DeleteButton, Qt::LeftButton);
        QVERIFY(script.takeCalls().empty());
        QCOMPARE(lines(*editor).size(), 1);
        QCOMPARE(editor->Folder->text(), QStringLiteral("x"));
    }

    void clickAndModifyEntries()
    {
        const auto editor = shownEditor();
        TUserData user;
        // The first and third alias differ in letter case alone, so a click on the third shows
        // which entry the folder lookup finds.
        user.virtualdir = "Music=/a/;photos=/b/;MUSIC=/c/;";
        editor->fillFrom(user);

        // The folder shown is the first one whose alias matches without regard to letter case.
        clickLine(*editor, 2);
        // The alias is the clicked line's own spelling, while the folder belongs to the first
        // match: "MUSIC" appears with "/a/", not "/c/".
        QCOMPARE(editor->Alias->text(), QStringLiteral("MUSIC"));
        QCOMPARE(editor->Folder->text(), QStringLiteral("/a/"));
        // After a click the folder field is ready for typing, and the same holds after a
        // successful Modify.
        QCOMPARE(editor->focusWidget(), editor->Folder);

        clickLine(*editor, 1);
        QCOMPARE(editor->Alias->text(), QStringLiteral("photos"));
        QCOMPARE(editor->Folder->text(), QStringLiteral("/b/"));

        // Modify with an empty alias (or an empty folder) changes nothing.
        editor->Alias->clear();
        editor->Folder->setText(QStringLiteral("/new/"));
        QTest::mouseClick(editor->ModifyButton, Qt::LeftButton);
        QCOMPARE(lines(*editor)[1], QStringLiteral("photos=/b/"));
        // What was typed stays after a refusal, so the operator can complete it.
        QCOMPARE(editor->Folder->text(), QStringLiteral("/new/"));
        editor->Alias->setText(QStringLiteral("pics"));
        editor->Folder->clear();
        QTest::mouseClick(editor->ModifyButton, Qt::LeftButton);
        QCOMPARE(lines(*editor)[1], QStringLiteral("photos=/b/"));

        // With both fields, the selected line is replaced and the fields emptied.
        editor->Folder->setText(QStringLiteral("/pictures/"));
        QTest::mouseClick(editor->ModifyButton, Qt::LeftButton);
        // The line is replaced at its place, not removed and added at the end, and its neighbours
        // keep their order.
        QCOMPARE(lines(*editor), (QStringList{QStringLiteral("Music=/a/"), QStringLiteral("pics=/pictures/"),
                                              QStringLiteral("MUSIC=/c/")}));
        QVERIFY(editor->Folder->text().isEmpty());
        QVERIFY(editor->Alias->text().isEmpty());
        QCOMPARE(editor->focusWidget(), editor->Folder);

        // Without a selected line, Modify does nothing.
        editor->VirtualDirectories->clearSelection();
        editor->Folder->setText(QStringLiteral("/z/"));
        editor->Alias->setText(QStringLiteral("z"));
        QTest::mouseClick(editor->ModifyButton, Qt::LeftButton);
        QVERIFY(!lines(*editor).contains(QStringLiteral("z=/z/")));
    }

    void browseForAFolder()
    {
        const auto editor = shownEditor();
        dialogs::Script script;

        // Empty field: the chooser starts at the home folder, never in the data folder; the result
        // gets its closing "/" and, the alias being empty, offers the folder's name as the alias.
        script.answer(QStringLiteral("/home/anna/Music"));
        QTest::mouseClick(editor->BrowseButton, Qt::LeftButton);
        // The chooser is recorded like a box, with its title in text and its first folder in
        // start.
        auto calls = script.takeCalls();
        QCOMPARE(calls.size(), std::size_t{1});
        QCOMPARE(calls[0].kind, dialogs::Kind::ExistingDirectory);
        QCOMPARE(calls[0].text, QStringLiteral("Virtual Directory"));
        QCOMPARE(calls[0].start, QDir::homePath());
        QVERIFY(calls[0].start != QString::fromStdString(GetMainpath()));
        // The answer had no closing slash, so the editor added it: "/home/anna/Music" became
        // "/home/anna/Music/".
        QCOMPARE(editor->Folder->text(), QStringLiteral("/home/anna/Music/"));
        QCOMPARE(editor->Alias->text(), QStringLiteral("Music"));
        // The focus moves on to the alias, where the offered name can be changed.
        QCOMPARE(editor->focusWidget(), editor->Alias);

        // An alias typed already is kept.
        editor->Alias->setText(QStringLiteral("tunes"));
        script.answer(QStringLiteral("/home/anna/Other/"));
        QTest::mouseClick(editor->BrowseButton, Qt::LeftButton);
        // The calls are taken and thrown away, so the next takeCalls starts with the chooser that
        // follows.
        script.takeCalls();
        QCOMPARE(editor->Alias->text(), QStringLiteral("tunes"));

        // A filled field is where the chooser starts; a "/" already there is not doubled.
        script.answer(QStringLiteral("/srv/"));
        QTest::mouseClick(editor->BrowseButton, Qt::LeftButton);
        calls = script.takeCalls();
        // The start is the folder that the previous choice put into the field, with its slash.
        QCOMPARE(calls.at(0).start, QStringLiteral("/home/anna/Other/"));
        QCOMPARE(editor->Folder->text(), QStringLiteral("/srv/"));

        // Cancelled: nothing changes.
        editor->Folder->setText(QStringLiteral("/srv/"));
        // The focus is moved away from the alias first. Otherwise a cancelled chooser that still
        // set the focus there could not be noticed.
        editor->Username->setFocus();
        // Nothing is queued, which the script reports as a cancelled chooser.
        QTest::mouseClick(editor->BrowseButton, Qt::LeftButton);
        QCOMPARE(script.takeCalls().size(), std::size_t{1});
        QCOMPARE(editor->Folder->text(), QStringLiteral("/srv/"));
        QVERIFY(editor->focusWidget() != editor->Alias);
    }

    void enterKeyChain()
    {
        const auto editor = shownEditor();
        editor->clearForNew();
        // A line for the last part of the test, where Enter in the alias field has to find
        // something selected to modify.
        editor->VirtualDirectories->addItem(QStringLiteral("a=/a/"));
        editor->VirtualDirectories->setCurrentRow(0);

        // Pairs of the field where Enter is pressed and the field that must have the focus
        // afterwards. The alias field is the end of the chain and is handled separately.
        const std::vector<std::pair<QLineEdit *, QLineEdit *>> chain = {
            {editor->Username, editor->Password},
            {editor->Password, editor->Nickname},
            {editor->Nickname, editor->Folder},
            {editor->Folder, editor->Alias},
        };
        for (const auto &[from, to] : chain)
        {
            from->setFocus();
            QTest::keyClick(from, Qt::Key_Return);
            QCOMPARE(editor->focusWidget(), to);
        }

        // Enter in the alias field acts as Modify.
        editor->Folder->setText(QStringLiteral("/b/"));
        editor->Alias->setText(QStringLiteral("b"));
        editor->Alias->setFocus();
        // Key_Enter is the key on the number pad and Key_Return the main one used above, so both
        // are covered.
        QTest::keyClick(editor->Alias, Qt::Key_Enter);
        // One line, changed from "a=/a/": Enter replaced the selected entry and did not add a
        // second.
        QCOMPARE(lines(*editor), QStringList{QStringLiteral("b=/b/")});
        QCOMPARE(editor->focusWidget(), editor->Folder);

        // Enter elsewhere neither applies nor closes the dialog.
        editor->TransferSpeed->setFocus();
        // A dialog usually passes Enter to a default button. Here it must not reach Apply, from a
        // text field or from a check box.
        QTest::keyClick(editor->TransferSpeed, Qt::Key_Return);
        editor->AllowUploadFiles->setFocus();
        QTest::keyClick(editor->AllowUploadFiles, Qt::Key_Return);
        QVERIFY(editor->isVisible());
        QVERIFY(!editor->Execute);
        QCOMPARE(lines(*editor).size(), 1);
    }

    void speedFieldFilter_data()
    {
        // The columns are the text in place, the caret position, the keys typed, the text that
        // must result and the speed read from it.
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("value");

        QTest::newRow("letters refused") << "" << 0 << "abc"
                                         << "" << 0;
        // Filtering works key by key: the stop is dropped and the 5 after it goes in, so "12"
        // becomes "125".
        QTest::newRow("full stop refused") << "12" << 2 << ".5"
                                           << "125" << 125;
        QTest::newRow("blank refused") << "" << 0 << "1 2"
                                       << "12" << 12;
        QTest::newRow("minus at start") << "" << 0 << "-5"
                                        << "-5" << -5;
        QTest::newRow("plus at start") << "" << 0 << "+7"
                                       << "+7" << 7;
        // The sign is accepted for its position, not for the field being empty: with the caret at
        // 0, "40" becomes "-40".
        QTest::newRow("minus before digits") << "40" << 0 << "-"
                                             << "-40" << -40;
        QTest::newRow("plus in middle refused") << "12" << 1 << "+"
                                                << "12" << 12;
        QTest::newRow("minus at end refused") << "12" << 2 << "-"
                                              << "12" << 12;
        // The first minus lands at position 0 and moves the caret to 1, where the second is
        // refused. The digit then follows, giving "-3".
        QTest::newRow("second sign refused") << "" << 0 << "--3"
                                             << "-3" << -3;
    }

    void speedFieldFilter()
    {
        QFETCH(QString, before);
        QFETCH(int, caret);
        QFETCH(QString, typed);
        QFETCH(QString, after);
        QFETCH(int, value);

        const auto editor = shownEditor();
        // setText places the text without key presses, so the filter sees the typed characters
        // alone.
        editor->TransferSpeed->setText(before);
        editor->TransferSpeed->setFocus();
        editor->TransferSpeed->setCursorPosition(caret);
        QTest::keyClicks(editor->TransferSpeed, typed);
        QCOMPARE(editor->TransferSpeed->text(), after);

        TUserData user;
        editor->readInto(user);
        // The dialog has one speed field, and readInto writes its value to both directions.
        QCOMPARE(user.uploadspeed, value);
        QCOMPARE(user.downloadspeed, value);
    }

    void speedFieldKeysPass()
    {
        const auto editor = shownEditor();
        editor->TransferSpeed->setText(QStringLiteral("123"));
        editor->TransferSpeed->setFocus();
        // Moves the caret to the end without selecting, so Backspace removes the 3 and not the
        // whole text.
        editor->TransferSpeed->end(false);
        QTest::keyClick(editor->TransferSpeed, Qt::Key_Backspace);
        QCOMPARE(editor->TransferSpeed->text(), QStringLiteral("12"));
        // A selection from the start counts as the caret at the start.
        editor->TransferSpeed->selectAll();
        QTest::keyClick(editor->TransferSpeed, Qt::Key_Minus);
        // The typed minus replaced the selected "12". A lone sign may stand in the field while
        // typing, and speedValue reads it as 0.
        QCOMPARE(editor->TransferSpeed->text(), QStringLiteral("-"));
        // The other fields take every character.
        editor->Nickname->setFocus();
        QTest::keyClicks(editor->Nickname, QStringLiteral("a.+-1 z"));
        QCOMPARE(editor->Nickname->text(), QStringLiteral("a.+-1 z"));
    }

    void speedValue_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("plain") << "2048" << 2048;
        // Leading blanks are skipped and reading stops at the first character that is no digit, so
        // "  12ab" gives 12.
        QTest::newRow("blanks and trailing letters") << "  12ab" << 12;
        QTest::newRow("not a number") << "abc" << 0;
        QTest::newRow("sign only") << "-" << 0;
        QTest::newRow("negative") << "-5" << -5;
        QTest::newRow("plus") << "+7" << 7;
        QTest::newRow("leading zeros") << "007" << 7;
        // Values outside the range of int are held at its ends: 99999999999 becomes 2147483647,
        // and the negative counterpart -2147483648.
        QTest::newRow("too large") << "99999999999" << std::numeric_limits<int>::max();
        QTest::newRow("too small") << "-99999999999" << std::numeric_limits<int>::min();
        // The smallest int must come through exactly. Its digits form 2147483648, one more than
        // the largest int, so the digits cannot be gathered in a positive int first.
        QTest::newRow("smallest") << "-2147483648" << std::numeric_limits<int>::min();
    }

    void speedValue()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        QCOMPARE(Tf_usereditor::speedValue(text), value);
    }

    void generatedPasswords()
    {
        // Four letters and four digits. The letter list leaves out u and z; the option lets the
        // others appear in both cases. The digits are captured for the range check below.
        static const QRegularExpression shape(QStringLiteral("^[abcdefghijklmnopqrstvwxy]{4}([0-9]{4})$"),
                                              QRegularExpression::CaseInsensitiveOption);
        std::set<QString> seen;
        bool upper = false;
        bool lower = false;
        // The two start values lie outside the permitted range, so the first draw replaces both.
        int lowest = 10000;
        int highest = 0;
        constexpr int Draws = 3000;
        for (int i = 0; i < Draws; ++i)
        {
            const QString password = Tf_usereditor::generatePassword();
            const auto match = shape.match(password);
            QVERIFY2(match.hasMatch(), qPrintable(password));
            const int digits = match.captured(1).toInt();
            // The number is at least 1000, so its first digit is not 0.
            QVERIFY2(digits >= 1000 && digits <= 9999, qPrintable(password));
            lowest = std::min(lowest, digits);
            highest = std::max(highest, digits);
            for (int c = 0; c < 4; ++c)
            {
                upper = upper || password[c].isUpper();
                lower = lower || password[c].isLower();
            }
            seen.insert(password);
        }
        QVERIFY(upper && lower);
        // Of the 9000 possible numbers 100 lie below 1100 and 199 above 9800. In 3000 even draws
        // about 33 and 66 of them are expected, so a missing end points to a narrowed range.
        QVERIFY(lowest < 1100 && highest > 9800);
        // Up to four repeats are tolerated. With 48 letters in four places and 9000 numbers there
        // are about 48 billion passwords, so even one repeat in 3000 even draws is rare.
        QVERIFY(seen.size() > Draws - 5); // independent draws almost never repeat

        // The button replaces the field's text; two presses give two passwords.
        Tf_usereditor editor;
        editor.Password->setText(QStringLiteral("old"));
        QTest::mouseClick(editor.GenerateButton, Qt::LeftButton);
        const QString first = editor.Password->text();
        QVERIFY(shape.match(first).hasMatch());
        QTest::mouseClick(editor.GenerateButton, Qt::LeftButton);
        QVERIFY(shape.match(editor.Password->text()).hasMatch());
        QVERIFY(editor.Password->text() != first);
        // The password stays readable in the field, so the operator can pass it on.
        QCOMPARE(editor.Password->echoMode(), QLineEdit::Normal);
    }

    void executeIsSetByApplyOnly()
    {
        Tf_usereditor editor;

        // Apply sets it and closes.
        editor.Username->setText(QStringLiteral("anna"));
        // exec blocks until the dialog closes, so the click is queued beforehand and runs once the
        // dialog's event loop turns.
        QTimer::singleShot(0, editor.ApplyButton, [&] { QTest::mouseClick(editor.ApplyButton, Qt::LeftButton); });
        editor.exec();
        QVERIFY(editor.Execute);
        QVERIFY(!editor.isVisible());

        // Showing clears it, and empties the folder and alias fields, nothing else.
        editor.Folder->setText(QStringLiteral("/x/"));
        editor.Alias->setText(QStringLiteral("x"));
        editor.Username->setText(QStringLiteral("anna"));
        QTimer::singleShot(0, editor.CancelButton,
                           [&]
                           {
                               // Still true from the Apply above, Execute has to be false again as
                               // soon as the same dialog is shown once more.
                               QVERIFY(!editor.Execute);
                               QVERIFY(editor.Folder->text().isEmpty());
                               QVERIFY(editor.Alias->text().isEmpty());
                               QCOMPARE(editor.Username->text(), QStringLiteral("anna"));
                               QTest::mouseClick(editor.CancelButton, Qt::LeftButton);
                           });
        // Cancel ends with Rejected as well as leaving Execute false.
        QCOMPARE(editor.exec(), int(QDialog::Rejected));
        QVERIFY(!editor.Execute);

        // Closing by the frame and Escape act like Cancel.
        QTimer::singleShot(0, &editor, [&] { editor.close(); });
        // The caller reads Execute after exec, so each way of leaving other than Apply has to
        // leave it false.
        editor.exec();
        QVERIFY(!editor.Execute);
        QTimer::singleShot(0, &editor, [&] { QTest::keyClick(&editor, Qt::Key_Escape); });
        editor.exec();
        QVERIFY(!editor.Execute);
    }

    void fillAndReadBack()
    {
        TUserData user;
        user.user = "anna";
        // The stored form of a password, not the password itself. The editor shows an empty field
        // for it, and readInto leaves it untouched.
        user.pass = "$argon2id$v=19$m=65536,t=2,p=1$salt$hash";
        user.nick = "Anna K";
        user.addr = "127.0.0.1";
        user.curr = "/home/anna/Music/";
        user.action = "/music/";
        // The second entry has an empty alias. It must pass through the list unchanged, and is
        // stopped only when Apply is pressed.
        user.virtualdir = "music=/home/anna/Music/;=/srv/;";
        user.filecontrol = "kept";
        user.allow_upload = true;
        user.allow_deletefile = true;
        user.allow_share = true;
        // The two speeds differ on purpose: the field shows the upload speed, 300, and reading
        // back gives 300 for both.
        user.uploadspeed = 300;
        user.downloadspeed = 500;
        user.lastaccess = 46000.5;

        Tf_usereditor editor;
        // Text left from an earlier account must not carry over to this one.
        editor.Password->setText(QStringLiteral("typed before"));
        editor.fillFrom(user);
        QCOMPARE(editor.Username->text(), QStringLiteral("anna"));
        QVERIFY(editor.Password->text().isEmpty());
        QCOMPARE(editor.Nickname->text(), QStringLiteral("Anna K"));
        // The stored text is split at the semicolons, and the last one adds no empty line.
        QCOMPARE(lines(editor), (QStringList{QStringLiteral("music=/home/anna/Music/"), QStringLiteral("=/srv/")}));
        QVERIFY(editor.AllowUploadFiles->isChecked());
        QVERIFY(!editor.AllowCreateDirectories->isChecked());
        QVERIFY(editor.AllowDeleteFiles->isChecked());
        QVERIFY(!editor.AllowDeleteDirectories->isChecked());
        QVERIFY(editor.AllowShareLinks->isChecked());
        QCOMPARE(editor.TransferSpeed->text(), QStringLiteral("300"));

        editor.Nickname->setText(QStringLiteral("Anna Ö"));
        editor.AllowCreateDirectories->setChecked(true);
        editor.VirtualDirectories->addItem(QStringLiteral("docs=/home/anna/Documents/"));
        // A copy, so that the fields the dialog does not show can be compared with the untouched
        // original afterwards.
        TUserData copy = user;
        editor.readInto(copy);
        QCOMPARE(copy.user, std::string("anna"));
        QCOMPARE(copy.nick, std::string("Anna Ö"));
        // The lines are joined in list order with a semicolon after each, the last included, which
        // is the form fillFrom takes.
        QCOMPARE(copy.virtualdir, std::string("music=/home/anna/Music/;=/srv/;docs=/home/anna/Documents/;"));
        QVERIFY(copy.allow_upload && copy.allow_makedirectory && copy.allow_deletefile && !copy.allow_deletedirectory);
        QVERIFY(copy.allow_share);
        // Reading again into the same record shows that a cleared box resets a right that was set,
        // and does not merely leave it alone.
        editor.AllowShareLinks->setChecked(false);
        editor.readInto(copy);
        QVERIFY(!copy.allow_share);
        QCOMPARE(copy.uploadspeed, 300);
        QCOMPARE(copy.downloadspeed, 300);
        // Fields the dialog does not show are kept.
        QCOMPARE(copy.pass, user.pass);
        QCOMPARE(copy.addr, user.addr);
        QCOMPARE(copy.curr, user.curr);
        QCOMPARE(copy.action, user.action);
        QCOMPARE(copy.filecontrol, user.filecontrol);
        QCOMPARE(copy.lastaccess, user.lastaccess);

        // A new account: everything empty, speed 0; an empty list reads back as an empty text.
        editor.clearForNew();
        // The same editor still held the account from above, so clearForNew has to wipe real
        // values here.
        QVERIFY(editor.Username->text().isEmpty() && editor.Password->text().isEmpty());
        QVERIFY(editor.Nickname->text().isEmpty());
        QCOMPARE(editor.VirtualDirectories->count(), 0);
        QVERIFY(!editor.AllowUploadFiles->isChecked() && !editor.AllowCreateDirectories->isChecked());
        QVERIFY(!editor.AllowDeleteFiles->isChecked() && !editor.AllowDeleteDirectories->isChecked());
        QVERIFY(!editor.AllowShareLinks->isChecked());
        // The field shows "0" and not an empty text. Its accessible name, checked in
        // layoutAndNames, says that 0 stands for no limit.
        QCOMPARE(editor.TransferSpeed->text(), QStringLiteral("0"));
        TUserData fresh;
        editor.readInto(fresh);
        QVERIFY(fresh.user.empty() && fresh.virtualdir.empty());
        QCOMPARE(fresh.uploadspeed, 0);
    }

    void positionIsRemembered()
    {
        const std::string file = path("data/WindowPositions.List"); // the data folder, not beside the program
        QCOMPARE(positions::filePath(), file);
        {
            // The inner block destroys the editor before the file is read. It was not shown or
            // closed here, so its end alone has to write the position.
            Tf_usereditor editor;
            editor.move(31, 42);
            editor.resize(700, 800);
        }
        {
            const TIniFile ini(file);
            // The default of -1 differs from the expected number, so a missing entry fails the
            // comparison.
            QCOMPARE(ini.ReadInteger("UserEditor", "Left", -1), 31);
            QCOMPARE(ini.ReadInteger("UserEditor", "Top", -1), 42);
            QCOMPARE(ini.ReadInteger("UserEditor", "Width", -1), 700);
            QCOMPARE(ini.ReadInteger("UserEditor", "Height", -1), 800);
        }
        {
            // A new editor takes place and size from the file while it is being built, without
            // being shown.
            Tf_usereditor editor;
            QCOMPARE(editor.pos(), QPoint(31, 42));
            QCOMPARE(editor.size(), QSize(700, 800));
            editor.showMaximized(); // written whatever the state
        }
        {
            const TIniFile ini(file);
            // The width of a maximized window depends on the screen, so the check asks no more
            // than that a usable number was written.
            QVERIFY(ini.ReadInteger("UserEditor", "Width", -1) > 0);
        }
        // A saved size below the smallest is raised to it.
        {
            TIniFile ini(file);
            // 100 by 100 lies under the smallest size of 420 by 560 that the editor may take.
            ini.WriteInteger("UserEditor", "Width", 100);
            ini.WriteInteger("UserEditor", "Height", 100);
            // Writes the changed values to disk, where the editor built below reads them.
            ini.UpdateFile();
        }
        Tf_usereditor editor;
        QVERIFY(editor.width() >= 420 && editor.height() >= 560);
    }

    void theDataFolderCannotBeShared_data()
    {
        QTest::addColumn<QString>("folder"); // relative to the test's folder; "/" alone is the root
        QTest::addColumn<bool>("refused");
        QTest::newRow("the data folder") << "data/" << true;
        QTest::newRow("the data folder without its slash") << "data" << true;
        QTest::newRow("a folder inside it") << "data/icon-cache/" << true;
        // An empty text yields the test's own folder, the parent of data/. Sharing it would share
        // the data folder along with it.
        QTest::newRow("a folder that contains it") << "" << true;
        QTest::newRow("the root") << "/" << true;
        // The link and the spelling with dots lead to the same folder under other names, so a
        // comparison of the texts alone does not find them.
        QTest::newRow("a link to it") << "link-to-data/" << true;
        QTest::newRow("a spelling with dots") << "bin/../data/" << true;
        QTest::newRow("a sibling") << "bin/" << false;
        // "data-other" begins with "data", so a plain comparison of the beginnings would refuse
        // it. Whole folder names have to be compared.
        QTest::newRow("a sibling whose name starts alike") << "data-other/" << false;
    }

    void theDataFolderCannotBeShared()
    {
        QFETCH(QString, folder);
        QFETCH(bool, refused);
        // Creating folders that exist already is no error, so this can run again for each row.
        std::filesystem::create_directories(path("data/icon-cache"));
        std::filesystem::create_directories(path("data-other"));
        std::error_code ec;
        // From the second row on the link exists and the call fails. Passing ec keeps that from
        // throwing, and the result is not looked at.
        std::filesystem::create_directory_symlink(path("data"), path("link-to-data"), ec);
        // "/" is taken as it stands; the other rows are put behind the test's folder, whose path
        // ends with a slash.
        const QString full = folder == QStringLiteral("/") ? folder : QString::fromStdString(path("")) + folder;
        // Recognises the box by its kind and two words of its text, so the rest of the wording may
        // change.
        const auto isDataFolderBox = [](const dialogs::Call &call)
        { return call.kind == dialogs::Kind::Error && call.text.contains(QStringLiteral("data folder")); };

        const auto editor = shownEditor();
        editor->clearForNew();
        dialogs::Script script;

        // New: the line is not added, a box says why.
        editor->Folder->setText(full);
        editor->Alias->setText(QStringLiteral("x"));
        QTest::mouseClick(editor->NewButton, Qt::LeftButton);
        auto calls = script.takeCalls();
        QCOMPARE(lines(*editor).size(), refused ? 0 : 1);
        // The size is tested first, so calls[0] is not touched when no box came.
        QCOMPARE(calls.size() == 1 && isDataFolderBox(calls[0]), refused);

        // Browse: the chosen folder does not reach the field.
        editor->Folder->clear();
        script.answer(full);
        QTest::mouseClick(editor->BrowseButton, Qt::LeftButton);
        calls = script.takeCalls();
        // A refused folder makes two calls, the chooser and the error box; an accepted one the
        // chooser alone.
        QCOMPARE(calls.size(), refused ? std::size_t{2} : std::size_t{1});
        QCOMPARE(editor->Folder->text().isEmpty(), refused);

        // Apply: a line read from an account holds it back, with the box, until the line goes.
        TUserData user;
        user.user = "anna";
        // fillFrom takes lines over without the check that New makes. This is how an account saved
        // earlier can bring such a line to Apply.
        user.virtualdir = "x=" + full.toStdString() + ";";
        editor->fillFrom(user);
        // A text left in the folder field would make Apply ask whether to add it, and the expected
        // number of calls would no longer hold.
        editor->Folder->clear();
        QTest::mouseClick(editor->ApplyButton, Qt::LeftButton);
        calls = script.takeCalls();
        // Execute tells whether Apply went through, and it stays false while the line is in the
        // list.
        QCOMPARE(editor->Execute, !refused);
        QCOMPARE(calls.size() == 1 && isDataFolderBox(calls[0]), refused);
    }

    void applyRefusesWhatWouldMakeABrokenAccount_data()
    {
        // Each row gives the user name, the list lines and a part of the expected error text.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("box"); // a part of the error box's text; empty: applied
        QTest::newRow("an empty user name") << "" << QStringList{"m=/srv/m/"} << "\"Username:\"";
        QTest::newRow("a name another account has") << "bob" << QStringList{} << "An account named bob exists";
        // Account names are compared exactly: "Bob" is accepted next to the existing "bob".
        // Aliases, in contrast, are matched without regard to letter case.
        QTest::newRow("a name differing in letter case") << "Bob" << QStringList{} << "";
        QTest::newRow("a line without alias") << "carl" << QStringList{"m=/srv/m/", "=/srv/x/"} << "\"Alias:\"";
        // A line without the sign is treated like one with an empty alias and leads to the same
        // box.
        QTest::newRow("a line without \"=\"") << "carl" << QStringList{"/srv/x/"} << "\"Alias:\"";
        QTest::newRow("a sound account") << "carl" << QStringList{"m=/srv/m/"} << "";
    }

    void applyRefusesWhatWouldMakeABrokenAccount()
    {
        QFETCH(QString, user);
        QFETCH(QStringList, entries);
        QFETCH(QString, box);
        Tf_usereditor editor;
        editor.clearForNew();
        // The names already taken by other accounts, which the editor cannot know unless it is
        // told.
        editor.setOtherNames({QStringLiteral("anna"), QStringLiteral("bob")});
        editor.Username->setText(user);
        // Put straight into the list, since New would not let the faulty lines in.
        editor.VirtualDirectories->addItems(entries);
        dialogs::Script script;
        QTimer::singleShot(0, &editor,
                           [&]
                           {
                               QTest::mouseClick(editor.ApplyButton, Qt::LeftButton);
                               // Without this a refused Apply would leave exec waiting for good.
                               // It does not disturb the check, because reject leaves Execute
                               // false.
                               if (editor.isVisible()) editor.reject(); // refused: the dialog stayed open
                           });
        editor.exec();
        const auto calls = script.takeCalls();
        // An empty expected text means the account was accepted, so Execute must be set exactly in
        // those rows.
        QCOMPARE(editor.Execute, box.isEmpty());
        if (box.isEmpty())
            QVERIFY(calls.empty());
        else
        {
            QCOMPARE(calls.size(), std::size_t{1});
            QCOMPARE(calls[0].kind, dialogs::Kind::Error);
            QVERIFY2(calls[0].text.contains(box), qPrintable(calls[0].text));
        }
    }

    void applyOffersToAddAFolderTypedButNotAdded()
    {
        struct Case
        {
            bool answer;
            QStringList expected;
        };
        // Both answers start from the same list of one line. With Yes the typed folder joins it
        // under its own name, "new"; with No the list stays as it is.
        for (const Case &c : {Case{true, {"m=/srv/m/", "new=/srv/new/"}}, Case{false, {"m=/srv/m/"}}})
        {
            Tf_usereditor editor;
            editor.clearForNew();
            editor.Username->setText(QStringLiteral("anna"));
            editor.VirtualDirectories->addItem(QStringLiteral("m=/srv/m/"));
            dialogs::Script script;
            // The answer is queued before exec, because the question comes up while that call is
            // blocking.
            script.answer(c.answer);
            QTimer::singleShot(0, &editor,
                               [&]
                               {
                                   // Typed inside the timer, since showing the dialog empties the
                                   // folder and alias fields.
                                   editor.Folder->setText(QStringLiteral("/srv/new/"));
                                   QTest::mouseClick(editor.ApplyButton, Qt::LeftButton);
                               });
            editor.exec();
            const auto calls = script.takeCalls();
            QCOMPARE(calls.size(), std::size_t{1});
            QCOMPARE(calls[0].kind, dialogs::Kind::Question);
            QVERIFY(calls[0].text.contains(QStringLiteral("/srv/new/")));
            QVERIFY(editor.Execute); // applied either way: the operator decided about the line
            QCOMPARE(lines(editor), c.expected);
        }

        // A line clicked for editing (its alias and folder in the fields) is no new folder.
        Tf_usereditor editor;
        editor.clearForNew();
        editor.Username->setText(QStringLiteral("anna"));
        editor.VirtualDirectories->addItem(QStringLiteral("m=/srv/m/"));
        dialogs::Script script;
        QTimer::singleShot(0, &editor,
                           [&]
                           {
                               // Calls the click handler directly, after the showing for the same
                               // reason. The fields then hold "m" and "/srv/m/", which the list
                               // has already.
                               editor.entryClicked(editor.VirtualDirectories->item(0));
                               QTest::mouseClick(editor.ApplyButton, Qt::LeftButton);
                           });
        editor.exec();
        QVERIFY(script.takeCalls().empty());
        QVERIFY(editor.Execute);
    }

    void anAliasFromTheFolderNameWhereThereIsOne()
    {
        const auto editor = shownEditor();
        editor->clearForNew();
        dialogs::Script script;
        editor->Folder->setText(QStringLiteral("/srv/Holiday Photos/"));
        QTest::mouseClick(editor->NewButton, Qt::LeftButton);
        // The last part of the path is taken whole, with its blank and its letter case.
        QCOMPARE(lines(*editor), QStringList{QStringLiteral("Holiday Photos=/srv/Holiday Photos/")});

        // A folder without a name of its own: the box names the alias field, nothing is added.
        SetMainpath(path("data/"));
        editor->Folder->setText(QStringLiteral("//"));
        QTest::mouseClick(editor->NewButton, Qt::LeftButton);
        const auto calls = script.takeCalls();
        // The one line is that of the first step, so "//" added nothing.
        QCOMPARE(lines(*editor).size(), 1);
        QCOMPARE(calls.size(), std::size_t{1});
    }

    void theFirstFieldHasTheFocusAtEveryShowing()
    {
        Tf_usereditor editor;
        // Apply refuses an empty user name, and the dialog would then stay open and block the loop
        // below.
        editor.Username->setText(QStringLiteral("anna"));
        // The same dialog is shown twice, because a second showing could otherwise start where the
        // first one ended.
        for (int showing = 0; showing < 2; ++showing)
        {
            QWidget *focused = nullptr;
            QTimer::singleShot(0, &editor,
                               [&]
                               {
                                   // Noted before the focus is moved and compared after exec has
                                   // returned.
                                   focused = editor.focusWidget();
                                   editor.ApplyButton->setFocus(); // where the last showing ended
                                   // Space presses the focused button, which applies and closes
                                   // the dialog.
                                   QTest::keyClick(editor.ApplyButton, Qt::Key_Space);
                               });
            editor.exec();
            QCOMPARE(focused, editor.Username);
        }
    }

    void theTabOrderFollowsTheWork()
    {
        const auto editor = shownEditor();
        // The order in which the controls are worked through. Browse comes before the folder
        // field, as it can fill that field.
        const std::vector<QWidget *> expected = {editor->Username,     editor->Password,     editor->GenerateButton,
                                                 editor->Nickname,     editor->BrowseButton, editor->Folder,
                                                 editor->Alias,        editor->NewButton,    editor->VirtualDirectories,
                                                 editor->ModifyButton, editor->DeleteButton, editor->AllowUploadFiles};
        // Tab from each control reaches the next, as the keyboard goes.
        for (std::size_t i = 0; i + 1 < expected.size(); ++i)
        {
            // The focus is set anew for each step, so every pair is tested by itself. The number
            // printed on failure is the place in the list where the order breaks.
            expected[i]->setFocus(Qt::TabFocusReason);
            QTest::keyClick(expected[i], Qt::Key_Tab);
            QVERIFY2(editor->focusWidget() == expected[i + 1], qPrintable(QString::number(i)));
        }
    }

    void everyButtonAndCheckBoxHasItsOwnMnemonic()
    {
        Tf_usereditor editor;
        const QStringList captions{
            "Generate",     "Browse",           "New",          "Modify",           "Delete",     "Apply", "Cancel",
            "Upload Files", "Create Directory", "Delete Files", "Delete Directory", "Share Links"};
        QStringList shown;
        std::set<QChar> letters;
        // Check boxes are abstract buttons too, so this one search covers both kinds.
        for (QAbstractButton *b : editor.findChildren<QAbstractButton *>())
        {
            const QString text = b->text();
            const qsizetype mark = text.indexOf(u'&');
            // There has to be a letter after the mark, since the next line reads it.
            QVERIFY2(mark >= 0 && mark + 1 < text.size(), qPrintable(text));
            // insert reports false when the letter is taken. Lower case is used because Alt with a
            // letter makes no difference between "N" and "n".
            QVERIFY2(letters.insert(text[mark + 1].toLower()).second, qPrintable(text)); // not shared
            shown << pane::withoutMnemonic(text);
        }
        // Both lists are sorted because the order of the children says nothing about the captions.
        // A button added to the editor has to be added to the captions above.
        shown.sort();
        QStringList expected = captions;
        expected.sort();
        QCOMPARE(shown, expected); // the captions' words are the design's

        // Alt and the letter presses the button.
        editor.show();
        editor.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&editor));
        // An empty field, so that the text found below can come from the shortcut alone.
        editor.Password->clear();
        editor.Username->setFocus();
        QTest::keyClick(editor.windowHandle(), Qt::Key_G, Qt::AltModifier); // as the window system delivers it
        // Eight characters are the four letters and four digits of a generated password. The check
        // is repeated until they appear or the time runs out.
        QTRY_COMPARE(editor.Password->text().size(), 8);                    // a mnemonic clicks as an animation
    }

    void noTwoControlsShareAnAccessibleName()
    {
        Tf_usereditor editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        // The class is kept next to the name to help when looking at a clash in a debugger; the
        // test itself needs the names.
        std::map<QString, QString> seen; // name, class
        // A std::function rather than auto, because the function calls itself by name for the
        // children of each node.
        const std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *node)
        {
            for (int i = 0; i < node->childCount(); ++i)
            {
                QAccessibleInterface *child = node->child(i);
                // The interface may give null for a child, which is skipped.
                if (!child) continue;
                const QAccessible::Role role = child->role();
                const bool control = role == QAccessible::PushButton || role == QAccessible::CheckBox ||
                                     role == QAccessible::EditableText || role == QAccessible::List;
                // Hidden controls are left out, since a screen reader does not offer them. That is
                // also why the editor is shown first.
                if (control && child->state().invisible == 0)
                {
                    const QString name = child->text(QAccessible::Name);
                    QVERIFY2(!name.isEmpty(), qPrintable(child->object()->metaObject()->className()));
                    // emplace reports false when the name is in the map, which is the clash this
                    // test looks for.
                    QVERIFY2(seen.emplace(name, child->object()->metaObject()->className()).second, qPrintable(name));
                }
                // Goes on below each node, control or not, since controls may sit inside plain
                // containers.
                walk(child);
            }
        };
        walk(QAccessible::queryAccessibleInterface(&editor));
        // Shows that the walk reached the controls at all. An empty tree would otherwise pass
        // without a check.
        QVERIFY(seen.count(QStringLiteral("Folder")) && seen.count(QStringLiteral("Virtual Directories")));
        QVERIFY(seen.count(QStringLiteral("Apply")));
    }

    void fitsALaptopScreenAtItsSmallestSize()
    {
        // Run with QT_FONT_DPI=144 too: then the fonts are half as large again as at 96 DPI (the
        // desktop's usual 11-point font is 22 pixels high).
        const QFont before = QApplication::font();
        QFont large = before;
        large.setPointSize(11);
        QApplication::setFont(large);
        // Puts the font back when the function ends, also when a failed check leaves it early. The
        // font belongs to the whole application and would change later tests.
        const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
        Tf_usereditor editor;
        const QSize smallest = editor.minimumSize();
        // The smallest size must fit into 1280 by 760, and the real size is printed when it does
        // not.
        QVERIFY2(smallest.width() <= 1280 && smallest.height() <= 760,
                 qPrintable(QStringLiteral("%1x%2").arg(smallest.width()).arg(smallest.height())));
        editor.resize(smallest);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        const QRect window = editor.rect();
        for (QAbstractButton *b : editor.findChildren<QAbstractButton *>())
        {
            // A button's position is relative to its parent, so it is mapped to the editor before
            // the comparison with the editor's own rectangle.
            const QRect area(b->mapTo(&editor, QPoint(0, 0)), b->size());
            QVERIFY2(window.contains(area) && b->isVisible(), qPrintable(b->text()));
            // Push buttons must be as wide as their captions need. Check boxes are exempt from the
            // width test here, but not from lying inside the window.
            QVERIFY2(b->width() >= b->sizeHint().width() || qobject_cast<QCheckBox *>(b), qPrintable(b->text()));
        }
        // The picture is saved when a folder is named in the environment and the run uses 144 DPI;
        // other runs skip this step.
        const QString shots = qEnvironmentVariable("QUILLFEN_SCREENSHOTS");
        if (!shots.isEmpty() && qEnvironmentVariableIntValue("QT_FONT_DPI") == 144)
            QVERIFY(editor.grab().save(shots + QStringLiteral("/user-editor-144dpi-smallest.png")));
    }

    void layoutAndNames_data()
    {
        QTest::addColumn<int>("points");
        // Two font sizes, since the space a caption needs grows with the font while a fixed width
        // would not.
        QTest::newRow("9 pt") << 9;
        QTest::newRow("12 pt") << 12;
    }

    void layoutAndNames()
    {
        QFETCH(int, points);
        QFont font = QApplication::font();
        font.setPointSize(points);
        Tf_usereditor editor;
        // Set on this editor alone, so the application's font needs no restoring. It comes before
        // the minimum size is read, which has to follow the font.
        editor.setFont(font);
        QCOMPARE(editor.windowTitle(), QStringLiteral("User Editor"));
        QVERIFY(editor.minimumWidth() >= 420 && editor.minimumHeight() >= 560);

        // At its smallest size every caption fits.
        editor.resize(editor.minimumSize());
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        for (QLabel *label : editor.findChildren<QLabel *>())
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
        // At the smallest size check boxes are held to their full width too, unlike in the laptop
        // test with its larger font.
        for (QAbstractButton *b : editor.findChildren<QAbstractButton *>())
            QVERIFY2(b->width() >= b->sizeHint().width() && b->height() >= b->minimumSizeHint().height(),
                     qPrintable(b->text()));

        // Every control has an accessible name: a button or box its caption (without the mnemonic mark),
        // a field its label.
        for (QAbstractButton *b : editor.findChildren<QAbstractButton *>())
            QCOMPARE(b->accessibleName(), pane::withoutMnemonic(b->text()));
        // Each field with the words of its label, punctuation included, as the accessible name
        // takes them over unchanged.
        const std::vector<std::pair<QWidget *, QString>> named = {
            {editor.Username, QStringLiteral("Username:")},
            {editor.Password, QStringLiteral("Password:")},
            {editor.Nickname, QStringLiteral("Nick:")},
            {editor.Folder, QStringLiteral("Folder")},
            {editor.Alias, QStringLiteral("Alias:")},
            {editor.VirtualDirectories, QStringLiteral("Virtual Directories")},
            {editor.TransferSpeed, QStringLiteral("Transfer speed limitter (bytes/sec, 0 = no limitation):")},
        };
        for (const auto &[widget, name] : named)
            QCOMPARE(widget->accessibleName(), name);
        // The six are Username, Password, Nickname, Folder, Alias and TransferSpeed. A seventh
        // field fails here and so has to be given a place in the table above.
        QCOMPARE(editor.findChildren<QLineEdit *>().size(), 6);
        // A buddy is the control a label belongs to. The heading over the check boxes names a
        // group and not one control, so it is the one label allowed without.
        for (QLabel *label : editor.findChildren<QLabel *>())
            QVERIFY2(label->buddy() || label->text() == QStringLiteral("Access Rights and Options:"),
                     qPrintable(label->text()));
    }
};

QTEST_MAIN(UserEditorTest)
#include "u_usereditor_test.moc"
