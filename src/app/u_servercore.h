#pragma once
// Start-up, first activation, server control (ToggleServer) and shut-down of the program. Owned by
// the main window; everything here runs on the GUI thread.

#include <cstdint>
#include <functional>
#include <string>

#include "server/u_httpserver.h"
#include "http/u_request.h"

class TServerCore
{
public:
    // What first activation needs from the windows; an empty hook is skipped.
    struct ActivationHooks
    {
        std::function<bool()> updateAvailable; // the update check; true when an update exists
        std::function<void()> showUpdate;      // shows the update window modally
        std::function<void()> minimize;        // minimises the application
        std::function<void()> startFailed;     // the server was to start at start-up and could not
    };

    TServerCore();  // the request handler is HandleRequest
    ~TServerCore(); // stops a server still running; the tables are the business of Shutdown
    TServerCore(const TServerCore &) = delete;
    TServerCore &operator=(const TServerCore &) = delete;

    // Creates the tables, prepares the folders and loads the files. `programFile` is the program's
    // own path; `loadWindowPositions` runs where the main window reads its place from
    // "WindowPositions.List" (after the statistics, before the chat rooms).
    void Startup(const std::string &programFile, const std::function<void()> &loadWindowPositions = {});

    // Runs once, at the first activation of the main window: update check, optional minimise,
    // optional server start. Later calls do nothing.
    void FirstActivation(const ActivationHooks &hooks);
    bool FirstTime() const { return m_firsttime; }

    // Starts a stopped server or stops a running one, queueing its log line.
    void ToggleServer();
    bool Running() const { return m_server.Running(); }
    std::string Caption() const;                     // the button's caption: "Start Server" or "Stop Server"
    double StartTime() const { return m_starttime; } // last successful start; 0 while stopped
    std::uint16_t Port() const { return m_server.Port(); }

    // Stops the server, saves accounts, statistics, settings and chat rooms, runs
    // `saveWindowPositions`, then frees the tables. A failing save is written to the debug log and
    // the others still run.
    void Shutdown(const std::function<void()> &saveWindowPositions = {});

    // The program's version, major.minor.release.build.
    static std::string Version();

    // The request handler (HandleRequest unless a test sets its own) and the connection limits, both
    // taken at the next start.
    void SetHandler(TRequestHandler handler);
    void SetLimits(const THttpServer::Limits &limits);

private:
    THttpServer m_server;
    TRequestHandler m_handler;
    std::function<bool(const TRequest &)> m_answerAtOnce; // the handler's requests that need no waiting
    bool m_firsttime = true;
    bool m_started = false; // Startup has created the tables
    double m_starttime = 0;
};
