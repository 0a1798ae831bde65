/*
 * Makes a uniquely named folder below the system's temporary folder and deletes it with its
 * contents on destruction; the helpers build paths inside it and read or write whole files there.
 */
#pragma once
// A temporary folder for one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempDir
{
public:
    TempDir()
    {
        // mkdtemp replaces the six X's in place, so `pattern` must be a writable string and holds
        // the real name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        // Gives back the owner rights a test may have taken from the top folder, without which
        // remove_all could not empty it.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return m_path; }
    // The folder with a trailing "/", as the program writes folders.
    std::string folder() const { return m_path.string() + "/"; }
    std::string file(const std::string &name) const { return (m_path / name).string(); }

    void write(const std::string &name, const std::string &data) const
    {
        std::ofstream(file(name), std::ios::binary) << data;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path m_path;
};
