#pragma once
// The dialog "New Share": the file or folder to share ("Path:" with "Browse"), the days until the
// link ends, its password and its largest number of downloads. Apply refuses an empty or missing
// path and any path that is, lies in or holds the data folder; the Shares page makes the link.

#include <cstdint>

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;
class TNumericEdit;

class Tf_newshare : public QDialog
{
    Q_OBJECT

public:
    explicit Tf_newshare(QWidget *parent = nullptr);

    // Empty path and password, 7 days, no download limit.
    void clearForNew();

    // After Apply: the path as the file system knows it (links resolved; a folder ends in "/"), the
    // days (0 = never), the password (empty = none) and the downloads (0 = no limit).
    QString sharedPath() const { return m_sharedPath; }
    std::int32_t expiresDays() const;
    QString password() const;
    std::int32_t maxDownloads() const;

    QLineEdit *pathField() const { return m_path; }
    TNumericEdit *expiresField() const { return m_expires; }
    QLineEdit *passwordField() const { return m_password; }
    TNumericEdit *maxDownloadsField() const { return m_maxDownloads; }
    QPushButton *browseButton() const { return m_browse; }
    QPushButton *applyButton() const { return m_apply; }
    QPushButton *cancelButton() const { return m_cancel; }

public slots:
    // "Browse" offers "File..." and "Folder...": a file or a folder chooser, starting at the typed
    // path's folder, else in the home folder.
    void browseFile();
    void browseFolder();
    // Checks the fields (a box names what is wrong) and closes with Accepted.
    void apply();

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool refuseDataFolder(const QString &path);
    QString browseStart() const;
    void chosen(const QString &path);

    QLineEdit *m_path;
    QPushButton *m_browse;
    TNumericEdit *m_expires;
    QLineEdit *m_password;
    TNumericEdit *m_maxDownloads;
    QPushButton *m_apply;
    QPushButton *m_cancel;
    QString m_sharedPath;
};
