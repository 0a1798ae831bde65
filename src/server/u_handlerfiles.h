#pragma once
// The request handler's file answers: a file of the shares or of the icon cache, the preview of a
// picture, the generated file-type icons and the upload page's script.

#include <cstddef>
#include <optional>
#include <string>

#include "http/u_request.h"
#include "server/u_requeststate.h"

namespace handler
{
    // A file as a download (`FileAnswer`): the file filter and the conditional answer for the shares'
    // files, neither for the icon cache's files (`iconCacheFile`), which are open to visitors.
    TReply SendFile(const RequestState &state, const std::string &path, bool iconCacheFile);

    // The preview of a JPEG or BMP picture (`localDocument` holds `PreviewMarker`), for accounts.
    TReply ServePreview(const RequestState &state, const std::string &localDocument);

    // Generated file-type icons, open to visitors; the logo and the folder icon are files instead.
    // No reply when the document names no generated icon (`iconAt`: where `IconPrefix` stands in the
    // document, or npos).
    std::optional<TReply> ServeIcon(const RequestState &state, const std::string &local, std::size_t iconAt);

    // The upload page's script; no reply for any other document, nor when neither copy can be read.
    std::optional<TReply> ServeUploadScript(const RequestState &state);
} // namespace handler
