#pragma once
// What the fuzz targets share: a temporary folder for the whole run and a check that stops the run
// with a message when an invariant fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

#include <sys/inotify.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

// Stops the run (libFuzzer then saves the input) when `ok` is false.
inline void FuzzCheck(const bool ok, const char *what)
{
    if (ok) return;
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
}

// A folder under the temporary folder, made once per process and removed at its exit.
class FuzzFolder
{
public:
    explicit FuzzFolder(const char *prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern + "/";
    }
    ~FuzzFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    FuzzFolder(const FuzzFolder &) = delete;
    FuzzFolder &operator=(const FuzzFolder &) = delete;

    // The folder with a trailing "/".
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

inline void FuzzWrite(const std::string &path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// One run of a preview maker (`make(file, width, height)`) on arbitrary file contents: the input's
// first bytes give the box, the rest is the file; a preview, when there is one, must start with
// `magic`, the mark of its picture kind.
template <class Maker>
int FuzzPreviewMaker(const std::uint8_t *data, const std::size_t size, const FuzzFolder &folder, Maker make,
                     const std::string_view magic)
{
    FuzzedDataProvider input(data, size);
    const auto width = input.ConsumeIntegralInRange<std::int32_t>(1, 300);
    const auto height = input.ConsumeIntegralInRange<std::int32_t>(1, 300);
    const std::string file = folder.path() + "picture";
    FuzzWrite(file, input.ConsumeRemainingBytesAsString());

    const std::string preview = make(file, width, height);
    if (!preview.empty()) FuzzCheck(preview.rfind(magic, 0) == 0, "a preview is a picture of its kind");
    return 0;
}

// Every entry below `folder` with its size and modification time, for comparing before and after.
inline std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> FuzzListing(const std::string &folder)
{
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> entries;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
        std::error_code ignored;
        const bool file = it->is_regular_file(ignored);
        const auto time = std::filesystem::last_write_time(it->path(), ignored);
        entries[it->path().string()] = {file ? it->file_size(ignored) : 0,
                                        static_cast<std::int64_t>(time.time_since_epoch().count())};
    }
    return entries;
}

// Reports every open, read, change, creation, removal and move of an entry directly inside the
// watched folders (inotify, so also accesses that leave no trace in a listing).
class FuzzWatch
{
public:
    explicit FuzzWatch(std::initializer_list<std::string> folders)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0) std::abort();
        for (const std::string &folder : folders)
            add(folder);
    }
    ~FuzzWatch() { ::close(m_fd); }
    FuzzWatch(const FuzzWatch &) = delete;
    FuzzWatch &operator=(const FuzzWatch &) = delete;

    void add(const std::string &folder)
    {
        if (::inotify_add_watch(m_fd, folder.c_str(), IN_ALL_EVENTS & ~IN_CLOSE_NOWRITE) < 0) std::abort();
    }
    // The name of the first entry touched since the last call ("." for a watched folder itself),
    // or empty when nothing was.
    std::string touched()
    {
        alignas(inotify_event) char buffer[4096];
        std::string first;
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            for (char *p = buffer; p < buffer + n;)
            {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (first.empty()) first = event->len > 0 ? std::string(event->name) : std::string(".");
                p += sizeof(inotify_event) + event->len;
            }
        return first;
    }

private:
    int m_fd;
};
