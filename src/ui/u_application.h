#pragma once
// The application object: the last-resort error handler, and the owner of the server core, the
// status timer, the tray icon and the windows, in their order of creation (main window, update
// window, user editor, settings dialog, chat room editor, chat room viewer). Start-up runs in
// start(); shut-down runs once, from the main window's closing, a signal, or requestQuit().

#include <memory>
#include <string>

#include <QApplication>

class QSocketNotifier;
class TInstanceLock;
class TF_Update;
class TServerCore;
class TStatusTimer;
class TTray;
class Tf_chat_room_editor;
class Tf_chat_room_view;
class Tf_quillfen;
class Tf_settings;
class Tf_usereditor;

class TApplication : public QApplication
{
    Q_OBJECT

public:
    // Sets the application's name, icon and desktop file name.
    TApplication(int &argc, char **argv);
    ~TApplication() override; // shuts down when that has not run yet

    // An error escaping a slot, a timer or a dialog: the debug line "Application exception: " + the
    // message, and the GUI goes on.
    bool notify(QObject *receiver, QEvent *event) override;

    // Start-up: creates the main window, runs the core's start-up (which reads the window's place),
    // creates the other windows (their places are read from the files start-up prepared), hands
    // them to the main window, starts the status timer and shows the main window.
    // `programFile` is the program's own path; its folder is the application folder.
    // Only one program runs on a data folder: when another holds it, that one is asked to bring its
    // window to the front and start() returns false without starting anything.
    bool start(const std::string &programFile);
    // Ends the program: shut-down runs once the event loop gets to it, then the loop ends. A modal
    // dialog still open is closed first, and a running update check is let finish.
    void requestQuit();
    // Shut-down: stops the timer and the server, saves the files and the window positions, closes
    // every window and frees the tables. Runs once per start; later calls do nothing.
    void shutdown();
    bool running() const { return m_started; }

    // SIGTERM, SIGINT and SIGHUP end the program as closing the main window does. (SIGUSR1, another
    // start on the same data folder, brings the main window to the front; start() catches it.)
    bool catchSignals();

    // True when no window can be seen (the offscreen or minimal platform, as under a service manager).
    // Such a run also writes every event-log line to standard error, and when the server was to start
    // at start-up and could not, the program ends with exit status 1.
    static bool headless();

    TServerCore *core() const { return m_core.get(); }
    TStatusTimer *statusTimer() const { return m_timer.get(); }
    TTray *tray() const { return m_tray.get(); }
    Tf_quillfen *mainWindow() const { return m_main.get(); }
    Tf_usereditor *userEditor() const { return m_userEditor.get(); }
    TF_Update *updateWindow() const { return m_update.get(); }
    Tf_settings *settingsDialog() const { return m_settings.get(); }
    Tf_chat_room_editor *chatRoomEditor() const { return m_roomEditor.get(); }
    Tf_chat_room_view *chatRoomViewer() const { return m_roomViewer.get(); }

private:
    void finishQuit();
    bool watchSignalPipe();
    void signalArrived();
    void closeOtherWindows(); // in the reverse order of their creation

    std::unique_ptr<TServerCore> m_core;
    std::unique_ptr<TStatusTimer> m_timer;
    std::unique_ptr<TTray> m_tray;
    std::unique_ptr<Tf_quillfen> m_main;
    // The other windows (children of the main window), in their order of creation.
    std::unique_ptr<TF_Update> m_update;
    std::unique_ptr<Tf_usereditor> m_userEditor;
    std::unique_ptr<Tf_settings> m_settings;
    std::unique_ptr<Tf_chat_room_editor> m_roomEditor;
    std::unique_ptr<Tf_chat_room_view> m_roomViewer;
    std::unique_ptr<QSocketNotifier> m_signals;
    std::unique_ptr<TInstanceLock> m_instance;
    bool m_started = false;
    bool m_quitRequested = false;
    int m_exitCode = 0; // the event loop's result when shut-down ends it
};
