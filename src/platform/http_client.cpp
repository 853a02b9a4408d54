/*
 * Runs GET requests through the libcurl table from Curl() and takes URLs apart with the library's
 * URL interface. HttpGet keeps one Transfer on its stack and passes it to both callbacks: OnBody
 * feeds the sink, OnProgress polls the stop token. Neither callback can throw through the C
 * library, so each ends the transfer with its return value. After easy_perform, HttpGet turns the
 * recorded state and curl's result code into an exception or a status.
 */
#include "platform/http_client.h"

#include <exception>
#include <memory>

#include "common/errors.h"
#include "common/text.h"
#include "platform/late_libraries.h"

namespace scrivette::platform {
namespace {

// Shared by HttpGet and its callbacks for one easy_perform call. HttpGet fills it by position, so
// the order of the fields matters there.
struct Transfer {
  const CurlLibrary* curl;
  CURL* handle;
  const HttpBodySink* sink;
  std::stop_token stop;
  std::exception_ptr failure;
  bool refused_status = false;
};

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// The status is read again for each chunk, before the sink sees it. A 404 with a body therefore
// sets refused_status and aborts at its first chunk, while a 404 without a body never gets here
// and easy_perform succeeds.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  transfer->curl->easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!IsSuccess(status)) {
    // The body of a failure is not wanted; its status is the answer.
    transfer->refused_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    curl_off_t total = -1;
    transfer->curl->easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*transfer->sink)(std::string_view(data, bytes), static_cast<int64_t>(total));
    return bytes;
  } catch (...) {
    // An exception must not unwind through libcurl's C frames. It is kept here, the transfer is
    // aborted, and HttpGet rethrows it.
    transfer->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// A non-zero result makes curl abort, which is how a stop request ends a transfer even while no
// body data arrives.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

long HttpGet(const HttpRequest& request, const HttpBodySink& sink) {
  const CurlLibrary& curl = Curl();
  auto cleanup = [&curl](CURL* h) { curl.easy_cleanup(h); };
  std::unique_ptr<CURL, decltype(cleanup)> owned(curl.easy_init(), cleanup);
  if (!owned) throw HttpError("Unable to create an HTTP request.");
  auto free_list = [&curl](curl_slist* l) { curl.slist_free_all(l); };
  std::unique_ptr<curl_slist, decltype(free_list)> headers(nullptr, free_list);
  for (const std::string& line : request.headers) {
    curl_slist* longer = curl.slist_append(headers.get(), line.c_str());
    if (longer == nullptr) throw HttpError("Unable to create an HTTP request.");
    // Appending to a list that is not empty returns the same head, so reset() alone would free the
    // list it has just been given. If the append fails, `headers` still owns the old list and
    // frees it.
    headers.release();
    headers.reset(longer);
  }

  CURL* h = owned.get();
  Transfer transfer{&curl, h, &sink, request.stop, nullptr};
  char error[CURL_ERROR_SIZE] = {};
  // A request that starts on https may be redirected to https only, whatever the caller's flag
  // says; one that starts on http may go to either unless the flag is set.
  const bool https_only = request.https_redirects_only || text::StartsWithIgnoreCase(request.url, "https:");
  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // there are several threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!request.user_agent.empty()) curl.easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.connect_timeout_seconds > 0)
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  if (request.timeout_seconds > 0) curl.easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_seconds);
  if (request.stall_seconds > 0) {
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
  }
  if (request.buffer_size > 0) curl.easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_size);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress reporting is off by default, and OnProgress would then not be called.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  if (request.stop.stop_requested()) throw OperationCanceled();
  const CURLcode rc = curl.easy_perform(h);
  // The order matters: an aborted transfer also has a failing rc, so the sink's own exception,
  // then a cancellation, then a refused status are looked at before rc is reported as a transfer
  // failure.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (rc != CURLE_OK && request.stop.stop_requested()) throw OperationCanceled();
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.refused_status) return status;
  if (rc != CURLE_OK) throw HttpError(error[0] ? std::string(error) : curl.easy_strerror(rc));
  return status;
}

void ThrowHttpStatus(long status) {
  throw HttpError("Response status code does not indicate success: " + std::to_string(status) + ".",
                  static_cast<int>(status));
}

namespace {

// Owns one curl URL handle. A failed allocation leaves `url` null, which Set reports as false, so
// Get must follow only a successful Set.
struct UrlHandle {
  explicit UrlHandle(const CurlLibrary& library) : curl(library), url(library.url()) {}
  ~UrlHandle() {
    if (url != nullptr) curl.url_cleanup(url);
  }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  bool Set(const std::string& text) {
    return url != nullptr && curl.url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  }
  std::optional<std::string> Get(CURLUPart part) const {
    char* raw = nullptr;
    if (curl.url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string out(raw);
    // The string was allocated by curl and has to go back through its own free function, after the
    // copy is made.
    curl.free(raw);
    return out;
  }

  const CurlLibrary& curl;
  CURLU* url;
};

}  // namespace

std::optional<UrlParts> ParseUrl(const std::string& url) {
  UrlHandle handle(Curl());
  if (!handle.Set(url)) return std::nullopt;
  UrlParts parts;
  parts.scheme = handle.Get(CURLUPART_SCHEME).value_or("");
  parts.host = handle.Get(CURLUPART_HOST).value_or("");
  parts.path = handle.Get(CURLUPART_PATH).value_or("");
  return parts;
}

std::optional<std::string> ResolveUrlReference(const std::string& base, const std::string& reference) {
  UrlHandle handle(Curl());
  if (!handle.Set(base) || !handle.Set(reference)) return std::nullopt;
  return handle.Get(CURLUPART_URL);
}

}  // namespace scrivette::platform
