/*
 * Finds the newest release, downloads and checks its archive, and swaps its files into the
 * installation directory. ParseReleaseDocument turns the feed's JSON into a ReleaseInfo, and
 * IsUpToDate compares its version with the running one. From there the work passes through the
 * file system: DownloadFile writes the archive, VerifyDigest hashes that file, ExtractArchive
 * unpacks it, and ReplaceInstallation moves the unpacked tree into place. ExtractArchive does not
 * check the digest itself, so VerifyDigest has to come before it. Failures are reported by
 * exceptions, and both HTTP paths go through UpdateGet, which applies the transport rule.
 */
#include "admin/release.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "admin/build_info.h"
#include "admin/install_channel.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/text.h"
#include "platform/http_client.h"
#include "platform/late_libraries.h"

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;

// The default argument is evaluated at each call, so it picks up errno as it stands there; a call
// that may change errno must not come in between.
std::string ErrnoText(int error = errno) { return std::strerror(error); }

// --- HTTP ----------------------------------------------------------------

bool IsLoopbackHost(std::string host) {
  // A bracketed IPv6 host such as [::1] loses its brackets, because inet_pton accepts only the
  // bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (text::EqualsIgnoreCase(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Every request of the update: its two default headers go with each one,
// a redirect may only lead to https, and the body of a 2xx answer goes to
// `on_data` with the announced length. Returns the final status.
long UpdateGet(const std::string& url, const platform::HttpBodySink& on_data, std::stop_token stop,
               long timeout_seconds = 0) {
  // Checked before the request is built, so a refused URL throws without any connection being
  // opened.
  CheckTransportAllowed(url);
  platform::HttpRequest request;
  request.url = url;
  request.user_agent = UpdateUserAgent();
  request.headers = {"Accept: application/vnd.github+json"};
  request.https_redirects_only = true;
  request.connect_timeout_seconds = 30;
  request.timeout_seconds = timeout_seconds;
  request.buffer_size = 81920;
  request.stop = stop;
  long status = platform::HttpGet(request, on_data);
  // A stop request takes precedence over the status, so a transfer that was cut short is reported
  // as cancelled and the caller never treats its partial body as complete.
  if (stop.stop_requested()) throw OperationCanceled();
  return status;
}

[[noreturn]] void ThrowStatus(long status) { platform::ThrowHttpStatus(status); }

// --- Release document ----------------------------------------------------

std::string StringOrNull(const nlohmann::json& object, const char* key, const char* what) {
  // An absent key is an error, while an explicit null becomes an empty string. A null tag_name
  // therefore yields an empty version, which ParseVersion rejects later.
  auto it = object.find(key);
  if (it == object.end()) throw JsonError(std::string("The release document lacks ") + what + ".");
  if (it->is_null()) return {};
  if (!it->is_string()) throw JsonError(std::string("The release document's ") + what + " is not a string.");
  return it->get<std::string>();
}

// --- Files -----------------------------------------------------------------

class Fd {
 public:
  // Sole owner of a file descriptor, with -1 meaning none; copying is deleted so that one
  // descriptor is never closed twice.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports a failed close (a delayed write error).
  void CloseChecked(const fs::path& path) {
    // The member is cleared before closing, so when this throws the destructor does not close the
    // same number again, which by then could belong to another file.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw IoError("Unable to write " + path.string() + ": " + ErrnoText());
  }

 private:
  int fd_;
};

// write may accept fewer bytes than it was given, so the loop drops what was taken and goes on:
// after 4096 of 65536 bytes, 61440 remain. An interrupted call is repeated; any other error
// throws.
void WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Unable to write " + path.string() + ": " + ErrnoText());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one version component as a number from 0 to 2147483647, allowing surrounding blanks and
// one sign. "+5" gives 5 and "-0" gives 0, but "-1" is refused. `value` is written only on
// success.
bool ParseComponent(std::string_view text, int& value) {
  text = text::Trim(text);
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Stopping as soon as the limit is passed keeps the next multiplication by ten far inside 64
    // bits, however many digits follow.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v < 0 || v > 2147483647LL) return false;
  value = static_cast<int>(v);
  return true;
}

// The normal relative path of an archive entry, or nothing when it would
// leave the destination.
std::optional<fs::path> SafeEntryPath(std::string_view name) {
  // An absolute name is refused because joining it to the destination with operator/ would discard
  // the destination altogether.
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  size_t start = 0;
  // The bound includes the end of the string, so a name ending in a slash gives one last empty
  // part, which is skipped. "./a//b/" becomes a/b, and "./" becomes an empty path that the caller
  // has to handle.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Any ".." part refuses the name, even in "a/../b", which would stay inside; the rule needs no
    // knowledge of what is on disk.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

[[noreturn]] void ArchiveFailure(struct archive* a) {
  // The library may have no message for the archive, hence the fallback text; building a
  // std::string from null would be undefined.
  const char* why = platform::Archive().error_string(a);
  throw InvalidDataError(std::string("Archive extraction failed: ") + (why ? why : "the archive cannot be read."));
}

}  // namespace

// A variable that is unset or blank selects the default feed. Trailing slashes are dropped from
// whichever value is used, since GetLatestRelease appends its path directly.
std::string ReleaseFeedBaseUrl() {
  const char* value = std::getenv(std::string(kReleaseFeedVariable).c_str());
  std::string base = value != nullptr && !text::IsBlank(value) ? std::string(text::Trim(value))
                                                                : std::string(kDefaultReleaseFeedUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Plain http is accepted for loopback hosts only, which allows a feed served from the same
// machine. The scheme is compared in lower case, so HTTPS passes too.
void CheckTransportAllowed(const std::string& url) {
  std::optional<platform::UrlParts> parsed = platform::ParseUrl(url);
  if (!parsed) throw HttpError("Invalid URL: '" + url + "'.");
  const std::string scheme = text::AsciiLower(parsed->scheme);
  if (scheme == "https") return;
  if (scheme == "http" && IsLoopbackHost(parsed->host)) return;
  throw HttpError("Refusing to fetch '" + url + "': only https, or http to a loopback host, is allowed.");
}

ReleaseInfo ParseReleaseDocument(std::string_view json) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(std::string("The release document is not valid JSON: ") + e.what());
  }
  if (!document.is_object()) throw JsonError("The release document is not a JSON object.");
  ReleaseInfo info;
  info.version = StringOrNull(document, "tag_name", "tag_name");
  // Drops every leading v: "v1.4.0" becomes "1.4.0". For an empty tag or one made only of v,
  // find_first_not_of returns npos, and the min turns that into the full length, so the result is
  // empty.
  info.version.erase(0, std::min(info.version.find_first_not_of('v'), info.version.size()));
  auto assets = document.find("assets");
  if (assets == document.end()) throw JsonError("The release document lacks assets.");
  if (!assets->is_array()) throw JsonError("The release document's assets is not an array.");
  for (const nlohmann::json& element : *assets) {
    if (!element.is_object()) throw JsonError("A release asset is not a JSON object.");
    ReleaseAsset asset;
    asset.name = StringOrNull(element, "name", "an asset name");
    asset.download_url = StringOrNull(element, "browser_download_url", "an asset's browser_download_url");
    // Unlike the name and the URL, the digest may be absent or null. The asset is still listed,
    // and VerifyDigest refuses it later.
    auto digest = element.find("digest");
    if (digest != element.end() && !digest->is_null()) {
      if (!digest->is_string()) throw JsonError("A release asset's digest is not a string.");
      asset.digest = digest->get<std::string>();
    }
    info.assets.push_back(std::move(asset));
  }
  return info;
}

// Accepts two to four dot-separated numbers; "7", "1.2.3.4.5" and "1.2.0-rc" give nothing.
// Components that are not given stay at -1, so "1.2" becomes {1, 2, -1, -1} and sorts before
// "1.2.0".
std::optional<std::array<int, 4>> ParseVersion(std::string_view text) {
  std::array<int, 4> parts{-1, -1, -1, -1};
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The count is tested first, so a fifth component returns before parts[4], which does not
    // exist, is touched.
    if (count == 4 || !ParseComponent(part, parts[count])) return std::nullopt;
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count < 2) return std::nullopt;
  return parts;
}

// Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.0. With 1.2 running, a
// release 1.2.0 counts as newer because 0 is above -1; the other way round it is up to date. If
// either text is not a version, the answer is false.
bool IsUpToDate(std::string_view current, std::string_view release) {
  auto c = ParseVersion(current);
  auto r = ParseVersion(release);
  return c && r && *r <= *c;
}

std::string UpdateUserAgent() { return "scrivette/" + InformationalVersion(); }

ReleaseInfo GetLatestRelease(std::stop_token stop) { return GetLatestRelease(ReleaseFeedBaseUrl(), stop); }

ReleaseInfo GetLatestRelease(const std::string& base_url, std::stop_token stop) {
  std::string body;
  long status = UpdateGet(
      base_url + std::string(kLatestReleasePath), [&body](std::string_view chunk, int64_t) { body.append(chunk); },
      stop, /*timeout_seconds=*/120);
  // The status is tested before parsing, so an error answer is reported as an HTTP failure and not
  // as broken JSON.
  if (status < 200 || status > 299) ThrowStatus(status);
  return ParseReleaseDocument(body);
}

// The leading carriage return moves the cursor back so that each call overwrites the previous line
// on a terminal. With a known total the percentage has one decimal in a field of six: 512 of 1024
// bytes gives "  50.0%". The fixed width keeps the text from shifting and leaving old characters
// behind. Without a total only the byte count is shown.
std::string FormatProgress(const std::string& file_name, uint64_t received, int64_t total,
                           const std::locale& locale) {
  std::ostringstream line;
  line.imbue(locale);
  line << "\rDownloading " << file_name << ": ";
  if (total > 0) {
    double percent = static_cast<double>(received) * 100.0 / static_cast<double>(total);
    line << std::fixed << std::setprecision(1) << std::setw(6) << percent << "%";
  } else {
    line << received << " bytes";
  }
  return line.str();
}

void DownloadFile(const std::string& url, const fs::path& destination, std::ostream& err, std::stop_token stop) {
  std::locale locale = std::locale::classic();
  try {
    locale = std::locale("");
  } catch (const std::runtime_error&) {
    // An unknown locale in the environment: invariant numbers.
  }
  const std::string file_name = destination.filename().string();
  Fd file;
  // Opened on the first chunk and not up front, so a request that fails before any data arrives
  // neither creates the destination nor truncates an existing one. O_NOFOLLOW refuses a symbolic
  // link in its place.
  auto open_file = [&] {
    if (file.get() >= 0) return;
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw IoError("Unable to create " + destination.string() + ": " + ErrnoText());
    file.Reset(fd);
  };
  uint64_t received = 0;
  auto on_data = [&](std::string_view chunk, int64_t total) {
    open_file();
    WriteAll(file.get(), chunk, destination);
    received += chunk.size();
    err << FormatProgress(file_name, received, total, locale);
    err.flush();
  };
  long status = UpdateGet(url, on_data, stop);
  if (status < 200 || status > 299) ThrowStatus(status);
  // A successful answer with an empty body never reached the sink; this call still creates the
  // file, so the fsync below has a valid descriptor.
  open_file();
  err << "\n";
  err.flush();
  // Syncing and then checking the close brings out write errors that the system had delayed, such
  // as a full disk, before the caller goes on to use the archive.
  if (fsync(file.get()) != 0) throw IoError("Unable to write " + destination.string() + ": " + ErrnoText());
  file.CloseChecked(destination);
}

std::string Sha256Hex(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw IoError("Unable to read " + path.string() + ": " + ErrnoText());
  const platform::CryptoLibrary& crypto = platform::Crypto();
  // The context is freed on every way out, including the exceptions thrown while reading.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(crypto.md_ctx_new(), crypto.md_ctx_free);
  if (!ctx || crypto.digest_init_ex(ctx.get(), crypto.sha256(), nullptr) != 1) throw IoError("SHA-256 is not available.");
  std::vector<char> buffer(81920);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Unable to read " + path.string() + ": " + ErrnoText());
    }
    if (n == 0) break;
    crypto.digest_update(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  crypto.digest_final_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  // Each byte gives two digits, high half first: 0xAF is split into 10 and 15 and becomes "AF".
  // The upper case does not matter to VerifyDigest, which compares without case.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// A missing digest is as fatal as a wrong one, so no asset passes unchecked. The "sha256:" prefix
// is optional and is cut off as 7 characters; a digest with another algorithm's prefix keeps it
// and so cannot match.
void VerifyDigest(const ReleaseAsset& asset, const fs::path& archive) {
  if (!asset.digest || text::IsBlank(*asset.digest)) {
    throw InvalidDataError("Release asset " + asset.name +
                           " has no published SHA-256 digest; it is not installed.");
  }
  std::string_view expected = *asset.digest;
  if (text::StartsWithIgnoreCase(expected, "sha256:")) expected.remove_prefix(7);
  if (!text::EqualsIgnoreCase(Sha256Hex(archive), expected)) {
    throw InvalidDataError("SHA-256 verification failed for " + asset.name + ".");
  }
}

// Unpacks regular files and directories below `destination`; anything else ends the extraction
// with an exception. What was already written stays there, so the caller has to dispose of the
// directory after a failure.
void ExtractArchive(const fs::path& archive_path, const fs::path& destination, std::stop_token stop) {
  const platform::ArchiveLibrary& libarchive = platform::Archive();
  std::unique_ptr<struct archive, int (*)(struct archive*)> owned(libarchive.read_new(), libarchive.read_free);
  struct archive* a = owned.get();
  libarchive.read_support_filter_gzip(a);
  libarchive.read_support_format_tar(a);
  libarchive.read_support_format_gnutar(a);
  libarchive.read_support_format_zip(a);
  if (libarchive.read_open_filename(a, archive_path.c_str(), 65536) != ARCHIVE_OK) ArchiveFailure(a);
  for (;;) {
    if (stop.stop_requested()) throw OperationCanceled();
    struct archive_entry* entry = nullptr;
    int rc = libarchive.read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are tolerated, both here and for data blocks; only codes below ARCHIVE_WARN,
    // meaning failed or fatal, end the extraction.
    if (rc < ARCHIVE_WARN) ArchiveFailure(a);
    const char* raw_name = libarchive.entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto relative = SafeEntryPath(name);
    if (!relative) throw IoError("Archive entry is outside the destination directory: " + name);
    const fs::path target = destination / *relative;
    const mode_t type = libarchive.entry_filetype(entry);
    if (type == AE_IFDIR) {
      // An entry such as "./" names the destination itself and needs no work.
      if (relative->empty()) continue;
      std::error_code ec;
      fs::create_directories(target, ec);
      // create_directories accepts a path that already leads to a directory through a symbolic
      // link, so the link is ruled out separately.
      if (ec || fs::is_symlink(target) || !fs::is_directory(target)) {
        throw IoError("Unable to create " + target.string() + (ec ? ": " + ec.message() : std::string()));
      }
      continue;
    }
    // Links and devices are refused. As no symbolic link is ever created from an entry, a later
    // entry cannot be led out of the destination through one. A hard link may carry a regular file
    // type, hence the second test.
    if (type != AE_IFREG || libarchive.entry_hardlink(entry) != nullptr) {
      throw InvalidDataError("Archive entry is not a regular file or directory: " + name);
    }
    if (relative->empty()) throw IoError("Archive entry is outside the destination directory: " + name);
    std::error_code ec;
    // Archives need not list a directory before the files in it, so missing parents are created
    // here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw IoError("Unable to create " + target.parent_path().string() + ": " + ec.message());
    // Only the permission bits are kept, which drops set-user-ID and the like. The owner can
    // always read and write, so an entry with mode 0444 is created as 0644 before the umask;
    // ReplaceInstallation has to read the file again.
    const mode_t mode = static_cast<mode_t>(libarchive.entry_perm(entry) & 0777) | 0600;
    // O_EXCL makes a repeated name fail instead of overwriting the first copy.
    Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) {
      if (errno == EEXIST) throw IoError("The archive holds " + name + " more than once.");
      throw IoError("Unable to write " + target.string() + ": " + ErrnoText());
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
      int r = libarchive.read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) ArchiveFailure(a);
      // `written` is where the next byte would land. If the first block starts at offset 4096,
      // 4096 zeros go out first so that the data keeps its position.
      if (offset != written) {
        // Sparse holes are written as zeros.
        std::string zeros(static_cast<size_t>(offset - written), '\0');
        WriteAll(file.get(), zeros, target);
      }
      WriteAll(file.get(), std::string_view(static_cast<const char*>(block), size), target);
      written = offset + static_cast<la_int64_t>(size);
    }
    file.CloseChecked(target);
  }
}

// Works in phases: list the source, check every target, stage the new files, then commit them by
// renaming. A failure while staging or committing runs the rollback and rethrows. Files in
// `install` that the release does not contain are left alone. `install` must already exist,
// because only the directories below it are created.
void ReplaceInstallation(const fs::path& source, const fs::path& install) {
  // How far a file has come, which tells the rollback what to undo. Linked means the old file is
  // still at its target and also has the backup name; moved means it has only the backup name.
  enum class Step { kPlanned, kStaged, kLinked, kMoved, kCommitted };
  struct Item {
    fs::path relative;
    fs::path target;
    fs::path staged;
    fs::path backup;
    bool had_original = false;
    Step step = Step::kPlanned;
  };
  std::vector<fs::path> directories;
  std::vector<Item> files;
  {
    std::error_code ec;
    fs::recursive_directory_iterator it(source, fs::directory_options::none, ec), end;
    if (ec) throw IoError("Unable to read " + source.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) throw IoError("Unable to read " + source.string() + ": " + ec.message());
      // The entry's own type is read without following links, so a symbolic link falls through to
      // the error below instead of being installed as what it points to.
      const fs::file_status st = it->symlink_status();
      const fs::path relative = it->path().lexically_relative(source);
      if (fs::is_directory(st)) {
        // The iterator yields a directory before its contents, so parents come before children in
        // this list; the mkdir loop relies on that order.
        directories.push_back(relative);
      } else if (fs::is_regular_file(st)) {
        Item item;
        item.relative = relative;
        item.target = install / relative;
        files.push_back(std::move(item));
      } else {
        throw IoError("Unexpected file in the unpacked release: " + relative.string());
      }
    }
  }
  if (files.empty()) throw IoError("The release archive holds no files.");

  // Nothing is changed until every target is known to be replaceable.
  for (const fs::path& relative : directories) {
    struct stat st {};
    const fs::path target = install / relative;
    // lstat does not follow links, so even a symbolic link to a directory is refused here, and new
    // files cannot end up somewhere else through it.
    if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      throw IoError("Cannot install the directory " + target.string() + ": another file is in its place.");
    }
  }
  for (Item& item : files) {
    struct stat st {};
    if (lstat(item.target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw IoError("Cannot replace " + item.target.string() + ": it is a directory.");
      // Remembered for the commit, which makes a backup, and for the rollback, which either
      // restores that backup or deletes the new file.
      item.had_original = true;
    }
  }

  std::vector<fs::path> created;
  // Undoes the files in reverse order, each according to its step, and then the directories.
  // Results are not checked, since the original exception is already on its way to the caller.
  auto rollback = [&] {
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      switch (it->step) {
        case Step::kCommitted:
          // Renaming the backup over the target replaces the new file with the old one in one
          // step. Without an original, the new file is simply removed.
          if (it->had_original) {
            ::rename(it->backup.c_str(), it->target.c_str());
          } else {
            ::unlink(it->target.c_str());
          }
          break;
        case Step::kMoved:
          ::rename(it->backup.c_str(), it->target.c_str());
          ::unlink(it->staged.c_str());
          break;
        case Step::kLinked:
          ::unlink(it->backup.c_str());
          ::unlink(it->staged.c_str());
          break;
        case Step::kStaged:
          ::unlink(it->staged.c_str());
          break;
        case Step::kPlanned:
          break;
      }
    }
    // Reverse order removes children before their parents, as rmdir needs empty directories. Only
    // directories created by this run are listed, so existing ones are never removed.
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
  };

  try {
    for (const fs::path& relative : directories) {
      const fs::path target = install / relative;
      if (::mkdir(target.c_str(), 0755) == 0) {
        created.push_back(target);
      } else if (errno != EEXIST) {
        throw IoError("Unable to create " + target.string() + ": " + ErrnoText());
      }
    }
    // Stage: each new file is written completely next to its target, so
    // that putting it in place is one rename in the same directory.
    for (Item& item : files) {
      const fs::path from = source / item.relative;
      Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      struct stat st {};
      if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        throw IoError("Unable to read " + from.string() + ": " + ErrnoText());
      }
      const fs::path staged =
          item.target.parent_path() / ("." + item.target.filename().string() + ".update-" + NewHexId());
      Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (out.get() < 0) {
        throw IoError("Unable to write in " + item.target.parent_path().string() + ": " + ErrnoText());
      }
      item.staged = staged;
      // Recorded as soon as the file exists, so a failure while copying still removes the partly
      // written file.
      item.step = Step::kStaged;
      std::vector<char> buffer(65536);
      for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          throw IoError("Unable to read " + from.string() + ": " + ErrnoText());
        }
        if (n == 0) break;
        WriteAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), staged);
      }
      // fchmod sets the unpacked file's permissions exactly, where the mode given to open would be
      // cut by the umask. The sync puts the contents on disk before the rename gives them the real
      // name.
      if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0) {
        throw IoError("Unable to write " + staged.string() + ": " + ErrnoText());
      }
      out.CloseChecked(staged);
    }
    // Commit: the old file keeps a second name until the end, so that it
    // can be put back when a later rename fails. Where hard links are not
    // supported the old file is moved aside instead.
    for (Item& item : files) {
      if (item.had_original) {
        item.backup = item.target.parent_path() / ("." + item.target.filename().string() + ".backup-" + NewHexId());
        // With a hard link the target name never disappears: it leads to the old file until the
        // rename below puts the new one there. With the fallback the name is missing for the short
        // time between the two renames.
        if (::link(item.target.c_str(), item.backup.c_str()) == 0) {
          item.step = Step::kLinked;
        } else if (::rename(item.target.c_str(), item.backup.c_str()) == 0) {
          item.step = Step::kMoved;
        } else {
          throw IoError("Unable to replace " + item.target.string() + ": " + ErrnoText());
        }
      }
      // Renaming instead of overwriting leaves the old file's contents intact, so a process still
      // running from it is not disturbed, and its backup name keeps it restorable.
      if (::rename(item.staged.c_str(), item.target.c_str()) != 0) {
        throw IoError("Unable to replace " + item.target.string() + ": " + ErrnoText());
      }
      item.step = Step::kCommitted;
    }
  } catch (...) {
    rollback();
    throw;
  }
  // Backups go only after every file is committed, as the rollback may need any of them until
  // then. This is outside the try block, so a backup that cannot be deleted does not undo a
  // finished update.
  for (Item& item : files) {
    if (item.had_original) ::unlink(item.backup.c_str());
  }
  // Syncs the top directory so that the renames in it survive a crash. This is a best effort: a
  // failure is ignored, because the new files are already in place.
  if (Fd dir(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) ::fsync(dir.get());
}

// The known names follow the architecture the program was built for, not the machine: an x86 build
// answers "x86" on a 64-bit kernel as well. Only other architectures ask the system.
std::string GetArchitectureSuffix() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  utsname u{};
  return uname(&u) == 0 ? text::AsciiLower(u.machine) : std::string("unknown");
#endif
}

std::string GetArchiveName(OperatingSystem os, std::string_view architecture) {
  switch (os) {
    case OperatingSystem::kWindows:
      return "scrivette-win-" + std::string(architecture) + ".zip";
    case OperatingSystem::kMacOs:
      return "scrivette-osx-" + std::string(architecture) + ".tar.gz";
    case OperatingSystem::kLinux:
    // Any value not listed gets the Linux name.
    default:
      return "scrivette-linux-" + std::string(architecture) + ".tar.gz";
  }
}

std::string GetArchiveName() { return GetArchiveName(kCurrentOperatingSystem, GetArchitectureSuffix()); }

fs::path GetInstallDirectory() { return GetInstallDirectory(RunningExecutablePath()); }

fs::path GetInstallDirectory(const std::optional<std::string>& executable_path) {
  if (!executable_path || text::IsBlank(*executable_path)) return {};
  // Links are resolved first, so an executable started as /usr/local/bin/scrivette that links to
  // /opt/scrivette/scrivette gives /opt/scrivette, where the real files are. An unknown path gives
  // an empty one, which CanWriteDirectory answers with false.
  return fs::path(ResolveExecutablePath(*executable_path)).parent_path();
}

// Tries a real file creation instead of reading permission bits, so a read-only mount is noticed
// too. A missing directory is created on the way and stays, and a probe that cannot be deleted
// counts as not writable.
bool CanWriteDirectory(const fs::path& directory) {
  if (directory.empty()) return false;
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return false;
  const fs::path probe = directory / (".scrivette-write-" + NewHexId());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

void TryDeleteDirectory(const fs::path& directory) {
  std::error_code ec;
  // The error code overload keeps a failed cleanup from throwing, so it cannot hide the error that
  // led to it.
  fs::remove_all(directory, ec);
}

// Inside single quotes PowerShell expands nothing, and a quote is written by doubling it: it's
// becomes 'it''s'.
std::string QuotePowerShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Only builds the text. The script polls every 200 milliseconds until process `pid` has ended,
// since Windows does not let a running executable be overwritten. It then copies the contents of
// `source` over `install`, and deletes `working` last.
std::string BuildWindowsReplacementScript(long pid, const std::string& source, const std::string& install,
                                          const std::string& working) {
  return "$p=" + std::to_string(pid) +
         "; while (Get-Process -Id $p -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }; " +
         "Get-ChildItem -LiteralPath " + QuotePowerShell(source) + " | Copy-Item -Destination " +
         QuotePowerShell(install) + " -Recurse -Force; " + "Remove-Item -LiteralPath " + QuotePowerShell(working) +
         " -Recurse -Force";
}

void StartWindowsReplacement(const std::string&, const std::string&, const std::string&) {
  throw InvalidOperationError("Replacement through PowerShell is not available on this platform.");
}

}  // namespace scrivette::admin
