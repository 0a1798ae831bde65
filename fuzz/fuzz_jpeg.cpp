// The JPEG preview maker on arbitrary file contents: a preview, when there is one, is a
// picture of the same kind (seeds end in four bytes that give the box).

#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "pages/u_jpegthumb.h"

namespace
{
    const TFuzzFolder &Folder()
    {
        static const TFuzzFolder folder("qf-fuzz-jpeg");
        return folder;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const auto width = input.ConsumeIntegralInRange<std::int32_t>(1, 300);
    const auto height = input.ConsumeIntegralInRange<std::int32_t>(1, 300);
    const std::string file = Folder().path() + "picture";
    FuzzWrite(file, input.ConsumeRemainingBytesAsString());

    const std::string preview = JpegThumbnail(file, width, height);
    if (!preview.empty()) FuzzCheck(preview.rfind("\xff\xd8", 0) == 0, "a preview is a picture of its kind");
    return 0;
}
