#pragma once
// The request handler: session lookup, login and logout, the dispatch to the file actions and the
// upload receiver, and document serving (previews, icons, downloads, forms, listings, login page).

#include "http/u_request.h"

// Answers one request on the connection's thread. Touches shared state only through the tables'
// own operations; an error that escapes (a file that cannot be opened) is the server's 500.
TReply HandleRequest(const TRequest &request);
