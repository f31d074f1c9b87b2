// HTTP status reason phrases, one table for the API server and the client.
#pragma once

#include <string_view>

namespace http {

// A status's standard reason phrase ("Not Found"), empty when unknown.
std::string_view reason_phrase(int status);

}  // namespace http
