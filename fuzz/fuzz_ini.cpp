// The INI reader on arbitrary file contents, then a write and a re-read of the written file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/u_ini.h"
#include "fuzz_support.h"

namespace
{
    const FuzzFolder &Folder()
    {
        static const FuzzFolder folder("qf-fuzz-ini");
        return folder;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string file = Folder().path() + "fuzz.ini";
    FuzzWrite(file, std::string_view(reinterpret_cast<const char *>(data), size));

    TIniFile ini(file);
    const std::vector<std::string> sections = ini.Sections();
    for (const std::string &section : sections)
    {
        FuzzCheck(ini.SectionExists(section), "a listed section exists");
        (void)ini.ReadString(section, "user", "");
        (void)ini.ReadInteger(section, "port", 80);
        (void)ini.ReadBool(section, "allowupload", false);
    }

    // A plain key written into the first section (or a new one) reads back, and the other sections stay.
    const std::string section = sections.empty() ? std::string("fuzz") : sections.front();
    ini.WriteString(section, "fuzzkey", "value 1");
    ini.WriteInteger("fuzz-numbers", "n", -12345);
    FuzzCheck(ini.ReadString(section, "fuzzkey", "") == "value 1", "a written value reads back in memory");
    ini.UpdateFile();
    TIniFile again(file);
    FuzzCheck(again.ReadInteger("fuzz-numbers", "n", 0) == -12345, "a written number reads back from the file");
    if (section.find_first_of("[]") == std::string::npos)
        FuzzCheck(again.ReadString(section, "fuzzkey", "") == "value 1", "a written value reads back from the file");
    for (const std::string &name : sections)
        if (name.find_first_of("[]") == std::string::npos)
            FuzzCheck(again.SectionExists(name), "writing keeps the other sections");
    return 0;
}
