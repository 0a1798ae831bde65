// The program: the control panel on top of the core.

#include <clocale>
#include <cstdio>
#include <exception>

#include <sys/auxv.h>
#include <sys/resource.h>

#include "ui/u_application.h"

namespace
{
    // Every connection holds a few descriptors (socket, its event loop); the soft limit of 1024 would
    // cap concurrent downloads at a few hundred, so it is raised to the hard limit.
    void raiseDescriptorLimit()
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
        {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // Run with raised rights (the packaged program holds the capability to bind port 80), the
    // environment belongs to a less trusted user: Qt must not load plugins or other code from
    // folders that user names. The dynamic loader has already dropped its own variables.
    void dropCodeLoadingVariables()
    {
        if (::getauxval(AT_SECURE) == 0) return;
        for (const char *name : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_GENERIC_PLUGINS",
                                 "QML_IMPORT_PATH", "QML2_IMPORT_PATH", "QT_QUICK_CONTROLS_STYLE_PATH"})
            ::unsetenv(name);
    }
} // namespace

int main(int argc, char *argv[])
{
    dropCodeLoadingVariables(); // before Qt reads any of them
    TApplication app(argc, argv);
    std::setlocale(LC_ALL, ""); // date-time texts and number formats follow the environment
    app.catchSignals();
    raiseDescriptorLimit();

    try
    {
        if (!app.start(TApplication::applicationFilePath().toStdString()))
            return 0; // another start runs on the same data folder and was brought to the front
        const int result = TApplication::exec();
        app.shutdown(); // when the loop ended some other way
        return result;
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "Quillfen: %s\n", e.what());
        return 1;
    }
}
