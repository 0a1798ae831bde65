// The BMP preview maker on arbitrary file contents: a preview, when there is one, is a
// picture of the same kind (seeds end in four bytes that give the box).

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "pages/u_sysfileicons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const FuzzFolder folder("qf-fuzz-bmp");
    return FuzzPreviewMaker(data, size, folder, BitmapThumbnail, "BM");
}
