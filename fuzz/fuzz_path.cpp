// UrlDecode, the document and path helpers and the containment test on arbitrary texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "config/u_text.h"
#include "fuzz_support.h"
#include "server/u_httptools.h"

namespace
{
    // Rebuilds a path from NormalizePath's segments: "a" and "b" give "/a/b", and no segments give
    // the root "/".
    std::string Join(const std::vector<std::string> &segments)
    {
        std::string path;
        for (const std::string &segment : segments)
            path += "/" + segment;
        return path.empty() ? "/" : path;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string folder = input.ConsumeRandomLengthString(256);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::string decoded = UrlDecode(text);
    // An escape such as %41 turns three characters into one, so equal length is the upper limit.
    FuzzCheck(decoded.size() <= text.size(), "decoding never lengthens a text");

    const std::string document = DocumentToPath(text);
    FuzzCheck(!document.empty() && document[0] == '/', "a local document starts with a slash");
    FuzzCheck(document.find("//") == std::string::npos, "a local document has no empty segment");

    const std::string collapsed = CollapseSlashes(text);
    FuzzCheck(CollapseSlashes(collapsed) == collapsed, "collapsing slashes is idempotent");
    const std::string slashed = AddTrailingSlash(text);
    FuzzCheck(!slashed.empty() && slashed.back() == '/', "a trailing slash is added");
    // The text is known to end in a slash here, so exactly one character must go: "a/" has size 2
    // and "a" has size 1.
    FuzzCheck(RemoveTrailingSlash(slashed).size() + 1 == slashed.size(), "one trailing slash is removed");
    // The extra character leaves room for an empty text to have "/" as its parent.
    FuzzCheck(ParentPath(text).size() <= text.size() + 1, "a parent is no longer than its path");
    (void)UpperCaseFold(text);
    (void)LowerCaseFold(text);
    (void)SplitList(text);

    std::vector<std::string> segments;
    // NormalizePath decides which texts are well formed, and InsideFolder has to agree in both
    // branches: accepted texts lie inside the root, refused ones do not.
    if (NormalizePath(text, segments))
    {
        for (const std::string &segment : segments)
        {
            FuzzCheck(!segment.empty() && segment != "." && segment != "..", "normal segments are plain names");
            FuzzCheck(segment.find('/') == std::string::npos && segment.find('\0') == std::string::npos,
                      "normal segments hold no slash or NUL");
        }
        const std::string normal = Join(segments);
        FuzzCheck(InsideFolder("/", text), "every absolute path lies inside the root");
        // Containment in both directions means that neither path is deeper than the other, so the
        // two name the same place.
        FuzzCheck(InsideFolder(text, normal) && InsideFolder(normal, text), "a path and its normal form agree");
    }
    else
        FuzzCheck(!InsideFolder("/", text), "a malformed path is never inside");

    std::vector<std::string> base;
    if (InsideFolder(folder, text))
    {
        std::vector<std::string> below;
        // These calls also fill the two segment lists compared below, so they must stay even if
        // the check itself is dropped.
        FuzzCheck(NormalizePath(folder, base) && NormalizePath(text, below),
                  "both sides of a containment are well formed");
        // Must come before the loop, which indexes the deeper path by the folder's segment count.
        FuzzCheck(below.size() >= base.size(), "a path inside a folder is at least as deep");
        // Comparing whole segments catches a containment test that only compares text: "/a/b" is a
        // textual prefix of "/a/bc", but segment 1 differs.
        for (std::size_t i = 0; i < base.size(); ++i)
            FuzzCheck(below[i] == base[i], "a path inside a folder starts with the folder's segments");
    }
    return 0;
}
