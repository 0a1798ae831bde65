/*
 * Edits one account in a modal dialog, its shared folders held as "alias=folder" lines in a list
 * widget. A caller fills the controls with clearForNew or fillFrom before showing; showEvent then
 * resets the entry fields and Execute, and after Apply readInto copies the controls into a record.
 * Folder and Alias are scratch fields: New and Modify turn them into a line, and a click loads a
 * line back. Chosen and typed folders pass refuseDataFolder, and apply checks the finished list
 * once more, because lines from a stored account reach it unchecked.
 */
#include "ui/u_usereditor.h"

#include <limits>
#include <string>
#include <vector>

#include <sodium.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/u_data.h"
#include "config/u_text.h"
#include "ui/u_dialogs.h"
#include "ui/u_pane.h"
#include "ui/u_positions.h"

namespace
{
    // The constructor restores and the destructor saves under this one name; a place stored under
    // another name would no longer be found.
    constexpr const char *PositionSection = "UserEditor";
    constexpr int SmallestWidth = 420;
    constexpr int SmallestHeight = 560;

    // Ties a caption to its field for screen readers too: the caption text becomes the field's
    // accessible name, so a caller that wants another name must set it after this call. A null
    // buddy gives a plain label. The label belongs to `parent`.
    QLabel *labelFor(const QString &text, QWidget *buddy, QWidget *parent)
    {
        auto *label = new QLabel(text, parent);
        if (buddy)
        {
            label->setBuddy(buddy);
            buddy->setAccessibleName(text);
        }
        return label;
    }

    // `caption` carries its Alt-letter mnemonic ("&Apply"); the accessible name is the caption without it.
    QPushButton *button(const QString &caption, QWidget *parent)
    {
        auto *b = new QPushButton(caption, parent);
        b->setAccessibleName(pane::withoutMnemonic(caption));
        // Enter never presses a button of this dialog: it only walks the fields' chain.
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    }

    // The accessible name drops the "&" that marks the Alt letter, so "C&reate Directory" is
    // announced as "Create Directory".
    QCheckBox *checkBox(const QString &caption, QWidget *parent)
    {
        auto *c = new QCheckBox(caption, parent);
        c->setAccessibleName(pane::withoutMnemonic(caption));
        return c;
    }

    // The part of an entry before its first "=", and the part after it.
    QString aliasOf(const QString &entry)
    {
        // Only the first "=" separates, so a folder may contain more of them: "music=/srv/a=b/"
        // gives "music" and "/srv/a=b/". An entry without "=" comes back whole, which is why apply
        // also tests for the sign itself.
        const auto at = entry.indexOf(u'=');
        return at < 0 ? entry : entry.left(at);
    }
    QString folderOf(const QString &entry)
    {
        const auto at = entry.indexOf(u'=');
        return at < 0 ? QString() : entry.mid(at + 1);
    }

    // A folder as the file system knows it (symbolic links resolved where it exists), ending in "/".
    QString normalisedFolder(const QString &folder)
    {
        // canonicalFilePath gives an empty string for a path that does not exist, so such a path
        // falls back to its cleaned absolute form. The closing "/" makes prefix comparisons stop
        // at whole names: "/srv/quill/" is no prefix of "/srv/quillfen/", while "/srv/quill" would
        // be.
        const QFileInfo info(folder);
        QString path = info.exists() ? info.canonicalFilePath() : QString();
        if (path.isEmpty()) path = QDir::cleanPath(info.absoluteFilePath());
        if (!path.endsWith(u'/')) path += u'/';
        return path;
    }

    // The last name of a folder path: "music" for "/home/anna/music/"; empty for "/".
    QString folderName(const QString &folder)
    {
        // cleanPath drops the closing "/" first; with it, fileName would see an empty last part.
        return QFileInfo(QDir::cleanPath(folder)).fileName();
    }
} // namespace

Tf_usereditor::Tf_usereditor(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("User Editor"));
    setModal(true);

    // Each control gets the dialog as its parent, which deletes it; the pointers in the class own
    // nothing.
    Username = new QLineEdit(this);
    Password = new QLineEdit(this); // shown as typed
    Nickname = new QLineEdit(this);
    Folder = new QLineEdit(this);
    Alias = new QLineEdit(this);
    VirtualDirectories = new QListWidget(this);
    VirtualDirectories->setAlternatingRowColors(true);
    VirtualDirectories->setSelectionMode(QAbstractItemView::SingleSelection);
    VirtualDirectories->setAccessibleName(QStringLiteral("Virtual Directories"));
    // The list keeps the lines; it does not need many to be of use, so a small screen can shrink it.
    VirtualDirectories->setMinimumHeight(VirtualDirectories->fontMetrics().lineSpacing() * 3);
    TransferSpeed = new QLineEdit(this);
    TransferSpeed->setText(QStringLiteral("0"));
    // Routes the field's key presses through eventFilter, which lets only digits and a leading
    // sign be typed.
    TransferSpeed->installEventFilter(this);

    GenerateButton = button(QStringLiteral("&Generate"), this);
    BrowseButton = button(QStringLiteral("&Browse"), this);
    NewButton = button(QStringLiteral("&New"), this);
    ModifyButton = button(QStringLiteral("&Modify"), this);
    DeleteButton = button(QStringLiteral("&Delete"), this);
    ApplyButton = button(QStringLiteral("&Apply"), this);
    CancelButton = button(QStringLiteral("&Cancel"), this);

    AllowUploadFiles = checkBox(QStringLiteral("&Upload Files"), this);
    AllowCreateDirectories = checkBox(QStringLiteral("C&reate Directory"), this);
    AllowDeleteFiles = checkBox(QStringLiteral("Delete &Files"), this);
    AllowDeleteDirectories = checkBox(QStringLiteral("Delete D&irectory"), this);
    AllowShareLinks = checkBox(QStringLiteral("&Share Links"), this);

    // Account names and password.
    auto *names = new QGridLayout;
    names->addWidget(labelFor(QStringLiteral("Username:"), Username, this), 0, 0);
    names->addWidget(Username, 0, 1, 1, 2);
    names->addWidget(labelFor(QStringLiteral("Password:"), Password, this), 1, 0);
    names->addWidget(Password, 1, 1);
    names->addWidget(GenerateButton, 1, 2);
    names->addWidget(labelFor(QStringLiteral("Nick:"), Nickname, this), 2, 0);
    names->addWidget(Nickname, 2, 1, 1, 2);
    names->setColumnStretch(1, 1);

    // Virtual directories: the folder and alias fields over the list, the buttons at the right.
    auto *entryFields = new QVBoxLayout;
    entryFields->addWidget(labelFor(QStringLiteral("Virtual Directories:"), Folder, this));
    // The caption stands over the folder field and the list: the field is named for what it holds.
    Folder->setAccessibleName(QStringLiteral("Folder"));
    Folder->setAccessibleDescription(QStringLiteral("Virtual Directories:"));
    entryFields->addWidget(Folder);
    auto *aliasRow = new QHBoxLayout;
    aliasRow->addWidget(labelFor(QStringLiteral("Alias:"), Alias, this));
    aliasRow->addWidget(Alias, 1);
    entryFields->addLayout(aliasRow);
    entryFields->addWidget(VirtualDirectories, 1);
    auto *entryButtons = new QVBoxLayout;
    entryButtons->addWidget(BrowseButton);
    entryButtons->addWidget(NewButton);
    entryButtons->addWidget(ModifyButton);
    entryButtons->addWidget(DeleteButton);
    entryButtons->addStretch(1);
    auto *directories = new QHBoxLayout;
    directories->addLayout(entryFields, 1);
    directories->addLayout(entryButtons);

    // Rights in one row.
    auto *rights = new QHBoxLayout;
    rights->addWidget(AllowUploadFiles);
    rights->addWidget(AllowCreateDirectories);
    rights->addWidget(AllowDeleteFiles);
    rights->addWidget(AllowDeleteDirectories);
    rights->addWidget(AllowShareLinks);
    rights->addStretch(1);

    auto *speedLabel =
        labelFor(QStringLiteral("Transfer speed limitter (bytes/sec, 0 = no limitation):"), TransferSpeed, this);
    speedLabel->setWordWrap(false);

    auto *closing = new QHBoxLayout;
    closing->addStretch(1);
    closing->addWidget(ApplyButton);
    closing->addWidget(CancelButton);

    auto *main = new QVBoxLayout(this);
    main->addLayout(names);
    main->addSpacing(6);
    main->addLayout(directories, 1);
    main->addSpacing(6);
    main->addWidget(new QLabel(QStringLiteral("Access Rights and Options:"), this));
    main->addLayout(rights);
    main->addSpacing(6);
    main->addWidget(speedLabel);
    main->addWidget(TransferSpeed);
    main->addSpacing(6);
    main->addLayout(closing);

    // Tab order follows the work: Browse fills the folder field, then the alias, then New adds the line.
    setTabOrder(Username, Password);
    // Each call puts its second widget directly after its first, so the pairs must stay in
    // sequence from front to back; a new control has to be linked into both neighbouring pairs.
    setTabOrder(Password, GenerateButton);
    setTabOrder(GenerateButton, Nickname);
    setTabOrder(Nickname, BrowseButton);
    setTabOrder(BrowseButton, Folder);
    setTabOrder(Folder, Alias);
    setTabOrder(Alias, NewButton);
    setTabOrder(NewButton, VirtualDirectories);
    setTabOrder(VirtualDirectories, ModifyButton);
    setTabOrder(ModifyButton, DeleteButton);
    setTabOrder(DeleteButton, AllowUploadFiles);
    setTabOrder(AllowUploadFiles, AllowCreateDirectories);
    setTabOrder(AllowCreateDirectories, AllowDeleteFiles);
    setTabOrder(AllowDeleteFiles, AllowDeleteDirectories);
    setTabOrder(AllowDeleteDirectories, AllowShareLinks);
    setTabOrder(AllowShareLinks, TransferSpeed);
    setTabOrder(TransferSpeed, ApplyButton);
    setTabOrder(ApplyButton, CancelButton);

    // The Enter-key chain.
    connect(Username, &QLineEdit::returnPressed, Password, [this] { Password->setFocus(); });
    // Enter goes from field to field and passes over Generate and Browse, which the Tab key does
    // visit.
    connect(Password, &QLineEdit::returnPressed, Nickname, [this] { Nickname->setFocus(); });
    connect(Nickname, &QLineEdit::returnPressed, Folder, [this] { Folder->setFocus(); });
    connect(Folder, &QLineEdit::returnPressed, Alias, [this] { Alias->setFocus(); });
    // Enter in the last field of the chain modifies the selected line; it does not add one. With
    // no line selected modifyEntry returns and the typed text stays.
    connect(Alias, &QLineEdit::returnPressed, this, &Tf_usereditor::modifyEntry);

    connect(GenerateButton, &QPushButton::clicked, this, &Tf_usereditor::generate);
    connect(BrowseButton, &QPushButton::clicked, this, &Tf_usereditor::browse);
    connect(NewButton, &QPushButton::clicked, this, &Tf_usereditor::newEntry);
    connect(ModifyButton, &QPushButton::clicked, this, &Tf_usereditor::modifyEntry);
    connect(DeleteButton, &QPushButton::clicked, this, &Tf_usereditor::deleteEntry);
    // Only a click loads a line into the fields. When newEntry or apply moves the current row in
    // code, this signal does not fire and the fields keep their content.
    connect(VirtualDirectories, &QListWidget::itemClicked, this, &Tf_usereditor::entryClicked);
    connect(ApplyButton, &QPushButton::clicked, this, &Tf_usereditor::apply);
    // Cancel leaves Execute as showEvent set it, false, and so a caller can tell it from Apply.
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // The minimum has to be known before the first resize uses it. The restore comes last, so that
    // a stored place and size are applied over this default.
    updateSmallestSize();
    resize(minimumSize().expandedTo(sizeHint()));
    positions::restore(*this, PositionSection);
}

Tf_usereditor::~Tf_usereditor()
{
    positions::save(*this, PositionSection, true);
}

// Takes the larger value for width and height separately: a layout that needs 500 by 400 gives a
// minimum of 500 by 560. activate() makes the layout recompute first, otherwise the old font's
// sizes could be used.
void Tf_usereditor::updateSmallestSize()
{
    // The dialog's given size is the smallest; a larger font makes the layout's own minimum larger.
    layout()->activate();
    setMinimumSize(layout()->totalMinimumSize().expandedTo(QSize(SmallestWidth, SmallestHeight)));
}

void Tf_usereditor::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // Both changes can alter the space the captions need. The base class has handled the event by
    // now, so the layout is measured in the new state.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateSmallestSize();
}

// Folder and Alias are not reset here or in fillFrom, because showEvent clears them at each
// showing. The name list for the duplicate check is also left alone and must be set with
// setOtherNames.
void Tf_usereditor::clearForNew()
{
    Username->clear();
    Password->clear();
    Nickname->clear();
    VirtualDirectories->clear();
    AllowUploadFiles->setChecked(false);
    AllowCreateDirectories->setChecked(false);
    AllowDeleteFiles->setChecked(false);
    AllowDeleteDirectories->setChecked(false);
    AllowShareLinks->setChecked(false);
    TransferSpeed->setText(QStringLiteral("0"));
}

void Tf_usereditor::fillFrom(const TUserData &user)
{
    Username->setText(QString::fromStdString(user.user));
    // An empty field after this call therefore says nothing about the stored password; it only
    // means that no new one has been typed.
    Password->clear(); // the stored password is never shown
    Nickname->setText(QString::fromStdString(user.nick));
    VirtualDirectories->clear();
    // The stored lines are added as they are, without the checks of newEntry; apply examines them
    // before it closes the dialog.
    for (const auto &entry : SplitList(user.virtualdir))
        VirtualDirectories->addItem(QString::fromStdString(entry));
    AllowUploadFiles->setChecked(user.allow_upload);
    AllowCreateDirectories->setChecked(user.allow_makedirectory);
    AllowDeleteFiles->setChecked(user.allow_deletefile);
    AllowDeleteDirectories->setChecked(user.allow_deletedirectory);
    AllowShareLinks->setChecked(user.allow_share);
    // One field stands for both limits: the upload speed is shown here, and readInto writes the
    // field's value to upload and download alike.
    TransferSpeed->setText(QString::number(user.uploadspeed));
}

// The password is not copied: a caller that wants a new one stored has to read the Password field
// itself. The values are taken without checks, so this belongs after an Apply that set Execute.
void Tf_usereditor::readInto(TUserData &user) const
{
    user.user = Username->text().toStdString();
    user.nick = Nickname->text().toStdString();
    std::vector<std::string> entries;
    entries.reserve(static_cast<std::size_t>(VirtualDirectories->count()));
    // Lines are collected from top to bottom, so the order in the list is the order handed to
    // JoinList.
    for (int i = 0; i < VirtualDirectories->count(); ++i)
        entries.push_back(VirtualDirectories->item(i)->text().toStdString());
    user.virtualdir = JoinList(entries);
    user.allow_upload = AllowUploadFiles->isChecked();
    user.allow_makedirectory = AllowCreateDirectories->isChecked();
    user.allow_deletefile = AllowDeleteFiles->isChecked();
    user.allow_deletedirectory = AllowDeleteDirectories->isChecked();
    user.allow_share = AllowShareLinks->isChecked();
    const std::int32_t speed = speedValue(TransferSpeed->text());
    user.uploadspeed = speed;
    user.downloadspeed = speed;
}

// Accepts any text, since pasting can bring in what the key filter would stop. Reading ends at the
// first character that is not a digit: " 1500 kB" gives 1500, "-20" gives -20 and "abc" gives 0.
std::int32_t Tf_usereditor::speedValue(const QString &text)
{
    qsizetype at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-'))
    {
        negative = text[at] == u'-';
        ++at;
    }
    // Collected as a magnitude, clamped to the 32-bit range of the account's speed fields.
    constexpr std::int64_t Max = std::numeric_limits<std::int32_t>::max();
    // The negative range reaches one further than the positive one: "-2147483648" is kept exactly,
    // while "2147483648" becomes 2147483647.
    constexpr std::int64_t MinMagnitude = Max + 1;
    std::int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
    {
        magnitude = magnitude * 10 + (text[at].unicode() - u'0');
        // Clamping after each digit, not once at the end, keeps the 64-bit product from
        // overflowing however many digits follow. The magnitude never enters a round above
        // 2147483648.
        if (magnitude > MinMagnitude) magnitude = MinMagnitude;
    }
    if (negative) return static_cast<std::int32_t>(-magnitude);
    return static_cast<std::int32_t>(magnitude > Max ? Max : magnitude);
}

QString Tf_usereditor::generatePassword()
{
    // The static local makes the library's initialisation run once, at the first password.
    static const int ready = sodium_init();
    (void)ready; // randombytes_uniform draws from the system's generator even without it
    static constexpr char Letters[] = "abcdefghijklmnopqrstvwxy";
    // sizeof also counts the closing zero byte, hence the minus one: 24 letters, and
    // randombytes_uniform yields an index from 0 to 23.
    constexpr std::uint32_t LetterCount = sizeof Letters - 1;

    QString password;
    for (int i = 0; i < 4; ++i)
    {
        QChar letter = QChar::fromLatin1(Letters[randombytes_uniform(LetterCount)]);
        if (randombytes_uniform(2) == 1) letter = letter.toUpper();
        password += letter;
    }
    const std::uint32_t r = randombytes_uniform(9999); // 0 to 9998
    // The sum runs from 1000 to 10998, so it has four or five digits and is cut to four: r = 42
    // gives "1042", r = 9500 gives 10500 and then "1050". Starting at 1000 avoids padding with
    // zeros.
    password += QString::number(1000 + r).left(4);
    return password;
}

void Tf_usereditor::generate()
{
    Password->setText(generatePassword());
}

// Compares both paths in normalised form, so a different spelling or a symbolic link to an
// existing folder is still recognised. With data in "/srv/q/", "/srv/q/logs" lies inside it,
// "/srv" contains it, and "/srv/music" gives an empty string.
QString Tf_usereditor::dataFolderRelation(const QString &path, const QString &dataFolder)
{
    // An empty path on either side counts as no relation, so the result is empty and no message is
    // built from it.
    if (path.isEmpty() || dataFolder.isEmpty()) return {};
    const QString shared = normalisedFolder(path);
    const QString data = normalisedFolder(dataFolder);
    // Equality has to be tested first, because equal paths also satisfy both prefix tests below.
    if (shared == data) return QStringLiteral(" is the data folder of Quillfen");
    if (shared.startsWith(data))
        return QStringLiteral(" lies inside the data folder of Quillfen (") + dataFolder + u')';
    if (data.startsWith(shared)) return QStringLiteral(" contains the data folder of Quillfen (") + dataFolder + u')';
    return {};
}

QString Tf_usereditor::dataFolderConflict(const QString &folder, const QString &dataFolder)
{
    const QString where = dataFolderRelation(folder, dataFolder);
    if (where.isEmpty()) return {};
    return QStringLiteral("The folder ") + folder + where +
           QStringLiteral(", which holds the server's private key, the account hashes and the logs.\r"
                          "It cannot be a virtual directory: choose another folder.");
}

// Returns true when the folder is refused, and has then already told the operator why; callers
// only need to stop.
bool Tf_usereditor::refuseDataFolder(const QString &folder)
{
    const QString why = dataFolderConflict(folder, QString::fromStdString(GetMainpath()));
    if (why.isEmpty()) return false;
    dialogs::error(this, why);
    return true;
}

void Tf_usereditor::browse()
{
    // The chooser starts at the folder typed, else at the home folder (never in the data folder).
    const QString start = Folder->text().isEmpty() ? QDir::homePath() : Folder->text();
    QString chosen = dialogs::existingDirectory(this, QStringLiteral("Virtual Directory"), start);
    // An empty result means the chooser was cancelled, so the fields stay as they were.
    if (chosen.isEmpty()) return;
    // Folders from the chooser get a closing "/" before they reach the field; a folder typed by
    // hand is stored as typed.
    if (!chosen.endsWith(u'/')) chosen += u'/';
    if (refuseDataFolder(chosen)) return;
    Folder->setText(chosen);
    // Only an empty alias is filled, so one typed earlier survives a second Browse. For "/" there
    // is no last name and the alias stays empty.
    if (Alias->text().isEmpty()) Alias->setText(folderName(chosen)); // offered; the operator may change it
    Alias->setFocus();
}

// Adds the two fields as a new line at the end of the list. An empty folder returns false without
// a message; the other refusals show one. apply relies on this: it calls here only with a folder
// present, so a false result has already been explained to the operator.
bool Tf_usereditor::newEntry()
{
    if (Folder->text().isEmpty()) return false;
    if (refuseDataFolder(Folder->text())) return false;
    // A missing alias is taken from the folder's last name: "/srv/music/" gives "music". It can
    // still be empty afterwards, for the folder "/", and is then asked for.
    if (Alias->text().isEmpty()) Alias->setText(folderName(Folder->text()));
    if (Alias->text().isEmpty())
    {
        dialogs::error(this, QStringLiteral("The alias is empty: type one in \"Alias:\"."));
        Alias->setFocus();
        return false;
    }
    VirtualDirectories->addItem(Alias->text() + u'=' + Folder->text());
    VirtualDirectories->setCurrentRow(VirtualDirectories->count() - 1);
    Folder->clear();
    Alias->clear();
    return true;
}

void Tf_usereditor::modifyEntry()
{
    QListWidgetItem *item = VirtualDirectories->currentItem();
    // The current item can exist without being selected, so both are tested; otherwise a line that
    // is not highlighted could be overwritten. Both fields must be filled, since an empty one
    // would leave half an entry.
    if (!item || !item->isSelected() || Folder->text().isEmpty() || Alias->text().isEmpty()) return;
    if (refuseDataFolder(Folder->text())) return;
    item->setText(Alias->text() + u'=' + Folder->text());
    Folder->clear();
    Alias->clear();
    Folder->setFocus();
}

void Tf_usereditor::deleteEntry()
{
    QListWidgetItem *item = VirtualDirectories->currentItem();
    if (!item || !item->isSelected()) return;
    if (!dialogs::question(this, QStringLiteral("Delete the virtual directory ") + item->text() + u'?')) return;
    // takeItem only removes the item from the list and hands over its ownership, so it must be
    // deleted here.
    delete VirtualDirectories->takeItem(VirtualDirectories->row(item));
    // The fields may still hold the deleted line after a click; left there, apply would offer to
    // add it again.
    Folder->clear();
    Alias->clear();
}

// Checks run in order and the first failure leaves the dialog open: user name, folder typed but
// not added, then each line of the list. The typed folder is dealt with before the loop, so a line
// added from it is checked like the others.
void Tf_usereditor::apply()
{
    const QString name = Username->text();
    if (name.isEmpty())
    {
        dialogs::error(this, QStringLiteral("The user name is empty: type one in \"Username:\"."));
        Username->setFocus();
        return;
    }
    // The comparison respects letter case, so "Anna" and "anna" count as two names. An account
    // being changed must not find its own name in this list, or Apply would refuse it unchanged.
    if (m_otherNames.contains(name))
    {
        dialogs::error(this, QStringLiteral("An account named ") + name +
                                 QStringLiteral(" exists already: choose another name in \"Username:\"."));
        Username->setFocus();
        return;
    }
    // A folder typed (or chosen) but not added with New would be lost without a word.
    if (!Folder->text().isEmpty())
    {
        const QString typed = Alias->text() + u'=' + Folder->text();
        // After a click the fields hold a line that is in the list already, and asking about it
        // would be pointless. The whole "alias=folder" text must match, so an edited alias or
        // folder brings up the question.
        const bool listed = !VirtualDirectories->findItems(typed, Qt::MatchExactly).isEmpty();
        // Answering no goes on without the typed folder; it does not stop Apply.
        if (!listed && dialogs::question(this, QStringLiteral("The folder ") + Folder->text() +
                                                   QStringLiteral(" in \"Virtual Directories:\" is not added yet. "
                                                                  "Add it to the account?")))
        {
            if (!newEntry()) return;
        }
    }
    for (int i = 0; i < VirtualDirectories->count(); ++i)
    {
        QListWidgetItem *line = VirtualDirectories->item(i);
        const QString alias = aliasOf(line->text());
        // The second test catches a line such as "/srv/music", for which aliasOf returns the whole
        // text and not an empty alias.
        const bool noAlias = alias.isEmpty() || !line->text().contains(u'=');
        if (noAlias)
        {
            // The faulty line is made current before the message appears, so the operator sees
            // which one is meant.
            VirtualDirectories->setCurrentItem(line);
            dialogs::error(this, QStringLiteral("The virtual directory ") + line->text() +
                                     QStringLiteral(" has no alias: click it, type one in \"Alias:\" and press "
                                                    "Modify."));
            return;
        }
        if (refuseDataFolder(folderOf(line->text())))
        {
            VirtualDirectories->setCurrentItem(line);
            return;
        }
    }
    // Must be set before accept closes the dialog, because the caller decides by this flag whether
    // to read the controls back.
    Execute = true;
    accept();
}

// Loads the clicked line into the entry fields, ready for Modify. The loop always finds a match,
// at the latest the clicked line itself.
void Tf_usereditor::entryClicked(QListWidgetItem *item)
{
    if (!item) return;
    const QString alias = aliasOf(item->text());
    Alias->setText(alias);
    // The folder that belongs to the alias: the first entry whose alias equals it, letter case aside.
    for (int i = 0; i < VirtualDirectories->count(); ++i)
    {
        const QString entry = VirtualDirectories->item(i)->text();
        if (aliasOf(entry).compare(alias, Qt::CaseInsensitive) == 0)
        {
            Folder->setText(folderOf(entry));
            break;
        }
    }
    Folder->setFocus();
}

void Tf_usereditor::showEvent(QShowEvent *event)
{
    // A spontaneous event comes from the window system, for example when a minimised window
    // returns. Resetting then would wipe a half-typed entry, so only a showing by the program
    // counts.
    if (!event->spontaneous())
    {
        Folder->clear();
        Alias->clear();
        Execute = false;
    }
    QDialog::showEvent(event);
    // Typing starts in the first field at every showing, never on a button left focused last time.
    if (!event->spontaneous()) Username->setFocus(Qt::OtherFocusReason);
}

// Returning true swallows the key, and returning false lets the field handle it. Only key presses
// are filtered; text that is pasted is left for speedValue to interpret.
bool Tf_usereditor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == TransferSpeed && event->type() == QEvent::KeyPress)
    {
        const auto *key = static_cast<QKeyEvent *>(event);
        const QString text = key->text();
        const auto caretAtStart = [this] {
            // Typing replaces a selection, so its start is what counts: with "500" fully selected
            // a "-" is accepted, while with the caret after the 5 it is dropped.
            return (TransferSpeed->hasSelectedText() ? TransferSpeed->selectionStart()
                                                     : TransferSpeed->cursorPosition()) == 0;
        };
        // Keys without a character (arrows, Delete) and control characters (Backspace, Enter,
        // Tab, shortcuts such as copy and paste) pass; of the typed characters only digits, and a
        // sign at the start of the text.
        if (text.isEmpty() || text.at(0).unicode() < 0x20 || text.at(0).unicode() == 0x7f) return false;
        if (text.size() == 1 && text.at(0) >= u'0' && text.at(0) <= u'9') return false;
        if (text.size() == 1 && (text.at(0) == u'+' || text.at(0) == u'-') && caretAtStart()) return false;
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
