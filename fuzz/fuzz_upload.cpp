// The upload receiver on an arbitrary spooled body: a saved file lies in the account's folder with
// the size reported, a failure leaves nothing behind, and nothing outside that folder changes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "fuzz_support.h"
#include "http/u_request.h"
#include "server/u_upload.h"

namespace fs = std::filesystem;

namespace
{
    const FuzzFolder &Folder()
    {
        static const FuzzFolder folder("qf-fuzz-upload");
        return folder;
    }
    std::string UploadFolder()
    {
        return Folder().path() + "share/up/";
    }
    std::string Outside()
    {
        return Folder().path() + "outside/";
    }
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The folders come first because FuzzWrite does not create them, and the watch made on the
    // first input aborts if one it names is absent.
    fs::create_directories(UploadFolder());
    fs::create_directories(Outside() + "sub");
    fs::create_directories(Folder().path() + "data");
    FuzzWrite(Outside() + "keep.txt", "outside the share");
    FuzzWrite(Folder().path() + "share/beside.txt", "beside the shared folder");
    LogQueueInit();
    SettingsInit();
    SetMainpath(Folder().path() + "data/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A watch reports only direct entries, so "sub" needs its own. Watching "share" covers what
    // lies beside the upload folder, while the spooled body sits in "data", which is not watched.
    static FuzzWatch watch{Outside(), Outside() + "sub", Folder().path() + "share"};
    const std::string body = Folder().path() + "data/body";
    FuzzWrite(body, std::string_view(reinterpret_cast<const char *>(data), size));
    std::error_code ec;
    // Each run starts with an empty upload folder, since the file count below would include an
    // earlier upload. Removing and remaking it raises events in the watched "share" folder, so the
    // watch is drained afterwards and before the upload.
    fs::remove_all(UploadFolder(), ec);
    fs::create_directories(UploadFolder());
    (void)watch.touched();

    TRequest request;
    request.peer = "127.0.0.1";
    request.method = "POST";
    request.target = request.document = "/up/";
    request.bodyFile = body;
    request.bodySize = static_cast<std::int64_t>(size);
    TUserData account;
    account.user = "bob";
    // The share name "up" matches the request's "/up/", and the current folder is the same local
    // folder.
    account.virtualdir = "up=" + UploadFolder() + ";";
    account.curr = UploadFolder();
    account.allow_upload = true;

    std::string name;
    const std::int64_t saved = ReceiveUpload(request, account, account.curr, "127.0.0.1", name);

    std::string text;
    double time = 0;
    // Emptying the queue also keeps lines from piling up over the runs.
    while (LogQueueGet(text, time))
        FuzzCheck(text.find('\n') == std::string::npos, "a queued line is one line");

    // Read before the listing below, because opening the upload folder to list it is itself an
    // event in the watched "share" folder.
    const std::string touched = watch.touched();
    if (!touched.empty()) std::fprintf(stderr, "touched outside the upload folder: %s\n", touched.c_str());
    FuzzCheck(touched.empty(), "nothing outside the upload folder is opened, made or removed");

    std::size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(UploadFolder()))
    {
        ++files;
        FuzzCheck(entry.is_regular_file(), "an upload makes no folder");
        // A file found after a failed upload stops the run here, as its result is not above zero.
        // Only the last part of the reported name is compared.
        FuzzCheck(saved > 0 && entry.path().filename() == fs::path(name).filename(), "the saved file has its name");
        const auto length = static_cast<std::int64_t>(entry.file_size());
        // Zero cannot stand for a saved empty file because success is a result above zero, so an
        // empty file is reported as 1, while a file of 5 bytes is reported as 5.
        FuzzCheck(saved == (length == 0 ? 1 : length), "the reported size is the saved size");
    }
    FuzzCheck(files == (saved > 0 ? 1u : 0u), "a saved upload is one file, a failed one none");
    return 0;
}
