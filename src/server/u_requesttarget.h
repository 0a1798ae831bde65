#pragma once
// The request target and its parameters, as pure functions: what the connection hands the handler as
// the document and the parameters of a request.

#include <string>
#include <string_view>

#include "http/u_request.h"

// The document (path decoded once as UTF-8) and the query (as sent, without a fragment) of a request
// target; false when the target is neither a path ("/...") nor an absolute URL. Characters browsers
// send raw that the URL grammar does not allow ("|", "^", "\\", "[", bytes above 127, a "%" that
// starts no escape) are taken as they were sent.
bool SplitTarget(std::string_view target, std::string &document, std::string &query);

// Appends the fields of a query or urlencoded body, each name and value decoded once with "+" as a
// blank; "a=1&&b=2" gives two fields, a name without "=" an empty value.
void AppendParams(std::string_view query, NameValues &params);
