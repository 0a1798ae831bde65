#pragma once
// The multipart upload receiver: finds the first file part of a posted "multipart/form-data" body by
// plain text search and saves its content under its name in the folder it was posted to.

#include <cstdint>
#include <memory>
#include <string>

#include "config/u_file.h"

class TBodyTarget;
struct TRequest;
struct TUserData;

// Scans the body spooled in `request.bodyFile` (or taken by UploadBodyTarget) and saves the first file part into
// `folder`, the folder the upload was posted to (RequestFolder); an empty folder saves nothing. A file of the same name
// is replaced only when the account may delete files, and then goes to the trash first. `addr` is the peer address that
// begins the queued lines. `fileName` receives the name found in the body (empty when none was found), for the caller's
// "Failed to upload " + name + "." page. Result: > 0 when the file was saved (its size, and 1 for an empty file, which
// is saved too); -1 when nothing was saved. Every failure queues its one line; a failed save leaves no file behind.
std::int64_t ReceiveUpload(const TRequest &request, const TUserData &account, const std::string &folder,
                           const std::string &addr, std::string &fileName);

// The server's body target hook for uploads: a "multipart/form-data" POST of known length by a live
// session whose account has the upload right, to an address that names a folder of its shares, is
// written as it arrives to a hidden temporary file in that folder (CreateUploadTemporary), its head
// kept in memory; ReceiveUpload then cuts that file to the content and puts it in place (the same
// rules), and a body that is not saved leaves no file behind. Every other request gets none (its
// body is spooled).
std::shared_ptr<TBodyTarget> UploadBodyTarget(const TRequest &head);

// The part of a client's file name after its last "/", "\" or ":", so a name can never climb folders.
std::string UploadBaseName(const std::string &name);
// Whether the account may upload a file of this name: a proper name (not empty, ".", "..", nor one with
// a NUL or "/"), the upload right and the file masks.
bool UploadNameAllowed(const TUserData &account, const std::string &name);

// A new hidden temporary file in `folder` (ending in "/"), open for writing; its path in `path`. An
// unset descriptor when none can be made.
UniqueFd CreateUploadTemporary(const std::string &folder, std::string &path);

enum class TUploadPlacement
{
    Done,
    Failed,     // nothing placed: the temporary file is removed
    NotAllowed, // a file of the name exists and the account may not replace it; the temporary file is removed
};
// Puts a finished, flushed temporary file of the target's folder at `target`, never over a folder: a
// file of that name is replaced only with `mayReplace` (the delete right), and goes to the trash first.
TUploadPlacement PlaceUpload(const std::string &temporary, const std::string &target, bool mayReplace);
