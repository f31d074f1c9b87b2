// HTTP status reason phrases, one table for the local API's server and the
// updater's client: it lies beneath both, so that neither reaches into the
// other's folder for it.
#pragma once

#include <string_view>

namespace http_status {

// A status's standard reason phrase ("Not Found"), empty when unknown.
std::string_view reason_phrase(int status);

}  // namespace http_status
