// The HTTP client of the asset store: GET only, http and https only, TLS
// peer and host verification always on, redirects followed (an https
// request never continues over plain http), no extra request headers.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scrivette::batch {

// Streams the response body to `sink` chunk by chunk. A failure thrown by
// the sink ends the transfer and reaches the caller unchanged. Throws
// HttpError for transfer failures and statuses outside 2xx, and
// OperationCanceled when `stop` is requested.
void HttpGet(const std::string& url, const std::function<void(std::string_view)>& sink,
             std::stop_token stop = {});
std::string HttpGetText(const std::string& url, std::stop_token stop = {});

// `relative` (a '/'-separated path) resolved against `base` by the rules
// for relative references; characters a URL path cannot hold are
// percent-encoded first. Throws HttpError when `base` is not a URL.
std::string ResolveUrl(const std::string& base, std::string_view relative);

}  // namespace scrivette::batch
