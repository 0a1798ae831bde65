#pragma once
// The request handler: session lookup, login and logout, the dispatch to the file actions and the
// upload receiver, and document serving (previews, icons, downloads, forms, listings, login page).

#include "http/u_request.h"

// Answers one request on the connection's thread. Touches shared state only through the tables'
// own operations; an error that escapes (a file that cannot be opened) is the server's 500.
TReply HandleRequest(const TRequest &request);

// Whether the request is a visitor's login page (a GET or HEAD of "/" without parameters, so without
// a session, and without a body): its answer needs memory, the logs' appends and a look at the logo
// file only, so the server may give it on its event loop. Decided from the request alone: a session
// parameter, live or not, leaves the request to the work pool.
bool AnsweredAtOnce(const TRequest &request);
