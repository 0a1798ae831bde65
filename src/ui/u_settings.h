#pragma once
// The settings dialog: the fields of the settings record on five pages (General, Log, Appearance,
// File Filtering, Mime Table), the log-in start entry, the logo copy in the icon cache and a viewer
// for the log file. Every showing refills the controls from the settings; "Apply" writes them back,
// saves "Settings.List" and closes unless the logo copy fails; "Cancel" discards. A change of the
// HTTPS switch or of the certificate or key file restarts a running server, so it takes effect.

#include <cstdint>

#include <QDialog>
#include <QLineEdit>
#include <QString>

#include "ui/u_numericedit.h"

class QCheckBox;
class TServerCore;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TMimePage;

class Tf_settings : public QDialog
{
    Q_OBJECT

public:
    explicit Tf_settings(QWidget *parent = nullptr);
    ~Tf_settings() override; // writes the window's place unless it is maximised

    // Shows the dialog modally (refilled from the settings); the dialog's result.
    int showModal();

    // The minutes label's text for a session timeout field's text: "2.0 min" for "120000".
    static QString minutesText(const QString &timeoutText);

    // The fixed paragraph style that "Apply" stores in Font_Listing.
    static const char *const ListingFont;

    // The pages, in order.
    QTabWidget *pages() const { return m_pages; }

    // The server that "Apply" restarts (stop, start) when it runs and the HTTPS switch or the
    // certificate or key file changed; without one nothing is restarted.
    void setServerCore(TServerCore *core) { m_core = core; }

public slots:
    void apply();
    void browseLogo();
    void browseLogFile();
    void browseCertFile();
    void browseKeyFile();
    void openLogFile();
    void clearLog();
    void mimeAdd();
    void mimeModify();
    void mimeDelete();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    QWidget *buildGeneralPage();
    QWidget *buildLogPage();
    QWidget *buildAppearancePage();
    QWidget *buildFilteringPage();
    void fill();
    void browsePem(QLineEdit *field, const QString &caption);

    TServerCore *m_core = nullptr;
    QTabWidget *m_pages = nullptr;
    // General
    QLineEdit *m_serverName = nullptr;
    QLineEdit *m_logoFile = nullptr;
    TNumericEdit *m_port = nullptr;
    TNumericEdit *m_sessionTimeout = nullptr;
    QLabel *m_minutes = nullptr;
    QCheckBox *m_logInStart = nullptr;
    QCheckBox *m_startOnStartup = nullptr;
    QCheckBox *m_minimizeOnStart = nullptr;
    QCheckBox *m_disableUpdateCheck = nullptr;
    QCheckBox *m_https = nullptr;
    QLineEdit *m_certFile = nullptr;
    QLineEdit *m_keyFile = nullptr;
    QLineEdit *m_publicAddress = nullptr;
    // Log
    TNumericEdit *m_logLines = nullptr;
    QLineEdit *m_logFile = nullptr;
    QLineEdit *m_dontLog = nullptr;
    QPlainTextEdit *m_logView = nullptr;
    // Appearance
    QLineEdit *m_fontTitle = nullptr;
    QLineEdit *m_fontHeader = nullptr;
    QLineEdit *m_fontListing = nullptr;
    QCheckBox *m_previewPictures = nullptr;
    TNumericEdit *m_thumbWidth = nullptr;
    TNumericEdit *m_thumbHeight = nullptr;
    QLineEdit *m_background = nullptr;
    QLineEdit *m_colorBody = nullptr;
    QLineEdit *m_colorTitle = nullptr;
    QLineEdit *m_colorHeader = nullptr;
    QLineEdit *m_colorListing = nullptr;
    QLineEdit *m_styleButton = nullptr;
    // File Filtering
    QLineEdit *m_allowedFiles = nullptr;
    QLineEdit *m_deniedFiles = nullptr;
    // Mime Table
    TMimePage *m_mimePage = nullptr;
};
