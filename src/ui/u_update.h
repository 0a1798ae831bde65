#pragma once
// The update window: asks the update server for a newer build, downloads the change notes and the
// installer, checks the installer's signature and offers to run it. All of its work runs on the GUI
// thread; the client pumps pending events while it waits.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QElapsedTimer>
#include <QString>

#include "update/u_update.h"

class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class TF_Update : public QDialog
{
    Q_OBJECT

public:
    explicit TF_Update(QWidget *parent = nullptr);
    ~TF_Update() override;

    bool DisConnect() { return m_client.DisConnect(); }
    bool YesResponse(const std::string &s, bool noComments) { return m_client.YesResponse(s, noComments); }
    void AddToUpdateLog(const QString &text, bool addDatetime = true, bool scrollToBottom = true,
                        bool allowProcessMessages = true, bool updateCaption = true);
    bool RetrieveBuild(const std::string &filename, std::int32_t &build, bool noMessages)
    {
        return m_client.RetrieveBuild(filename, build, noMessages);
    }
    bool RetrieveDate(const std::string &filename, std::int32_t &date, bool noMessage)
    {
        return m_client.RetrieveDate(filename, date, noMessage);
    }
    bool RetrieveList(const std::string &fileMask, std::vector<std::string> &list, bool noMessages)
    {
        return m_client.RetrieveList(fileMask, list, noMessages);
    }
    bool DownloadFile(const std::string &filename, const std::string &toPath, std::string &resultFilename,
                      bool noComments, bool doNotCombinePaths, double newDateForFile = 0)
    {
        return m_client.DownloadFile(filename, toPath, resultFilename, noComments, doNotCombinePaths, newDateForFile);
    }
    bool UpdateIndividualFile(const std::string &individualFile, const std::string &targetFolder,
                              bool showMessages = true)
    {
        return m_client.UpdateIndividualFile(individualFile, targetFolder, showMessages);
    }
    // The quiet check: compares build numbers only; false at once while a check runs.
    bool UpdateAvailable();
    bool Downloading() const { return m_client.Downloading(); }
    bool CheckingUpdates() const { return fupdating; }

    // Set at creation from the program; tests replace them.
    TUpdateClient &Client() { return m_client; }
    void SetBuild(std::int32_t build) { fbuild = build; }
    void SetMainpath(const std::string &folder) { fmainpath = folder; }     // ends with "/"
    void SetTempFolder(const std::string &folder) { ftempfolder = folder; } // ends with "/"
    void SetPublicKey(const std::string &hex) { m_publicKey = hex; }
    // Starts the verified installer; true when it started.
    std::function<bool(const QString &program)> startInstaller;

signals:
    // The installer runs: the application should end through its normal shut-down.
    void quitRequested();

public slots:
    void reject() override; // waits for a running check to finish

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void RunUpdateCheck();
    void DownloadProgress(std::int64_t total, std::int64_t received);
    void ShowChangeNotes();
    void InstallUpdate();
    bool InstallerVerified(const std::string &installer);
    void SaveOnly(const QString &folder);
    void ClearLog();
    void SetCaption(const QString &caption);
    void Information(const QString &text);
    bool Question(const QString &text);

    TUpdateClient m_client;
    std::string finstallerfile = "QuillfenInstall.exe";
    std::string fappnotesfile = "QuillfenInstall.txt";
    bool fruninstaller = true;
    bool frunconfirmation = true;
    bool fupdating = false;
    std::int32_t fbuild = 0;
    std::string fmainpath;
    std::string ftempfolder;
    bool fcheckforupdates = false;
    bool fupdateavailable = false;
    bool falreadyupdated = false;
    std::string m_publicKey;

    QProgressBar *m_progress = nullptr;
    QPlainTextEdit *m_log = nullptr;
    QPushButton *m_close = nullptr;
    bool m_closePending = false;
    bool m_shown = false;      // shown, not yet activated
    int m_boxesOpen = 0;       // message boxes of the check on screen
    QElapsedTimer m_boxClosed; // since the check's last message box closed
};
