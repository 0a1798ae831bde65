// The program: the control panel on top of the core.

#include <clocale>
#include <cstdio>
#include <exception>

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
} // namespace

int main(int argc, char *argv[])
{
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
