// WildcardMatch and the mask list, alone and through the settings' allowed and denied masks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "config/u_data.h"
#include "config/u_log.h"
#include "fuzz_support.h"

namespace
{
    const FuzzFolder &Folder()
    {
        static const FuzzFolder folder("qf-fuzz-mask");
        return folder;
    }

    // Also true for an empty text, which is why the caller tests for an empty mask separately.
    bool OnlyStars(const std::string &text)
    {
        return text.find_first_not_of('*') == std::string::npos;
    }
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SettingsInit();
    SetMainpath(Folder().path()); // the debug log of the mask checks goes here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // The order of these reads is the input format: the two flags come from the end of the data,
    // the masks from its front, and the name is what remains. Reordering them changes what saved
    // inputs mean.
    const bool folding = input.ConsumeBool();
    const bool allowed = input.ConsumeBool();
    const std::string masks = input.ConsumeRandomLengthString(512);
    const std::string name = input.ConsumeRemainingBytesAsString();

    const std::vector<std::string> list = MaskList(masks);
    for (const std::string &mask : list)
    {
        const bool match = WildcardMatch(mask, name, folding);
        // Stars may stand in either argument, so "a*" against "abc" must give the same answer as
        // "abc" against "a*".
        FuzzCheck(match == WildcardMatch(name, mask, folding), "matching is symmetric");
        if (OnlyStars(mask) && !mask.empty()) FuzzCheck(match, "a mask of stars matches everything");
    }
    if (name.size() <= 1000) FuzzCheck(WildcardMatch(name, name, folding), "a text matches itself");
    FuzzCheck(WildcardMatch("*", name, folding), "a star matches every text");

    // Settings outlive a run, so both mask fields are set for every input and nothing carries over
    // from the previous one.
    TSettingsValues values = SettingsGetAll();
    values.allowedfiles = allowed ? masks : "";
    values.deniedfiles = masks;
    SettingsSetAll(values);
    (void)SettingsFileAllowed(name);
    (void)SettingsDontLog(name);
    return 0;
}
