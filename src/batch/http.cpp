#include "batch/http.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "common/errors.h"
#include "common/text.h"

namespace scrivette::batch {
namespace {

// Longest silence a transfer survives, and the longest wait for a
// connection: the time-out an HTTP client has by default.
constexpr long kStallSeconds = 100;

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

struct Transfer {
  CURL* handle = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::stop_token stop;
  std::exception_ptr failure;
};

std::string StatusFailure(long status) {
  return "Response status code does not indicate success: " + std::to_string(status) + ".";
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  try {
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) throw HttpError(StatusFailure(status), static_cast<int>(status));
    (*transfer->sink)(std::string_view(data, bytes));
    return bytes;
  } catch (...) {
    transfer->failure = std::current_exception();
    return 0;  // ends the transfer
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->stop.stop_requested() ? 1 : 0;
}

}  // namespace

void HttpGet(const std::string& url, const std::function<void(std::string_view)>& sink, std::stop_token stop) {
  EnsureCurl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError("Unable to create an HTTP request.");
  CURL* h = curl.get();
  Transfer transfer{h, &sink, stop, nullptr};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   text::StartsWithIgnoreCase(url, "https:") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 50L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (stop.stop_requested()) throw OperationCanceled();
  CURLcode rc = curl_easy_perform(h);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) throw OperationCanceled();
  if (rc != CURLE_OK) throw HttpError(error[0] ? std::string(error) : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw HttpError(StatusFailure(status), static_cast<int>(status));
}

std::string HttpGetText(const std::string& url, std::stop_token stop) {
  std::string body;
  HttpGet(url, [&](std::string_view chunk) { body.append(chunk); }, stop);
  return body;
}

std::string ResolveUrl(const std::string& base, std::string_view relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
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
  EnsureCurl();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    throw HttpError("Invalid manifest URL: " + base);
  if (curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK)
    throw HttpError("Invalid object path: " + std::string(relative));
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw)
    throw HttpError("Invalid object path: " + std::string(relative));
  std::unique_ptr<char, StringDeleter> holder(raw);
  return std::string(raw);
}

}  // namespace scrivette::batch
