#pragma once
// The main window of the control panel: owns the server core and the status timer; its creation is
// the program's start-up, its first activation may start the server, its destruction is shut-down.

#include <string>

#include <QMainWindow>

#include "server/u_servercore.h"
#include "server/u_statustimer.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

class Tf_main : public QMainWindow
{
    Q_OBJECT

public:
    // Runs start-up; `programFile` is the program's own path (its folder is the application folder).
    explicit Tf_main(const std::string &programFile, QWidget *parent = nullptr);
    ~Tf_main() override; // runs shut-down

    TServerCore &core() { return m_core; }
    TStatusTimer &statusTimer() { return m_timer; }

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    void firstActivation();
    void toggleServer();
    void appendLogLine(const std::string &text, double time);
    void refreshStatus();
    void loadPositions();
    void savePositions();

    TServerCore m_core;
    TStatusTimer m_timer;
    QPlainTextEdit *m_logView = nullptr;
    QPushButton *m_toggleButton = nullptr;
    QLabel *m_stateLabel = nullptr;
    QLabel *m_lastLineLabel = nullptr;
};
