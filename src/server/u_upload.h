#pragma once
// The multipart upload receiver: finds the first file part of a posted "multipart/form-data" body by
// plain text search and saves its content under its name in the folder it was posted to.

#include <cstdint>
#include <string>

struct TRequest;
struct TUserData;

// Scans the body spooled in `request.bodyFile` and saves the first file part into `folder`, the folder
// the upload was posted to (RequestFolder); an empty folder saves nothing. A file of the same name is
// replaced only when the account may delete files, and then goes to the trash first.
// `addr` is the peer address that begins the queued lines. `fileName` receives the name found in the
// body (empty when none was found), for the caller's "Failed to upload " + name + "." page.
// Result: > 0 when the file was saved (its size, and 1 for an empty file, which is saved too);
// -1 when nothing was saved. Every failure queues its one line; a failed save leaves no file behind.
std::int64_t ReceiveUpload(const TRequest &request, const TUserData &account, const std::string &folder,
                           const std::string &addr, std::string &fileName);
