#pragma once
// The server tests' client: the raw HTTP client of the fixtures (support/http_client.h).

#include "support/http_client.h"
