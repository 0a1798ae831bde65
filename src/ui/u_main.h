#pragma once
// The main window of the control panel: owns the server core and the status timer; its creation is
// the program's start-up, its first activation may start the server, its destruction is shut-down.

#include <string>
#include <vector>

#include <QMainWindow>

#include "app/u_servercore.h"
#include "app/u_statustimer.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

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
        AboutPage,
    };

    // Runs start-up; `programFile` is the program's own path (its folder is the application folder).
    explicit Tf_quillfen(const std::string &programFile, QWidget *parent = nullptr);
    ~Tf_quillfen() override; // runs shut-down

    TServerCore &core() { return m_core; }
    TStatusTimer &statusTimer() { return m_timer; }

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    QWidget *buildPage(const QString &title, const std::vector<QPushButton *> &top,
                       const std::vector<QPushButton *> &bottom, QWidget *content);
    QPushButton *button(const QString &caption, const QString &name);
    QTreeWidget *list(const QString &name, const std::vector<std::pair<QString, int>> &columns);
    void firstActivation();
    void toggleServer();
    void deleteAccount();
    void appendLogLine(const std::string &text, double time);
    void refreshStatus();
    void refreshAccounts();
    void refreshTransfers();
    void refreshRooms();
    void loadPositions();
    void savePositions();

    TServerCore m_core;
    TStatusTimer m_timer;
    QTabWidget *m_pages = nullptr;
    QPlainTextEdit *m_logView = nullptr;
    QPushButton *m_toggleButton = nullptr;
    QTreeWidget *m_accountList = nullptr;
    QTreeWidget *m_roomList = nullptr;
    QTreeWidget *m_transferList = nullptr;
    QLabel *m_stateLabel = nullptr;
    QLabel *m_lastLineLabel = nullptr;
    QLabel *m_revisionLabel = nullptr;
};
