#pragma once
// The "About" page: the banner, the statistics block and the buttons "Home Page", "Internet Update",
// "Data Folder" and "Reset Statistics". The "Online:" row carries the context menu
// "Clear Statistics, Including Online %" / "Cancel".

#include <QWidget>

class QAction;
class QLabel;
class QMenu;
class QPushButton;

class TAboutPage : public QWidget
{
    Q_OBJECT

public:
    explicit TAboutPage(QWidget *parent = nullptr);

    // Fills the statistics block from the statistics record; `startTime` is the server's last start
    // (0 while stopped), `now` the current date-time.
    void refresh(double startTime, double now);
    void setRevision(const QString &version);

    // The up-time text: hours, ":", minutes and seconds with two digits each, whole seconds.
    static QString upTimeText(double startTime, double now);

    QLabel *revision() const { return m_revision; }
    QLabel *upTime() const { return m_upTime; }
    QLabel *onlineStarted() const { return m_onlineStarted; }
    QLabel *onlineShare() const { return m_onlineShare; }
    QLabel *runConnections() const { return m_runConnections; }
    QLabel *connections() const { return m_connections; }
    QLabel *runDownloaded() const { return m_runDownloaded; }
    QLabel *downloaded() const { return m_downloaded; }
    QLabel *runUploaded() const { return m_runUploaded; }
    QLabel *uploaded() const { return m_uploaded; }
    QMenu *onlineMenu() const { return m_menu; }
    QAction *clearStatisticsAction() const { return m_clearAction; }

    QPushButton *homePageButton() const { return m_homePage; }
    QPushButton *updateButton() const { return m_update; }
    QPushButton *dataFolderButton() const { return m_dataFolder; }
    QPushButton *resetButton() const { return m_reset; }

signals:
    void clearStatisticsRequested(); // the menu item "Clear Statistics, Including Online %"

private:
    QLabel *m_revision;
    QLabel *m_upTime;
    QLabel *m_onlineStarted;
    QLabel *m_onlineShare;
    QLabel *m_runConnections;
    QLabel *m_connections;
    QLabel *m_runDownloaded;
    QLabel *m_downloaded;
    QLabel *m_runUploaded;
    QLabel *m_uploaded;
    QMenu *m_menu;
    QAction *m_clearAction;
    QPushButton *m_homePage;
    QPushButton *m_update;
    QPushButton *m_dataFolder;
    QPushButton *m_reset;
};
