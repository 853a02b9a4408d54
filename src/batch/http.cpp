/*
 * Fetches URLs through the platform's HTTP client, turning a status outside 2xx into an exception,
 * and builds object URLs from a base and a relative path.
 */
#include "batch/http.h"

#include "common/errors.h"
#include "platform/http_client.h"

namespace scrivette::batch {
namespace {

// Longest silence a transfer survives, and the longest wait for a
// connection: the time-out an HTTP client has by default.
constexpr long kStallSeconds = 100;

}  // namespace

void HttpGet(const std::string& url, const std::function<void(std::string_view)>& sink, std::stop_token stop) {
  platform::HttpRequest request;
  request.url = url;
  request.max_redirects = 50;
  request.connect_timeout_seconds = kStallSeconds;
  request.stall_seconds = kStallSeconds;
  request.stop = stop;
  long status = platform::HttpGet(request, [&sink](std::string_view chunk, int64_t) { sink(chunk); });
  // Checked once the transfer has ended, so what the sink received counts only after this function
  // returns normally.
  if (status < 200 || status > 299) platform::ThrowHttpStatus(status);
}

std::string HttpGetText(const std::string& url, std::stop_token stop) {
  std::string body;
  HttpGet(url, [&](std::string_view chunk) { body.append(chunk); }, stop);
  return body;
}

std::string ResolveUrl(const std::string& base, std::string_view relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Bytes are taken as unsigned so that those above 0x7F index kHex correctly: the two bytes of é,
  // C3 A9, become %C3%A9. A '%' is encoded as well, so "%20" in a path turns into "%2520", and '?'
  // or '#' cannot start a query or fragment.
  for (unsigned char c : relative) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (!platform::ParseUrl(base)) throw HttpError("Invalid manifest URL: " + base);
  std::optional<std::string> resolved = platform::ResolveUrlReference(base, encoded);
  if (!resolved) throw HttpError("Invalid object path: " + std::string(relative));
  return *resolved;
}

}  // namespace scrivette::batch
