// The program's one HTTP client (theme archives, batch assets, the release
// feed): GET only, http and https only, TLS peer and host verification
// always on, redirects followed, and an https request never continues over
// plain http. Callers differ only in the settings of HttpRequest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::platform {

struct HttpRequest {
  std::string url;
  std::string user_agent;            // no User-Agent header when empty
  std::vector<std::string> headers;  // whole "Name: value" lines
  // Redirects may lead to https only, also from an http request.
  bool https_redirects_only = false;
  long max_redirects = 10;
  long connect_timeout_seconds = 0;  // 0: the library's own limit
  long timeout_seconds = 0;          // the whole transfer; 0: none
  // The longest time the transfer may stay below one byte per second.
  long stall_seconds = 0;  // 0: no limit
  long buffer_size = 0;    // 0: the library's own
  std::stop_token stop;
};

// Receives the body of a 2xx response chunk by chunk with the length the
// server announced (-1 when unknown). What it throws ends the transfer and
// reaches the caller of HttpGet unchanged.
using HttpBodySink = std::function<void(std::string_view chunk, int64_t total)>;

// Performs the request and returns the final status. Only the body of a 2xx
// response reaches `sink`; any other status ends the transfer at its first
// body byte and is returned for the caller to judge. Throws HttpError for
// transfer failures and OperationCanceled when `request.stop` is requested.
long HttpGet(const HttpRequest& request, const HttpBodySink& sink);

// "Response status code does not indicate success: 404." as an HttpError
// carrying the status.
[[noreturn]] void ThrowHttpStatus(long status);

// The parts of a URL as the client reads it; empty for a missing part, none
// for text that is no URL the client can use.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<UrlParts> ParseUrl(const std::string& url);

// `reference` resolved against the absolute URL `base` by the rules for
// relative references; none when either cannot be read.
std::optional<std::string> ResolveUrlReference(const std::string& base, const std::string& reference);

}  // namespace scrivette::platform
