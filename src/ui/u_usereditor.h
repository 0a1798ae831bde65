#pragma once
// The user editor: the modal dialog in which the operator enters a new account or changes one.
// It changes no table itself: the main window fills it from an account record, shows it, and after
// Apply (`Execute` set) reads it back into the record and hands that to the account table.

#include <cstdint>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "accounts/u_users.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

class Tf_usereditor : public QDialog
{
    Q_OBJECT

public:
    explicit Tf_usereditor(QWidget *parent = nullptr);
    ~Tf_usereditor() override; // writes the window's place and size

    bool Execute = false; // set by Apply, cleared at each showing

    QLineEdit *Username = nullptr;
    QLineEdit *Password = nullptr;
    QLineEdit *Nickname = nullptr;
    QLineEdit *TransferSpeed = nullptr;
    QListWidget *VirtualDirectories = nullptr;
    QCheckBox *AllowUploadFiles = nullptr;
    QCheckBox *AllowCreateDirectories = nullptr;
    QCheckBox *AllowDeleteFiles = nullptr;
    QCheckBox *AllowDeleteDirectories = nullptr;
    QCheckBox *AllowShareLinks = nullptr; // links for people without an account

    // The entry-editing fields and the buttons.
    QLineEdit *Folder = nullptr;
    QLineEdit *Alias = nullptr;
    QPushButton *GenerateButton = nullptr;
    QPushButton *BrowseButton = nullptr;
    QPushButton *NewButton = nullptr;
    QPushButton *ModifyButton = nullptr;
    QPushButton *DeleteButton = nullptr;
    QPushButton *ApplyButton = nullptr;
    QPushButton *CancelButton = nullptr;

    // A new account: empty names and password, empty list, no rights, speed "0".
    void clearForNew();
    // The names of the other accounts: Apply refuses a user name among them (names compare exactly).
    void setOtherNames(const QStringList &names) { m_otherNames = names; }
    // An existing account: names, entries, rights and speed from `user`; the password stays empty.
    void fillFrom(const TUserData &user);
    // Copies the controls into `user`, keeping every field the dialog does not show.
    void readInto(TUserData &user) const;

    // The speed field's value: leading blanks skipped, then an optional sign and the leading digits;
    // 0 when there are none. Values beyond the 32-bit range are clamped to it.
    static std::int32_t speedValue(const QString &text);
    // Four letters of "abcdefghijklmnopqrstvwxy", each a capital with probability one half, then four
    // digits (the first four of 1000 + r, r uniform in 0..9998).
    static QString generatePassword();

    // Why `folder` cannot be shared: it is the data folder, lies inside it or contains it (a visitor
    // could read the server's key, the account hashes and the logs). Empty when it can be shared.
    static QString dataFolderConflict(const QString &folder, const QString &dataFolder);
    // How `path` (a folder or a file) meets the data folder: " is the data folder of Quillfen",
    // " lies inside ..." or " contains ..."; empty when it is apart from it.
    static QString dataFolderRelation(const QString &path, const QString &dataFolder);

    // Button and click actions, public so that the main window's tests can drive them too.
    void generate();
    void browse();
    bool newEntry(); // true when a line was added
    void modifyEntry();
    void deleteEntry(); // asks first
    void entryClicked(QListWidgetItem *item);
    // Apply: refuses an empty or taken user name and lines without an alias or with the data folder
    // (a message box names the field), offers to add a typed folder not added yet, then closes with
    // `Execute` set.
    void apply();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateSmallestSize();
    bool refuseDataFolder(const QString &folder);
    QStringList m_otherNames;
};
