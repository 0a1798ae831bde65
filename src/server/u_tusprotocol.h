#pragma once
// The texts of the resumable upload protocol (tus 1.0.0) that the "/.uploads" route speaks: its
// address, upload ids, numbers, the "Upload-Metadata" pairs and the answers' common headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/u_request.h"

namespace tus
{
    inline constexpr std::string_view Route = "/.uploads";
    inline constexpr std::string_view Version = "1.0.0";
    inline constexpr std::size_t IdBytes = 16; // 32 hexadecimal digits

    // An upload id: 32 lowercase hexadecimal digits.
    bool IsId(std::string_view text);
    // The id a document names ("/.uploads/" + id), or empty.
    std::string IdOf(std::string_view document);
    // A new random id.
    std::string NewId();
    // A whole decimal number of 0 or more, nothing else; empty otherwise.
    std::optional<std::int64_t> Number(std::string_view text);
    // An answer of the route: the status, the given headers, then "Tus-Resumable" and
    // "Cache-Control: no-store".
    TReply Answer(int status, NameValues headers = {});
    // The same with a plain-text reason as its body.
    TReply Refusal(int status, const std::string &reason);
    // "key base64,key base64": the values of `filename` and `curr`; false when either is missing or a
    // value is not base64.
    bool ReadMetadata(const std::string &text, std::string &filename, std::string &folder);
} // namespace tus
