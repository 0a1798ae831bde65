// One preview as a whole process, for comparing with other thumbnailers:
//   thumbnail_main IN.jpg OUT.jpg [WIDTH HEIGHT]   (box 180 x 180 by default)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pages/u_jpegthumb.h"

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s IN.jpg OUT.jpg [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const int width = argc > 4 ? std::atoi(argv[3]) : 180;
    const int height = argc > 4 ? std::atoi(argv[4]) : 180;
    const std::string thumb = JpegThumbnail(argv[1], width, height);
    if (thumb.empty())
    {
        std::fprintf(stderr, "no preview of %s\n", argv[1]);
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(thumb.data(), static_cast<std::streamsize>(thumb.size()));
    return out ? 0 : 1;
}
