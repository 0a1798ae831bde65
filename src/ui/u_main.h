#pragma once
// The main window of the control panel: the pages "Log", "Settings", "Chat Rooms", "Transfers",
// "Shares" and "About", the status bar, and every button's flow. It listens to the status timer and shows the
// server core's state; the application object owns both, and the window's closing ends the program.

#include <functional>
#include <string>

#include <QMainWindow>

#include "app/u_servercore.h"

class QLabel;
class QPushButton;
class QTabWidget;
class TAboutPage;
class TAccountsPage;
class TElidedLabel;
class TLogPage;
class TRoomsPage;
class TSharesPage;
class TStatusTimer;
class TTransfersPage;
class TTray;
class TF_Update;
class Tf_chat_room_editor;
class Tf_chat_room_view;
class Tf_settings;
class Tf_usereditor;

class Tf_quillfen : public QMainWindow
{
    Q_OBJECT

public:
    // The pages, in tab order.
    enum Page
    {
        LogPage,
        SettingsPage,
        RoomsPage,
        TransfersPage,
        SharesPage,
        AboutPage,
    };

    Tf_quillfen(TServerCore &core, TStatusTimer &timer, TTray &tray, QWidget *parent = nullptr);
    ~Tf_quillfen() override;

    // The user editor that New and Modify Account show; without one they do nothing.
    void setUserEditor(Tf_usereditor *editor) { m_userEditor = editor; }
    // The other windows the buttons show (the application owns them); a button whose window is
    // missing does nothing.
    struct TWindows
    {
        TF_Update *update = nullptr;
        Tf_settings *settings = nullptr;
        Tf_chat_room_editor *roomEditor = nullptr;
        Tf_chat_room_view *roomViewer = nullptr;
    };
    void setWindows(const TWindows &windows) { m_windows = windows; }
    void setRevision(const QString &version);

    // Place, size, column widths and page from "WindowPositions.List" (section "main"), and back.
    void loadPositions();
    void savePositions();

    // Index of the tray image the status display chose last (0 to 3).
    int iconindex = 0;
    // What first activation asks of the other windows (the update check); `minimize` is this window's.
    TServerCore::ActivationHooks activationHooks;
    // The clock of the up-time (local date-time); tests set it.
    std::function<double()> now;

    TLogPage *logPage() const { return m_logPage; }
    TAccountsPage *accountsPage() const { return m_accountsPage; }
    TRoomsPage *roomsPage() const { return m_roomsPage; }
    TTransfersPage *transfersPage() const { return m_transfersPage; }
    TSharesPage *sharesPage() const { return m_sharesPage; }
    TAboutPage *aboutPage() const { return m_aboutPage; }
    QTabWidget *pages() const { return m_pages; }
    QLabel *stateLabel() const;
    QLabel *lastLineLabel() const;
    // The address visitors use, shown beside the state while the server runs, with its two buttons.
    QLabel *addressLabel() const { return m_addressLabel; }
    QPushButton *copyAddressButton() const { return m_copyAddress; }
    QPushButton *openAddressButton() const { return m_openAddress; }
    QString visitorAddress() const; // empty while the server is stopped

    // The home page's address: "http://" + host + "/quillfen.html".
    static QString homePageAddress();

public slots:
    void toggleServer();
    void newAccount();
    void modifyAccount();
    void deleteAccount();
    void deleteRooms();
    void homePage();
    void dataFolder();
    void resetStatistics();
    void clearStatistics();
    void restoreFromTray();
    void raiseWindow(); // another start on the same data folder asked for this window
    void copyAddress();
    void openAddress();

    void openSettings();        // the settings dialog, modally
    void newRoom();             // a new room through the chat room editor
    void modifyRoom();          // the members of the selected room
    void modifyRoomAt(int row); // the same for the room in `row` (a double click)
    void viewRooms();           // the chat room viewer, modally
    void internetUpdate();      // the update window, modally; it runs its full check

    // Refreshes driven by the status timer.
    void appendLogLine(const QString &text, double time);
    void refreshStatus();
    void refreshAccounts();
    void refreshTransfers();
    void refreshRooms();

signals:
    void closing(); // the operator closed the window: the program ends

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void firstActivation();
    void showServerCaption();
    void showAddress();

    TServerCore &m_core;
    TStatusTimer &m_timer;
    TTray &m_tray;
    Tf_usereditor *m_userEditor = nullptr;
    TWindows m_windows;
    QTabWidget *m_pages;
    TLogPage *m_logPage;
    TAccountsPage *m_accountsPage;
    TRoomsPage *m_roomsPage;
    TTransfersPage *m_transfersPage;
    TSharesPage *m_sharesPage;
    TAboutPage *m_aboutPage;
    QLabel *m_stateLabel;
    TElidedLabel *m_lastLineLabel;
    QLabel *m_addressLabel;
    QPushButton *m_copyAddress;
    QPushButton *m_openAddress;
};
