// The settings dialog, offscreen: showing, Apply with its logo copy, the log viewer, the MIME list,
// the numeric fields, the log-in start file and the window position.

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/u_servercore.h"
#include "config/u_data.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "support/data_folder.h"
#include "support/http_client.h"
#include "transfers/u_statistics.h"
#include "ui/u_autostart.h"
#include "ui/u_dialogs.h"
#include "ui/u_pane.h"
#include "ui/u_positions.h"
#include "ui/u_settings.h"

using dialogs::Kind;

namespace
{
} // namespace

// Drives the real settings dialog through its named controls and checks what reaches the settings
// record, Settings.List, the log queue and other files. Before each test init() starts with fresh
// settings and a new dialog, and cleanup() takes both down. A typical test changes the record,
// shows the dialog, which fills its fields from the record, edits fields, clicks Apply and reads
// the result back. Message boxes and file choosers are answered and recorded by dialogs::Script.
// The temporary folder is shared by the whole run, so files that init() does not remove stay for
// later tests.
class SettingsDialogTest : public QObject
{
    Q_OBJECT

private:
    // Must remain the first member: the two environment overrides below are built from its path,
    // and members are initialised in the order of their declaration.
    TempDir m_dir;
    // The test's world: the home, data and configuration folders inside the temporary folder.
    ScopedEnv m_home{"HOME", m_dir.path().string()};
    // The log-in start file is expected under this folder, so the tests never touch the autostart
    // folder of the person who runs them.
    ScopedEnv m_configHome{"XDG_CONFIG_HOME", path("config")};
    // Owned here so that a test can destroy and rebuild the dialog in its middle, as the window
    // position and font tests do.
    std::unique_ptr<Tf_settings> m_dialog;

    std::string path(const std::string &name) const { return m_dir.file(name); }
    // Ends with a slash because the tests append file names to it directly, and the same text is
    // handed to SetMainpath.
    std::string dataFolder() const { return path("data/Quillfen/"); }

    // Looks a control up by object name and type together. A wrong name or type ends the whole run
    // through qFatal, so callers may use the result without a null check.
    template <class T> T *child(const char *name) const
    {
        T *found = m_dialog->findChild<T *>(QLatin1String(name));
        if (!found) qFatal("no control %s", name);
        return found;
    }
    // Sends a real press and release, so the button's own handler runs just as it does for a user.
    void click(const char *name) { QTest::mouseClick(child<QPushButton>(name), Qt::LeftButton); }
    // Reads the complete "extension=type" line kept as user data on the first column, in the order
    // shown. The two visible columns hold only the halves of it.
    QStringList mimeLines() const
    {
        QStringList lines;
        auto *list = child<QTreeWidget>("mimelist");
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            lines.append(list->topLevelItem(i)->data(0, Qt::UserRole).toString());
        return lines;
    }
    // Replaces one value and writes the rest of the record back unchanged. It has to be called
    // before the dialog is shown, since showing is what fills the list. Entries have the form
    // ".a=x/a;" one after another.
    void setMimeList(const std::string &mimelist)
    {
        TSettingsValues v = SettingsGetAll();
        v.mimelist = mimelist;
        SettingsSetAll(v);
    }

private slots:
    // Runs once before all tests. The locale is fixed so that texts such as "15.0 min" do not
    // depend on the machine, and the folders made here stay for the whole run.
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        std::filesystem::create_directories(dataFolder() + "icon-cache");
        std::filesystem::create_directories(path("bin"));
    }

    // Runs before each test and each data row. The settings are created first, then the folders
    // are set, then files left by an earlier test are removed, and the dialog is built last so
    // that it starts from this clean state.
    void init()
    {
        LogQueueInit();
        SettingsInit();
        SetMainpath(dataFolder());
        SetAppFolder(path("bin/"));
        positions::resetFileChoice();
        // cancelStoresNothing relies on this file being absent at its start, and a file saved by
        // an earlier test would break it.
        std::filesystem::remove(dataFolder() + "Settings.List");
        autostart::remove();
        m_dialog = std::make_unique<Tf_settings>();
    }

    // Undoes init() in reverse: the dialog goes while the settings and the log queue still exist.
    // A test may already have reset the dialog, and resetting an empty pointer does nothing.
    void cleanup()
    {
        m_dialog.reset();
        SettingsFree();
        LogQueueFree();
    }

    void showingFillsEveryFieldAndTheLogView()
    {
        TSettingsValues v = SettingsGetAll();
        v.ServerName = "Anna's files";
        v.Port = 8123;
        // 900000 milliseconds divided by 60000 give the 15.0 minutes expected below.
        v.SessionTimeout = 900000;
        v.previewpictures = true;
        v.deniedfiles = "*.sh";
        // Deliberately out of alphabetical order, to show that filling the list does not sort it.
        v.mimelist = ".b=x/b;.a=x/a;";
        v.https = true;
        v.certfile = "/etc/quillfen/fullchain.pem";
        v.keyfile = "/etc/quillfen/privkey.pem";
        SettingsSetAll(v);
        // Shows that the label is computed by the field's change and not set when the dialog is
        // built. Showing the dialog then fills the field, and that change writes the label.
        QCOMPARE(child<QLabel>("minutes")->text(), QString()); // empty until the field first changes
        m_dialog->show();
        QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(child<QLineEdit>("servername")->text(), QStringLiteral("Anna's files"));
        QCOMPARE(child<QLineEdit>("port")->text(), QStringLiteral("8123"));
        QCOMPARE(child<QLineEdit>("sessiontimeout")->text(), QStringLiteral("900000"));
        QCOMPARE(child<QLabel>("minutes")->text(), QStringLiteral("15.0 min"));
        QVERIFY(child<QCheckBox>("previewpictures")->isChecked());
        QCOMPARE(child<QLineEdit>("denied_files")->text(), QStringLiteral("*.sh"));
        QVERIFY(child<QCheckBox>("https")->isChecked());
        QCOMPARE(pane::withoutMnemonic(child<QCheckBox>("https")->text()), QStringLiteral("Use HTTPS"));
        QCOMPARE(child<QLineEdit>("certfile")->text(), QStringLiteral("/etc/quillfen/fullchain.pem"));
        QCOMPARE(child<QLineEdit>("keyfile")->text(), QStringLiteral("/etc/quillfen/privkey.pem"));
        // The listing font can be seen but not edited, because Apply stores a fixed value for it.
        QVERIFY(!child<QLineEdit>("font_listing")->isEnabled());
        QCOMPARE(mimeLines(), (QStringList{".b=x/b", ".a=x/a"})); // as stored, not sorted
        QCOMPARE(child<QPlainTextEdit>("logview")->toPlainText(), QStringLiteral("Log not opened yet for viewing."));
        QCOMPARE(pane::withoutMnemonic(child<QCheckBox>("loginstart")->text()), QStringLiteral("Start On Log-in"));
        QVERIFY(!child<QCheckBox>("loginstart")->isChecked());

        // The order matters as well as the names: other tests pick a page by its index, such as 0
        // for General and 4 for the MIME table.
        const QStringList tabs{"General", "Log", "Appearance", "File Filtering", "Mime Table"};
        QCOMPARE(m_dialog->pages()->count(), tabs.size());
        for (int i = 0; i < tabs.size(); ++i)
            QCOMPARE(m_dialog->pages()->tabText(i), tabs.at(i));
        QVERIFY(m_dialog->minimumWidth() >= 380 && m_dialog->minimumHeight() >= 482);
    }

    void everyControlHasAnAccessibleName()
    {
        // Goes through all descendants, so a control added to any page later is checked without
        // changing this test.
        for (QWidget *w : m_dialog->findChildren<QWidget *>())
        {
            if (qobject_cast<QLineEdit *>(w) || qobject_cast<QPushButton *>(w) || qobject_cast<QCheckBox *>(w) ||
                qobject_cast<QTreeWidget *>(w) || qobject_cast<QPlainTextEdit *>(w))
            {
                // A spin box holds a line edit of its own, which is part of that control and needs
                // no separate name.
                if (w->parent() && qobject_cast<QAbstractSpinBox *>(w->parent())) continue;
                QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
            }
        }
        QCOMPARE(child<QLineEdit>("servername")->accessibleName(), QStringLiteral("Server Name:"));
        QCOMPARE(child<QPushButton>("openlog")->accessibleName(), QStringLiteral("Open Log File"));
        QCOMPARE(child<QLineEdit>("certfile")->accessibleName(), QStringLiteral("Certificate File:"));
        QCOMPARE(child<QLineEdit>("keyfile")->accessibleName(), QStringLiteral("Key File:"));
        // The key file's browse button keeps a name of its own and refers to its field in the
        // description.
        QCOMPARE(child<QPushButton>("browsekey")->accessibleDescription(), QStringLiteral("Key File:"));
        QCOMPARE(child<QLineEdit>("publicaddress")->accessibleName(), QStringLiteral("Public Address:"));
    }

    void aScreenReaderHearsEveryLabelAndNoNameTwice()
    {
        m_dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
        child<QLineEdit>("sessiontimeout")->setText(QStringLiteral("120000"));
        // Every label: its name is what it shows (the value label with its meaning).
        for (QLabel *label : m_dialog->findChildren<QLabel *>())
        {
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(label);
            const QString name = node->text(QAccessible::Name);
            // Contained, not equal: the minutes label shows "2.0 min" but is announced with
            // "Session Timeout:" in front, since a bare number would tell a listener nothing.
            QVERIFY2(name.contains(label->text()), qPrintable(name + QStringLiteral(" / ") + label->text()));
        }
        QCOMPARE(QAccessible::queryAccessibleInterface(child<QLabel>("minutes"))->text(QAccessible::Name),
                 QStringLiteral("Session Timeout: 2.0 min"));
        // Changing the field again proves that the spoken name is renewed together with the label
        // and not set just once.
        child<QLineEdit>("sessiontimeout")->setText(QStringLiteral("90000"));
        QCOMPARE(QAccessible::queryAccessibleInterface(child<QLabel>("minutes"))->text(QAccessible::Name),
                 QStringLiteral("Session Timeout: 1.5 min"));

        // Fields, buttons, boxes and lists: a name each, none shared within the window.
        std::map<QString, QString> seen;
        // A std::function because the lambda calls itself. A failed check inside it returns from
        // the current level only, though the test is still marked as failed.
        const std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *node)
        {
            for (int i = 0; i < node->childCount(); ++i)
            {
                QAccessibleInterface *item = node->child(i);
                // A child index may yield no interface, and calling role() on null would crash.
                if (!item) continue;
                const QAccessible::Role role = item->role();
                if (role == QAccessible::PushButton || role == QAccessible::CheckBox ||
                    role == QAccessible::EditableText || role == QAccessible::List || role == QAccessible::Tree)
                {
                    const QString name = item->text(QAccessible::Name);
                    QVERIFY2(!name.isEmpty(), item->object()->objectName().toUtf8().constData());
                    // emplace keeps the first entry when the name is already there. Then fresh is
                    // false and at points to the earlier control, so the message can name both.
                    const auto [at, fresh] = seen.emplace(name, item->object()->objectName());
                    QVERIFY2(fresh, qPrintable(name + QStringLiteral(": ") + at->second + QStringLiteral(" and ") +
                                               item->object()->objectName()));
                }
                // Descends into every item and not only into named controls, because the fields
                // sit inside pages and groups that are not collected themselves.
                walk(item);
            }
        };
        walk(QAccessible::queryAccessibleInterface(m_dialog.get()));
        // Two fields are both labelled "Title", so the group's caption in front is what keeps
        // their names apart. at() throws if a name was not collected.
        QCOMPARE(seen.at(QStringLiteral("Html Formatting: Title")), QStringLiteral("font_title"));
        QCOMPARE(seen.at(QStringLiteral("Table Colors: Title")), QStringLiteral("color_title"));
        QCOMPARE(seen.at(QStringLiteral("Allowed to upload to server: Mask(s)")), QStringLiteral("allowed_files"));
        QCOMPARE(seen.at(QStringLiteral("Not allowed to upload: Mask(s)")), QStringLiteral("denied_files"));
        QCOMPARE(seen.at(QStringLiteral("Browse Key File")), QStringLiteral("browsekey"));
    }

    void everyButtonAndCheckBoxOfAPageHasItsOwnMnemonic()
    {
        // Alt and a letter reach the controls of the page in view and the dialog's own buttons.
        const QList<QAbstractButton *> common{child<QPushButton>("apply"), child<QPushButton>("cancel")};
        // The set of letters starts empty for each page, so two pages may share a letter, but none
        // may clash with another control of its page or with Apply and Cancel.
        for (int page = 0; page < m_dialog->pages()->count(); ++page)
        {
            QList<QAbstractButton *> buttons = m_dialog->pages()->widget(page)->findChildren<QAbstractButton *>();
            buttons += common;
            std::set<QChar> letters;
            for (QAbstractButton *b : buttons)
            {
                const QString text = b->text();
                const qsizetype mark = text.indexOf(u'&');
                // There must be a mark with a character after it, because the next check reads
                // that character.
                QVERIFY2(mark >= 0 && mark + 1 < text.size(), qPrintable(text));
                // Lower-cased first, since Alt with a letter does not tell capitals apart.
                // insert() reports false when the letter is already taken.
                QVERIFY2(letters.insert(text[mark + 1].toLower()).second, qPrintable(text));
                // The mark belongs to the visible text only and would be read aloud if it stayed
                // in the spoken name.
                QCOMPARE(b->accessibleName().contains(u'&'), false);
            }
        }
        m_dialog->show();
        m_dialog->activateWindow();
        // Shortcuts work only in the active window, so the key must not be sent before this wait
        // ends.
        QVERIFY(QTest::qWaitForWindowActive(m_dialog.get()));
        m_dialog->pages()->setCurrentIndex(0);
        const bool before = child<QCheckBox>("https")->isChecked();
        // Focus is put into a text field first, to show that Alt+U reaches the check box even
        // while someone is typing.
        child<QLineEdit>("servername")->setFocus();
        QTest::keyClick(m_dialog->windowHandle(), Qt::Key_U, Qt::AltModifier); // as the window system delivers it
        QTRY_COMPARE(child<QCheckBox>("https")->isChecked(), !before);         // a mnemonic clicks as an animation
    }

    void fitsALaptopScreenAtItsSmallestSize()
    {
        // Run with QT_FONT_DPI=144 too, where the desktop's usual 11-point font is 22 pixels high.
        // The pages scroll; Apply and Cancel stay in view.
        const QFont before = QApplication::font();
        QFont large = before;
        large.setPointSize(11);
        QApplication::setFont(large);
        // Built anew after the font change, so that its layout is computed from the larger font
        // from the start. The assignment destroys the dialog made by init().
        m_dialog = std::make_unique<Tf_settings>();
        // Takes the larger value in each direction: the minimum set on the dialog, or the one its
        // layout asks for. A user cannot make the window smaller than that.
        const QSize smallest = m_dialog->minimumSize().expandedTo(m_dialog->minimumSizeHint());
        QVERIFY2(smallest.width() <= 1280 && smallest.height() <= 760,
                 qPrintable(QStringLiteral("%1x%2").arg(smallest.width()).arg(smallest.height())));
        m_dialog->resize(smallest);
        m_dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
        for (const char *name : {"apply", "cancel"})
        {
            QPushButton *b = child<QPushButton>(name);
            // The button's corner is translated into dialog coordinates and the whole rectangle
            // must lie inside, so a button cut off at the edge fails too.
            QVERIFY2(m_dialog->rect().contains(QRect(b->mapTo(m_dialog.get(), QPoint(0, 0)), b->size())), name);
        }
        const QString shots = qEnvironmentVariable("QUILLFEN_SCREENSHOTS");
        if (!shots.isEmpty() && qEnvironmentVariableIntValue("QT_FONT_DPI") == 144)
            QVERIFY(m_dialog->grab().save(shots + QStringLiteral("/settings-144dpi-smallest.png")));
        // The dialog goes before the old font returns, so it is not laid out again for nothing.
        // cleanup() copes with the empty pointer.
        m_dialog.reset();
        QApplication::setFont(before);
    }

    // The field holds milliseconds and the label minutes with one decimal: 90000 / 60000 gives
    // "1.5 min". An empty field counts as 0. In the last row the leading blanks are skipped and
    // reading stops at the "a", which leaves 60000.
    void minutesLabelFollowsTheTimeoutField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("label");
        QTest::newRow("two minutes") << "120000"
                                     << "2.0 min";
        QTest::newRow("one and a half") << "90000"
                                        << "1.5 min";
        QTest::newRow("empty") << ""
                               << "0.0 min";
        QTest::newRow("leading digits") << "  60000abc"
                                        << "1.0 min";
    }
    void minutesLabelFollowsTheTimeoutField()
    {
        QFETCH(QString, field);
        QFETCH(QString, label);
        m_dialog->show();
        // Setting another value first makes sure the next setText is a real change. Qt sends no
        // change signal for equal text, and the label would then not be tested.
        child<QLineEdit>("sessiontimeout")->setText("1");
        child<QLineEdit>("sessiontimeout")->setText(field);
        QCOMPARE(child<QLabel>("minutes")->text(), label);
    }

    void numericFieldsTakeDigitsAndASignOnlyAtTheStart()
    {
        m_dialog->show();
        auto *port = child<QLineEdit>("port");
        port->clear();
        // Letters and the blank are dropped, and both signs are refused because they come after
        // the 1, which leaves 123.
        QTest::keyClicks(port, "a1-2+3 x");
        QCOMPARE(port->text(), QStringLiteral("123"));
        port->setCursorPosition(0);
        // The same key is accepted now, because the caret stands before the first digit.
        QTest::keyClicks(port, "-");
        QCOMPARE(port->text(), QStringLiteral("-123"));
        QTest::keyClick(port, Qt::Key_Backspace); // the caret is after the sign
        QCOMPARE(port->text(), QStringLiteral("123"));
        // The parser skips blanks, takes a sign and digits and stops at the first other character.
        QCOMPARE(TNumericEdit::valueOf(" -42x"), -42);
        // Text that starts with a letter has no leading number and counts as 0, even though digits
        // follow.
        QCOMPARE(TNumericEdit::valueOf("x42"), 0);
        // A number too large for an int is held at the largest int instead of wrapping round.
        QCOMPARE(TNumericEdit::valueOf("99999999999"), 2147483647);
    }

    void applyWithAnEmptyLogoSavesAndCloses()
    {
        // Has to exist before the click: it stands in for the message boxes and records each call,
        // so an empty list later proves that no box appeared.
        dialogs::Script script;
        m_dialog->show();
        // An empty logo field means there is nothing to look for or copy, so Apply can go straight
        // on to closing. Other tests clear it for the same reason.
        child<QLineEdit>("logofile")->clear();
        child<QLineEdit>("font_title")->setText("<b>");
        click("apply");
        QVERIFY(!m_dialog->isVisible());
        QCOMPARE(m_dialog->result(), int(QDialog::Accepted));
        QVERIFY(script.takeCalls().empty());
        QCOMPARE(SettingsFontTitle(), std::string("<b>"));
        QCOMPARE(SettingsFontListing(), std::string(Tf_settings::ListingFont)); // whatever the field showed
        // Reads the file back independently of the settings record, so both the memory and the
        // disk are checked.
        const TIniFile ini(dataFolder() + "Settings.List");
        QCOMPARE(ini.ReadString("settings", "font_title", ""), std::string("<b>"));
        // Apply writes the MIME list to a file of its own next to Settings.List.
        QVERIFY(std::filesystem::exists(dataFolder() + "mimelisting.lst"));
    }

    void aChangedPortReachesSettingsList()
    {
        m_dialog->show();
        child<QLineEdit>("logofile")->clear();
        child<QLineEdit>("port")->setText("8081");
        click("apply");
        QCOMPARE(SettingsPort(), 8081);
        const TIniFile ini(dataFolder() + "Settings.List");
        QCOMPARE(ini.ReadInteger("settings", "port", 0), 8081);
    }

    void theHttpsFieldsReachSettingsList()
    {
        m_dialog->show();
        child<QLineEdit>("logofile")->clear();
        child<QCheckBox>("https")->setChecked(true);
        child<QLineEdit>("certfile")->setText("/srv/tls/cert.pem");
        child<QLineEdit>("keyfile")->setText("/srv/tls/key.pem");
        click("apply");
        QVERIFY(SettingsHttps());
        QCOMPARE(SettingsCertFile(), std::string("/srv/tls/cert.pem"));
        QCOMPARE(SettingsKeyFile(), std::string("/srv/tls/key.pem"));
        const TIniFile ini(dataFolder() + "Settings.List");
        // A switch is stored as the text "1", not as a word such as true.
        QCOMPARE(ini.ReadString("settings", "https", ""), std::string("1"));
        QCOMPARE(ini.ReadString("settings", "certfile", ""), std::string("/srv/tls/cert.pem"));
        QCOMPARE(ini.ReadString("settings", "keyfile", ""), std::string("/srv/tls/key.pem"));

        // The same dialog object is shown again, and its fields are refilled from the record just
        // saved. The key file is left alone here, so it must survive the second Apply.
        m_dialog->show();
        child<QCheckBox>("https")->setChecked(false);
        child<QLineEdit>("certfile")->clear();
        click("apply");
        // Turning HTTPS off clears no path: only the certificate field that was emptied changes.
        QVERIFY(!SettingsHttps());
        QCOMPARE(SettingsCertFile(), std::string());
        QCOMPARE(SettingsKeyFile(), std::string("/srv/tls/key.pem"));
    }

    // The public address of share links: empty by default and written then too, right after the key
    // file; what is typed is stored as typed.
    void thePublicAddressIsShownAndStoredAsTyped()
    {
        m_dialog->show();
        QCOMPARE(child<QLineEdit>("publicaddress")->text(), QString());
        // The page may not be the one in front, so visibility is asked relative to the page and
        // not to the screen.
        QVERIFY(child<QLineEdit>("publicaddress")->isVisibleTo(m_dialog->pages()->widget(0)));
        child<QLineEdit>("logofile")->clear();
        click("apply");
        const std::string written = readFile(dataFolder() + "Settings.List");
        // The search text spans two lines, so it checks the order of the keys as well as that both
        // values are empty.
        QVERIFY(written.find("keyfile=\npublicaddress=\n") != std::string::npos);

        for (const char *typed : {"files.example.com:8443", "203.0.113.7"})
        {
            m_dialog->show();
            child<QLineEdit>("publicaddress")->setText(QString::fromLatin1(typed));
            click("apply");
            QCOMPARE(SettingsPublicAddress(), std::string(typed));
            QCOMPARE(TIniFile(dataFolder() + "Settings.List").ReadString("settings", "publicaddress", ""),
                     std::string(typed));
            // Throws the record away and loads it from disk, so the text shown next must come from
            // the file and not from memory. The folders are set again in the order init() uses.
            SettingsInit();
            SetMainpath(dataFolder());
            SetAppFolder(path("bin/"));
            SettingsLoad(dataFolder() + "Settings.List");
            m_dialog->show();
            QCOMPARE(child<QLineEdit>("publicaddress")->text(), QString::fromLatin1(typed));
            // Closes without storing, so that the next round shows the dialog afresh with its
            // fields refilled.
            m_dialog->reject();
        }
    }

    // Apply restarts a running server (a stop line, then a start line) only when the HTTPS switch or
    // the certificate or key file changed; the listener reads them at its start. A changed server name
    // or port only says when it takes effect.
    void applyRestartsARunningServerForTheHttpsFields_data()
    {
        // Names one control and the value to give it. For the HTTPS check box "1" stands for
        // checked, while the other controls are line edits that take the text itself.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("restarted");
        QTest::addColumn<bool>("notice"); // "Takes effect at the next Start Server."
        QTest::newRow("https on") << "https"
                                  << "1" << true << true << false;
        QTest::newRow("certificate file") << "certfile"
                                          << "/srv/tls/cert.pem" << true << true << false;
        QTest::newRow("key file") << "keyfile"
                                  << "/srv/tls/key.pem" << true << true << false;
        QTest::newRow("server name only") << "servername"
                                          << "Other" << true << false << true;
        // A stopped server gives neither a restart nor a notice, because its next start reads the
        // new values anyway.
        QTest::newRow("server name, server stopped") << "servername"
                                                     << "Other" << false << false << false;
        QTest::newRow("https on, server stopped") << "https"
                                                  << "1" << false << false << false;
    }
    void applyRestartsARunningServerForTheHttpsFields()
    {
        QFETCH(QString, control);
        QFETCH(QString, value);
        QFETCH(bool, running);
        QFETCH(bool, restarted);
        QFETCH(bool, notice);
        // The statistics have to exist before the core and be freed after it, which is why the
        // core lives in an inner block that ends before StatsFree.
        StatsInit();
        {
            TServerCore core;
            core.SetHandler([](const TRequest &) { return TReply::Html("up"); });
            TSettingsValues v = SettingsGetAll();
            // The port goes into the record before the dialog is shown, so the field repeats it
            // and Apply sees no port change of its own.
            v.Port = FreePort();
            SettingsSetAll(v);
            if (running) core.ToggleServer();
            QCOMPARE(core.Running(), running);
            // Drops the lines written by the first start, so whatever is in the queue later comes
            // from Apply.
            LogQueueClear();

            m_dialog->setServerCore(&core);
            m_dialog->show();
            child<QLineEdit>("logofile")->clear();
            if (control == QLatin1String("https"))
                child<QCheckBox>("https")->setChecked(value == QLatin1String("1"));
            else
                child<QLineEdit>(qPrintable(control))->setText(value);
            click("apply");
            QVERIFY(!m_dialog->isVisible());

            std::vector<std::string> lines;
            std::string text;
            double time = 0;
            // Empties the queue from the oldest line on, so the vector keeps the order in which
            // the lines were logged.
            while (LogQueueGet(text, time))
                lines.push_back(text);
            // Left open after the port number, since the rest of the line is not part of this
            // test.
            const std::string started = "Server started (port: " + std::to_string(v.Port);
            if (restarted)
            {
                QVERIFY(!lines.empty());
                // The stop line must come first. The start line may follow at any later place, so
                // extra lines between them do no harm.
                QCOMPARE(lines.front(), std::string("Server stopped."));
                QVERIFY(std::ranges::any_of(lines, [&](const std::string &line) { return line.starts_with(started); }));
            }
            else if (notice)
                QCOMPARE(lines, std::vector<std::string>{"Takes effect at the next Start Server."});
            else
                QVERIFY(lines.empty());
            // A restart has to end with a running server, and a stopped one must not be started by
            // Apply.
            QCOMPARE(core.Running(), running);
            const TIniFile ini(dataFolder() + "Settings.List");
            // Only the two HTTPS rows switch it on. In the others the stored value stays false,
            // even if a certificate or key path changed.
            QCOMPARE(ini.ReadBool("settings", "https", false), control == QLatin1String("https"));
            if (running) core.ToggleServer();
        }
        StatsFree();
    }

    void aPortAppliedWhileTheServerRunsTakesEffectAtTheNextStart()
    {
        StatsInit();
        {
            TServerCore core;
            core.SetHandler([](const TRequest &) { return TReply::Html("up"); });
            const std::uint16_t first = FreePort();
            TSettingsValues v = SettingsGetAll();
            v.Port = first;
            SettingsSetAll(v);
            // Starts listening on the first port, since the settings are read at this moment.
            core.ToggleServer();
            QVERIFY(core.Running());

            const std::uint16_t second = FreePort();
            m_dialog->setServerCore(&core);
            m_dialog->show();
            child<QLineEdit>("logofile")->clear();
            child<QLineEdit>("port")->setText(QString::number(second));
            // Cleared after the start, so the first line read below is the one written by Apply.
            LogQueueClear();
            click("apply");
            std::string line;
            double time = 0;
            QVERIFY(LogQueueGet(line, time));
            QCOMPARE(line, std::string("Takes effect at the next Start Server."));
            // The record already has the new port, while the running core still reports the old
            // one a few lines further down.
            QCOMPARE(SettingsPort(), int(second));
            QVERIFY(core.Running()); // nothing is restarted
            QCOMPARE(core.Port(), first);
            // A real request shows that the old listener still answers, beyond what the core says
            // about itself.
            QCOMPARE(Exchange(first, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, std::string("up"));

            // Two toggles are a stop and a start. The start picks up the stored port, and only
            // then does the server move to it.
            core.ToggleServer();
            core.ToggleServer();
            QVERIFY(core.Running());
            QCOMPARE(core.Port(), second);
            QCOMPARE(Exchange(second, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, std::string("up"));
        }
        StatsFree();
    }

    void aFailedSaveKeepsTheDialogOpenWithoutABox()
    {
        dialogs::Script script;
        m_dialog->show();
        // Redirected after the dialog is shown and only for the click, so that saving has a target
        // folder that does not exist.
        SetMainpath(path("no such folder/"));
        child<QLineEdit>("logofile")->clear();
        child<QLineEdit>("servername")->setText("Unsaved");
        click("apply");
        // Put back before the checks, because a failing check leaves the function at once.
        SetMainpath(dataFolder());
        QVERIFY(m_dialog->isVisible());
        QVERIFY(script.takeCalls().empty());
        QCOMPARE(SettingsServerName(), std::string("Unsaved")); // the record holds the new values
        // Saving must not create the folder it fails to find.
        QVERIFY(!std::filesystem::exists(path("no such folder")));
    }

    void applyWithAMissingLogoSavesAndStaysOpen()
    {
        dialogs::Script script;
        m_dialog->show();
        child<QLineEdit>("logofile")->setText(QString::fromStdString(path("nowhere.png")));
        child<QLineEdit>("servername")->setText("Changed");
        // The settings are saved before the logo is looked at, so the changed name is on disk
        // although the dialog reports an error and remains open.
        click("apply");
        QVERIFY(m_dialog->isVisible());
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].kind, Kind::Error);
        QCOMPARE(calls[0].text, QStringLiteral("Logo file specified doesn't exist."));
        QCOMPARE(SettingsServerName(), std::string("Changed"));
        const TIniFile ini(dataFolder() + "Settings.List");
        QCOMPARE(ini.ReadString("settings", "servername", ""), std::string("Changed"));
    }

    void applyCopiesTheLogoIntoTheIconCache()
    {
        dialogs::Script script;
        writeFile(path("Logo.PNG"), "picture");
        std::filesystem::remove(dataFolder() + "icon-cache/logo.PNG");
        // An older logo is already there, so the test also covers replacing a file and not just
        // creating one.
        writeFile(dataFolder() + "icon-cache/logo.PNG", "old");
        m_dialog->show();
        child<QLineEdit>("logofile")->setText(QString::fromStdString(path("Logo.PNG")));
        click("apply");
        QVERIFY(!m_dialog->isVisible());
        QVERIFY(script.takeCalls().empty());
        // The copy is named "logo" in lower case, but the extension keeps its letters: Logo.PNG
        // becomes logo.PNG.
        QCOMPARE(readFile(dataFolder() + "icon-cache/logo.PNG"), std::string("picture"));
    }

    void aFailedLogoCopyShowsItsBoxAndStaysOpen()
    {
        dialogs::Script script;
        writeFile(path("logo.gif"), "picture");
        // A folder in the target's place can be neither deleted as a file nor overwritten.
        std::filesystem::create_directories(dataFolder() + "icon-cache/logo.gif/inside");
        m_dialog->show();
        child<QLineEdit>("logofile")->setText(QString::fromStdString(path("logo.gif")));
        click("apply");
        QVERIFY(m_dialog->isVisible());
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].text, QStringLiteral("Failed to copy logo under the icon cache folder.\rPlease make sure "
                                               "disk is not write protected."));
        // The chosen path remains stored although the copy failed, because saving comes before
        // copying.
        QCOMPARE(SettingsLogoFile(), path("logo.gif"));
        // The icon cache lasts for the whole run, so the blocking folder must not stay behind.
        std::filesystem::remove_all(dataFolder() + "icon-cache/logo.gif");
    }

    void cancelStoresNothing()
    {
        m_dialog->show();
        child<QLineEdit>("servername")->setText("Not kept");
        click("cancel");
        QVERIFY(!m_dialog->isVisible());
        // "Quillfen" is the default name given by SettingsInit, so the record is untouched.
        QCOMPARE(SettingsServerName(), std::string("Quillfen"));
        QVERIFY(!std::filesystem::exists(dataFolder() + "Settings.List"));
        m_dialog->show(); // the next showing refills
        QCOMPARE(child<QLineEdit>("servername")->text(), QStringLiteral("Quillfen"));
    }

    void theLogInStartFileIsWrittenAndRemoved()
    {
        const QString file = QString::fromStdString(path("config/autostart/Quillfen.desktop"));
        QCOMPARE(autostart::filePath(), file);
        m_dialog->show();
        child<QLineEdit>("logofile")->clear();
        child<QCheckBox>("loginstart")->setChecked(true);
        click("apply");
        QVERIFY(QFileInfo::exists(file));
        const std::string program = QCoreApplication::applicationFilePath().toStdString();
        // The whole file is compared, so an added, dropped or reordered line fails the test. The
        // program path stands in quotes.
        QCOMPARE(readFile(file.toStdString()),
                 "[Desktop Entry]\nType=Application\nName=Quillfen\nExec=\"" + program + "\"\n");
        struct stat info
        {
        };
        QCOMPARE(::stat(file.toLocal8Bit().constData(), &info), 0);
        // The mask cuts off the file type bits. What remains is read and write for the owner and
        // read for everyone else, with no execute bit.
        QCOMPARE(info.st_mode & 0777, 0644u);

        m_dialog->show();
        // Ticked again after a new showing, which reflects that the start file exists.
        QVERIFY(child<QCheckBox>("loginstart")->isChecked());
        child<QCheckBox>("loginstart")->setChecked(false);
        click("apply");
        QVERIFY(!QFileInfo::exists(file));
        m_dialog->show();
        QVERIFY(!child<QCheckBox>("loginstart")->isChecked());
    }

    void autostartQuotesSpecialCharactersOfTheProgramPath()
    {
        // The blank needs only the quotes. A percent sign is doubled, since a single one starts a
        // field code in an Exec line. The dollar and quote signs get two backslashes in the file:
        // one escapes them inside the quotes, and the general string rule of desktop files doubles
        // it.
        QCOMPARE(
            autostart::entryText("/opt/a b/100%$\"q"),
            QStringLiteral("[Desktop Entry]\nType=Application\nName=Quillfen\nExec=\"/opt/a b/100%%\\\\$\\\\\"q\"\n"));
        // A program that does not exist must not leave a start entry behind.
        autostart::write(QString::fromStdString(path("missing-program")));
        QVERIFY(!autostart::exists());
    }

    void openLogFileShowsTheSavedLogFile()
    {
        m_dialog->show();
        // No log file is there yet, so the viewer shows a sentence about it instead of staying as
        // it was.
        click("openlog");
        QCOMPARE(child<QPlainTextEdit>("logview")->toPlainText(), QStringLiteral("Log file does not exist."));

        TSettingsValues v = SettingsGetAll();
        v.LogFile = path("server.txt");
        SettingsSetAll(v);
        // The literal is split after the byte order mark, because the "1" that follows would
        // otherwise be read as part of the hex escape. The mark must not show in the viewer, and
        // each CR LF arrives as a single line end.
        writeFile(path("server.txt"), "\xEF\xBB\xBF"
                                      "1.1.2026> Server started.\r\n1.1.2026> caf\xC3\xA9\r\n");
        child<QLineEdit>("logfile")->setText("ignored: the saved setting names the file");
        click("openlog");
        QCOMPARE(child<QPlainTextEdit>("logview")->toPlainText(),
                 QStringLiteral("1.1.2026> Server started.\n1.1.2026> caf\u00e9\n"));

        // The length is given because the text contains zero bytes, at which a plain literal would
        // end: two bytes of mark and two for each of the two letters make 6.
        writeFile(path("server.txt"), std::string("\xFF\xFE"
                                                  "a\0b\0",
                                                  6)); // UTF-16 with its mark
        click("openlog");
        QCOMPARE(child<QPlainTextEdit>("logview")->toPlainText(), QStringLiteral("ab"));
    }

    void clearLogDeletesTheFieldsFile()
    {
        dialogs::Script script;
        m_dialog->show();
        // Unlike opening, clearing goes by the field and not by the saved setting, so nothing
        // needs to be applied first.
        child<QLineEdit>("logfile")->setText(QString::fromStdString(path("absent.txt")));
        click("clearlog");
        QVERIFY(script.takeCalls().empty()); // nothing happens

        writeFile(path("clear.txt"), "line\r\n");
        child<QLineEdit>("logfile")->setText(QString::fromStdString(path("clear.txt")));
        click("clearlog");
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].kind, Kind::Information);
        QCOMPARE(calls[0].text, QStringLiteral("Log file deleted."));
        QVERIFY(!std::filesystem::exists(path("clear.txt")));
        // The viewer is emptied along with the file, so it does not go on showing deleted lines.
        QCOMPARE(child<QPlainTextEdit>("logview")->toPlainText(), QString());

        // A folder cannot be deleted as a file, and the saved setting names none.
        std::filesystem::create_directories(path("folder.txt/inside"));
        child<QLineEdit>("logfile")->setText(QString::fromStdString(path("folder.txt")));
        click("clearlog");
        const auto failed = script.takeCalls();
        QCOMPARE(failed.size(), size_t(1));
        QCOMPARE(failed[0].kind, Kind::Error);
        QCOMPARE(failed[0].text, QStringLiteral("Failed to delete log file."));
    }

    void theChoosersFillTheirFields()
    {
        dialogs::Script script;
        m_dialog->show();
        child<QLineEdit>("logfile")->setText("/var/log/old.txt");
        // The answer is queued before the click, because the chooser asks for it while the click
        // is still being handled.
        script.answer(QString::fromStdString(path("new.txt")));
        click("browselogfile");
        child<QLineEdit>("logofile")->setText(QString::fromStdString(path("Logo.PNG")));
        script.answer(QString::fromStdString(path("pic.jpg")));
        click("browselogo");
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[0].kind, Kind::SaveFileName);
        // Only the file name is taken from the field: /var/log/old.txt becomes old.txt in the data
        // folder.
        QCOMPARE(calls[0].start, QString::fromStdString(dataFolder() + "old.txt"));
        QCOMPARE(child<QLineEdit>("logfile")->text(), QString::fromStdString(path("new.txt")));
        QCOMPARE(calls[1].kind, Kind::OpenFileName);
        // The logo chooser, by contrast, starts at the full path in its field.
        QCOMPARE(calls[1].start, QString::fromStdString(path("Logo.PNG")));
        QCOMPARE(child<QLineEdit>("logofile")->text(), QString::fromStdString(path("pic.jpg")));

        script.answer(QString()); // cancelled: the field stays
        click("browselogo");
        QCOMPARE(child<QLineEdit>("logofile")->text(), QString::fromStdString(path("pic.jpg")));
        // Discards the record of the cancelled chooser, so that the count of two below covers the
        // PEM choosers alone.
        script.takeCalls();

        // The certificate and key choosers start at the field's file, or in the data folder.
        child<QLineEdit>("certfile")->clear();
        child<QLineEdit>("keyfile")->setText("/srv/tls/old.key");
        // Both answers are queued at once and used up in order, so the certificate button has to
        // be clicked first.
        script.answer(QString::fromStdString(path("cert.pem")));
        script.answer(QString::fromStdString(path("key.pem")));
        click("browsecert");
        click("browsekey");
        const auto pem = script.takeCalls();
        QCOMPARE(pem.size(), size_t(2));
        QCOMPARE(pem[0].kind, Kind::OpenFileName);
        QCOMPARE(pem[0].text, QStringLiteral("Certificate File"));
        // The certificate field is empty, which leaves the data folder as the starting place.
        QCOMPARE(pem[0].start, QString::fromStdString(dataFolder()));
        QCOMPARE(pem[1].text, QStringLiteral("Key File"));
        QCOMPARE(pem[1].start, QStringLiteral("/srv/tls/old.key"));
        QCOMPARE(child<QLineEdit>("certfile")->text(), QString::fromStdString(path("cert.pem")));
        QCOMPARE(child<QLineEdit>("keyfile")->text(), QString::fromStdString(path("key.pem")));
    }

    void addLowerCasesTheExtensionAndSortsOnce()
    {
        // Stored unsorted, so the order found after the click shows that adding sorts the whole
        // list and does not just insert the new line.
        setMimeList(".zip=application/zip;.htm=text/html;.txt=text/plain;");
        m_dialog->show();
        child<QLineEdit>("mimeextension")->setText(".PNG");
        child<QLineEdit>("mimetype")->setText("image/png");
        click("mimeadd");
        QCOMPARE(mimeLines(),
                 (QStringList{".htm=text/html", ".png=image/png", ".txt=text/plain", ".zip=application/zip"}));
        QCOMPARE(child<QLineEdit>("mimeextension")->text(), QString());
        QCOMPARE(child<QLineEdit>("mimetype")->text(), QString());
        auto *list = child<QTreeWidget>("mimelist");
        QCOMPARE(list->topLevelItem(1)->text(0), QStringLiteral(".png"));
        QCOMPARE(list->topLevelItem(1)->text(1), QStringLiteral("image/png"));

        child<QLineEdit>("mimeextension")->setText(QStringLiteral(".\u00c5\u00c4\u00d6\u00dc\u00c9"));
        child<QLineEdit>("mimetype")->setText("x/Nordic");
        click("mimeadd"); // only A-Z and the four letters are lowered
        // The accented capital E keeps its case while the other four letters change. The type is
        // not lowered either, so "x/Nordic" keeps its capital.
        QVERIFY(mimeLines().contains(QStringLiteral(".\u00e5\u00e4\u00f6\u00fc\u00c9=x/Nordic")));

        child<QLineEdit>("logofile")->clear();
        click("apply");
        // Two neighbouring entries are searched as one text, which checks the sorted order and the
        // separators in the stored form.
        QVERIFY(SettingsGetAll().mimelist.find(".png=image/png;.txt=text/plain;") != std::string::npos);
        // The lookup finds the entry stored as .png although it is asked in capitals.
        QCOMPARE(SettingsMimeType(".PNG"), std::string("image/png"));
    }

    void clickingALineFillsTheFieldsAndModifyReplacesIt()
    {
        setMimeList(".Jpg=image/x-first;.jpg=image/jpeg;.gif=image/gif;");
        m_dialog->show();
        // The MIME page must be in front, or the list would have no laid-out rows for the mouse
        // click to hit.
        m_dialog->pages()->setCurrentIndex(4);
        auto *list = child<QTreeWidget>("mimelist");
        // Clicks the middle of the second line. Its extension is filled in as written, but the
        // type is looked up by name without regard to case, and so comes from the .Jpg line above
        // it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->topLevelItem(1)).center());
        QCOMPARE(child<QLineEdit>("mimeextension")->text(), QStringLiteral(".jpg"));
        QCOMPARE(child<QLineEdit>("mimetype")->text(), QStringLiteral("image/x-first")); // the first equal name
        QCOMPARE(m_dialog->focusWidget(), child<QLineEdit>("mimeextension"));

        child<QLineEdit>("mimetype")->clear();
        click("mimemodify"); // both fields must hold text
        // With one field empty the button changes nothing, and the list is not sorted either.
        QCOMPARE(mimeLines(), (QStringList{".Jpg=image/x-first", ".jpg=image/jpeg", ".gif=image/gif"}));

        child<QLineEdit>("mimeextension")->setText(".JPE");
        child<QLineEdit>("mimetype")->setText("image/jpeg");
        click("mimemodify");
        // The clicked .jpg line has become .jpe and the list is sorted. Case is ignored in the
        // order, as a plain byte comparison would put .Jpg first.
        QCOMPARE(mimeLines(), (QStringList{".gif=image/gif", ".jpe=image/jpeg", ".Jpg=image/x-first"}));
        QCOMPARE(child<QLineEdit>("mimeextension")->text(), QString());
    }

    void deleteRemovesEverySelectedLine()
    {
        setMimeList(".a=x/a;.b=x/b;.c=x/c;.d=x/d;.e=x/e;");
        m_dialog->show();
        auto *list = child<QTreeWidget>("mimelist");
        // Rows 2 and 3 are neighbours on purpose: a deletion that walks forward by index would
        // skip the second of them, since the rows move up after each removal.
        for (int row : {0, 2, 3})
            list->topLevelItem(row)->setSelected(true);
        child<QLineEdit>("mimeextension")->setText(".q");
        click("mimedelete");
        QCOMPARE(mimeLines(), (QStringList{".b=x/b", ".e=x/e"}));
        // Deleting also clears the edit fields, even if their text belongs to none of the deleted
        // lines.
        QCOMPARE(child<QLineEdit>("mimeextension")->text(), QString());
    }

    void thePlaceIsKeptInSectionSettings()
    {
        m_dialog->show();
        m_dialog->move(40, 50);
        m_dialog->resize(600, 700);
        // Taken after the resize and without the window frame, so it holds the size the system
        // really granted. The checks compare with this and not with 600 by 700.
        const QRect place = m_dialog->geometry();
        // Destroying the dialog is what makes it write its place, so the file can be read only
        // after this line.
        m_dialog.reset();
        {
            const TIniFile ini(positions::filePath());
            QCOMPARE(ini.ReadInteger("Settings", "Width", 0), place.width());
            QCOMPARE(ini.ReadInteger("Settings", "Height", 0), place.height());
        }
        m_dialog = std::make_unique<Tf_settings>();
        // The new dialog takes its size from the file while it is being built, before it is shown.
        QCOMPARE(m_dialog->size(), place.size());

        m_dialog->showMaximized();
        m_dialog.reset(); // maximised: nothing written
        const TIniFile ini(positions::filePath());
        // The width from before is still there, so a maximised window does not overwrite the
        // normal size.
        QCOMPARE(ini.ReadInteger("Settings", "Width", 0), place.width());
        m_dialog = std::make_unique<Tf_settings>();
    }
};

// Creates the application object that the widgets need and runs the slots, with init() and
// cleanup() around each test and data row. The .moc include must follow because the class with
// Q_OBJECT is declared in this .cpp.
QTEST_MAIN(SettingsDialogTest)
#include "u_settings_test.moc"
