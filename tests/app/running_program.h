#pragma once
// One run of the real program for the program tests: a copy of it in a temporary folder (so its
// application folder is there too), run offscreen with HOME, XDG_DATA_HOME and TMPDIR inside that
// folder and its update server on 127.0.0.1; killed at the end if it is still running.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/httpserver_client.h"
#include "support/temp_dir.h"

extern char **environ;

// One run of the program: a copy of it in `dir`/bin, its data folder in `dir`/data/Quillfen.
class RunningProgram
{
public:
    explicit RunningProgram(const TempDir &dir)
        : m_dir(dir)
    {
        std::filesystem::create_directories(dir.file("bin"));
        std::filesystem::create_directories(dataFolder());
        std::filesystem::create_directories(dir.file("runtime"));
        std::filesystem::permissions(dir.file("runtime"), std::filesystem::perms::owner_all);
        std::filesystem::copy_file(QF_PROGRAM, dir.file("bin/quillfen"));
        const std::filesystem::path shipped = std::filesystem::path(QF_PROGRAM).parent_path() / "icon-cache";
        std::error_code ec;
        if (std::filesystem::is_directory(shipped, ec))
            std::filesystem::copy(shipped, dir.file("bin/icon-cache"), std::filesystem::copy_options::recursive, ec);
    }
    ~RunningProgram()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    std::string dataFolder() const { return m_dir.folder() + "data/Quillfen/"; }

    // host:port of the update server; the default refuses at once, so an update check never
    // leaves the machine.
    std::string updateServer = "127.0.0.1:1";

    bool start()
    {
        std::vector<std::string> env = {
            "HOME=" + m_dir.folder(),
            "XDG_DATA_HOME=" + m_dir.folder() + "data",
            "XDG_CONFIG_HOME=" + m_dir.folder() + "config",
            "XDG_RUNTIME_DIR=" + m_dir.file("runtime"),
            "QT_QPA_PLATFORM=offscreen",
            "TMPDIR=" + m_dir.folder(),
            "PATH=/usr/bin:/bin",
            "QUILLFEN_UPDATE_SERVER=" + updateServer,
        };
        std::vector<char *> envp;
        for (auto &entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = m_dir.file("bin/quillfen");
        std::vector<char *> argv{program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = m_dir.file("output.txt");
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }

    // Waits, in bounded steps, until the server accepts connections on `port`.
    bool waitForServer(const std::uint16_t port) const
    {
        for (int i = 0; i < 300; ++i)
        {
            if (Client(port, std::chrono::seconds(1)).connected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Sends `signal` and waits (bounded) for the exit; the exit status, or -1 when it did not end.
    int stop(const int signal)
    {
        ::kill(m_pid, signal);
        for (int i = 0; i < 600; ++i)
        {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

private:
    const TempDir &m_dir;
    pid_t m_pid = -1;
};
