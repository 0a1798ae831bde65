#pragma once
// The file and directory actions of the listing: "act" = "DEL" (the file goes to the trash), "MKD"
// (a folder with its missing parents) and "RMD" (an empty folder), each behind its right and the
// containment test.

#include <optional>
#include <string>

struct TRequest;
struct TUserData;

// Runs the action that the request's "act" names (compared with case; other values do nothing).
// The target paths come from the hidden fields exactly as the HTTP layer decoded them. A success
// queues its line (`addr` + ", " + user + "> ...") and gives std::nullopt, as does a request without
// an action, so the request goes on. A refusal or failure gives the message for the error page.
std::optional<std::string> FileAction(const TRequest &request, const TUserData &account, const std::string &addr);

// Moves the file to the desktop's trash (the freedesktop.org trash of the user), so it can be
// restored; false when it could not be moved.
bool MoveToTrash(const std::string &path);
