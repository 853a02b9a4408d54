/*
 * Turns a one-line repository source into a local folder of files and removes such a folder again.
 * Parsing yields a clone URL, an optional ref and an optional subdirectory; Acquire then runs git,
 * or downloads and unpacks a tarball when no git executable is found. Both roads meet in the same
 * checks on the wanted subdirectory, which run after the files are on disk because links can only
 * be seen there. The only state shared between calls is the REST base address, guarded by a mutex.
 * File-system exceptions are mostly turned into IoError by a small wrapper.
 */
#include "theme/repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "platform/http_client.h"
#include "platform/late_libraries.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace scrivette {
namespace {

constexpr std::string_view kWebAddress = "https://github.com/";
constexpr std::string_view kSshPrefix = "git@github.com:";
constexpr std::string_view kServiceHost = "github.com";
constexpr const char* kUserAgent = "scrivette";

// Guards g_api_base, which is read and replaced only through the two accessors below; both take
// the lock, so a reader never sees a half-assigned string.
std::mutex g_api_mutex;
std::string g_api_base = "https://api.github.com";

// Wraps file-system calls so that their failures surface as IoError.
template <typename F>
auto FileSystem(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const fs::filesystem_error& e) {
    throw IoError(e.what());
  }
}

// Makes paths comparable element by element: absolute, without "." or inner "..", and without a
// trailing slash, so "/a/b/" and "/a/./b" both become "/a/b". The root path has no filename either
// and is left as it is. Nothing is resolved on disk, so symbolic links stay unnoticed here.
fs::path NormalAbsolute(const fs::path& p) {
  fs::path out = fs::absolute(p).lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// A missing ref and one of white space mean the same thing to the callers: stay on the default
// branch.
bool IsBlank(const std::optional<std::string>& s) {
  return !s || text::IsBlank(*s);
}

// Runs git with the given arguments. Returns nullopt when git cannot be
// found at all; throws "Unable to start git." when it is found but does not
// start.
std::optional<platform::ProcessResult> RunGit(std::vector<std::string> args,
                                              bool capture_stdout) {
  // The lookup is kept apart from the launch because the results differ: nullopt lets Acquire fall
  // back to the tarball, while a git that exists but fails to start is an error and must not
  // trigger the fallback.
  std::optional<std::string> git = platform::FindExecutable("git");
  if (!git) return std::nullopt;
  platform::ProcessOptions options;
  options.file = *git;
  options.args = std::move(args);
  options.capture_stdout = capture_stdout;
  options.capture_stderr = true;
  try {
    return platform::RunProcess(options);
  } catch (const IoError&) {
    throw InvalidOperationError("Unable to start git.");
  }
}

// Git's own stderr text becomes the exception message, which is why RunGit captures stderr on
// every call.
void RequireGitSuccess(const platform::ProcessResult& result) {
  if (result.exit_code != 0)
    throw InvalidOperationError(std::string(text::Trim(result.stderr_text)));
}

// Percent-encodes every byte except letters, digits and "-._~". A slash is encoded too, so the ref
// "feature/x" becomes "feature%2Fx" and stays a single path segment in the tarball address.
// Working on unsigned char keeps the table index within 0 to 15 for bytes above 127.
std::string EscapeDataString(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HttpGet(const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.user_agent = kUserAgent;
  // The whole response is gathered in memory, since ExtractArchive reads from one contiguous
  // buffer.
  std::string body;
  // The tarball endpoint answers with a redirect; the client never lets an
  // https request continue over plain http.
  long status = platform::HttpGet(request, [&body](std::string_view chunk, int64_t) { body.append(chunk); });
  if (status < 200 || status > 299) platform::ThrowHttpStatus(status);
  return body;
}

// Must be called before the archive handle is freed, because the message is fetched from that
// handle.
[[noreturn]] void ArchiveFailure(struct archive* a) {
  const char* why = platform::Archive().error_string(a);
  throw InvalidDataError(why ? why : "The repository archive cannot be read.");
}

// Writes one regular file; an existing file is replaced, a link at the
// path is never written through.
void WriteEntryData(struct archive* a, const fs::path& path) {
  FileSystem([&] { fs::create_directories(path.parent_path()); });
  // O_TRUNC gives a repeated entry the content of its last occurrence. O_NOFOLLOW makes the open
  // fail when the final path component is a symbolic link; it says nothing about the parent
  // folders.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw IoError("Unable to write " + path.string() + ": " + std::strerror(errno));
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = platform::Archive().read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      close(fd);
      ArchiveFailure(a);
    }
    const char* p = buffer;
    size_t left = static_cast<size_t>(n);
    // write may accept fewer bytes than asked, so the loop advances until the block is used up; an
    // interrupted call is simply repeated.
    while (left > 0) {
      ssize_t w = write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        // The error text is saved first because close may change errno.
        std::string why = std::strerror(errno);
        close(fd);
        throw IoError("Unable to write " + path.string() + ": " + why);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // Some file systems report a failed write only on close, so its result counts as a write error.
  if (close(fd) != 0)
    throw IoError("Unable to write " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string RepositorySourceAcquirer::ArchiveApiBaseUrl() {
  std::lock_guard lock(g_api_mutex);
  return g_api_base;
}

// Trailing slashes are dropped because GetArchiveUrl appends "/repos/" itself; a base ending in
// "/" would otherwise produce a double slash.
void RepositorySourceAcquirer::SetArchiveApiBaseUrl(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::lock_guard lock(g_api_mutex);
  g_api_base = std::move(base_url);
}

std::string RepositorySource::NormalizeDirectory(std::string_view value) {
  std::string_view v = text::Trim(value);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool RepositorySource::TryParseGitHubShorthand(std::string_view text_in,
                                               RepositorySource& source) {
  // Full URLs and "git@" addresses also contain slashes, so they are turned away before the owner
  // is split off; Parse then takes them whole as the clone URL. A leading slash, as in an absolute
  // path, is refused below because the owner would be empty.
  if (text_in.find("://") != std::string_view::npos) return false;
  if (text::StartsWithIgnoreCase(text_in, "git@")) return false;
  size_t slash = text_in.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view owner = text_in.substr(0, slash);
  std::string_view rest = text_in.substr(slash + 1);
  RepositorySource out;
  // The ref is cut out before the subdirectory. "owner/repo@v1/themes/dark" gives repo "repo", ref
  // "v1" and subdirectory "themes/dark"; "owner/repo/themes@v1" gives ref "v1" here and "themes"
  // in the next step. The ref ends at the first slash, so a ref such as "feature/x" needs the "#"
  // form.
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    std::string_view after = rest.substr(at + 1);
    size_t s = after.find('/');
    out.ref = std::string(after.substr(0, s));
    if (s != std::string_view::npos)
      out.subdirectory = NormalizeDirectory(after.substr(s + 1));
    rest = rest.substr(0, at);
  }
  size_t s = rest.find('/');
  if (s != std::string_view::npos && out.subdirectory.empty()) {
    out.subdirectory = NormalizeDirectory(rest.substr(s + 1));
    rest = rest.substr(0, s);
  }
  out.clone_url = std::string(kWebAddress) + std::string(owner) + "/" +
                  std::string(rest) + ".git";
  // The caller's object is assigned only on success; a false return leaves it untouched.
  source = std::move(out);
  return true;
}

RepositorySource RepositorySource::Parse(std::string_view text_in) {
  if (text::IsBlank(text_in))
    throw ArgumentError("Repository source is empty.", "value");
  // The fragment form is tried first, and the text before "#" is used as the clone URL without
  // short-form expansion. "#feature/x:themes" yields ref "feature/x" and subdirectory "themes":
  // only the first colon separates, so slashes in the ref survive. A bare "#" leaves an empty ref,
  // which Acquire treats as none.
  size_t hash = text_in.find('#');
  if (hash != std::string_view::npos) {
    RepositorySource out;
    out.clone_url = std::string(text_in.substr(0, hash));
    std::string_view fragment = text_in.substr(hash + 1);
    size_t colon = fragment.find(':');
    out.ref = std::string(fragment.substr(0, colon));
    if (colon != std::string_view::npos)
      out.subdirectory = NormalizeDirectory(fragment.substr(colon + 1));
    return out;
  }
  RepositorySource out;
  if (TryParseGitHubShorthand(text_in, out)) return out;
  out.clone_url = std::string(text_in);
  return out;
}

bool RepositorySourceAcquirer::IsPathInside(const fs::path& root,
                                            const fs::path& path) {
  // The relative path decides: equal paths give ".", a child gives "themes/dark", and anything
  // outside starts with "..". Comparing whole elements instead of text keeps "/tmp/ab" from
  // counting as inside "/tmp/a". An empty result means no relative path exists.
  fs::path rel = NormalAbsolute(path).lexically_relative(NormalAbsolute(root));
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

// Complements IsPathInside, which compares names only. Each prefix below the root is tested with
// symlink_status, which looks at the link itself and not at its target. The root is not tested, so
// the target folder may itself be reached through a link. Callers check IsPathInside first, since
// ".." elements are skipped here.
void RepositorySourceAcquirer::RejectLinkedPathComponents(const fs::path& root,
                                                          const fs::path& path) {
  fs::path base = NormalAbsolute(root);
  fs::path rel = NormalAbsolute(path).lexically_relative(base);
  fs::path current = base;
  for (const fs::path& part : rel) {
    if (part.empty() || part == "." || part == "..") continue;
    current /= part;
    bool link = FileSystem([&] { return fs::is_symlink(fs::symlink_status(current)); });
    if (link)
      throw InvalidDataError("Repository subdirectory traverses a linked directory.");
  }
}

// Backslashes are converted before the ends are stripped, so "\a\b\" becomes "a/b". A name made
// only of slashes becomes empty, and ExtractArchive passes over it as having no slash.
std::string RepositorySourceAcquirer::NormalizeArchivePath(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';
  size_t start = out.find_first_not_of('/');
  if (start == std::string::npos) return std::string();
  size_t end = out.find_last_not_of('/');
  return out.substr(start, end - start + 1);
}

// Builds the address from the clone URL alone, without network access. With the default base, a
// path "/owner/repo.git" and the ref "v1" end in "/repos/owner/repo/tarball/v1"; without a ref the
// last segment is omitted.
std::string RepositorySourceAcquirer::GetArchiveUrl(const RepositorySource& source) {
  static const std::string kNotGitHub =
      "Git is unavailable and archive fallback is only supported for GitHub sources.";
  std::string url = source.clone_url;
  // The "git@" form is not a URL with a scheme, so it is rewritten to the web address before
  // parsing and the host check.
  if (url.size() > 14 && text::StartsWithIgnoreCase(url, kSshPrefix))
    url = std::string(kWebAddress) + url.substr(kSshPrefix.size());
  std::optional<platform::UrlParts> parsed = platform::ParseUrl(url);
  if (!parsed || !text::EqualsIgnoreCase(parsed->host, kServiceHost)) throw InvalidOperationError(kNotGitHub);
  std::string path = parsed->path;
  size_t start = path.find_first_not_of('/');
  size_t end = path.find_last_not_of('/');
  path = start == std::string::npos ? "" : path.substr(start, end - start + 1);
  if (path.size() > 3 && text::EndsWithIgnoreCase(path, ".git"))
    path.resize(path.size() - 4);
  std::string out = ArchiveApiBaseUrl() + "/repos/" + path + "/tarball";
  if (!IsBlank(source.ref)) out += "/" + EscapeDataString(*source.ref);
  return out;
}

void RepositorySourceAcquirer::ExtractArchive(std::string_view tar_gz,
                                              const fs::path& target) {
  const platform::ArchiveLibrary& libarchive = platform::Archive();
  std::unique_ptr<struct archive, int (*)(struct archive*)> holder(libarchive.read_new(), libarchive.read_free);
  struct archive* a = holder.get();
  // Only gzip and tar are enabled. The handle reads straight from the caller's buffer, which must
  // therefore outlive the loop below.
  libarchive.read_support_filter_gzip(a);
  libarchive.read_support_format_tar(a);
  if (libarchive.read_open_memory(a, tar_gz.data(), tar_gz.size()) != ARCHIVE_OK)
    ArchiveFailure(a);
  const fs::path base = NormalAbsolute(target);
  std::string root;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = libarchive.read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results stop the extraction. Files
    // already written stay in the target for the caller to delete.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) ArchiveFailure(a);
    const char* raw = libarchive.entry_pathname(entry);
    std::string name = NormalizeArchivePath(raw ? raw : "");
    size_t slash = name.find('/');
    if (slash == std::string::npos) continue;  // the root's own entry, headers
    // The first name with a slash fixes the wrapper folder that is stripped from all entries:
    // "repo-abc/themes/a.json" is written as "themes/a.json". A later "other/b" is refused.
    if (root.empty()) root = name.substr(0, slash);
    if (!name.starts_with(root + "/"))
      throw InvalidDataError("Repository archive contains multiple roots.");
    // Normalising resolves ".." before the containment test, so "root/../x" is seen as lying
    // outside the base and refused before anything is written for that entry.
    fs::path path = (base / name.substr(root.size() + 1)).lexically_normal();
    if (!IsPathInside(base, path))
      throw InvalidDataError("Repository archive contains an unsafe path.");
    mode_t type = libarchive.entry_filetype(entry);
    if (type == AE_IFDIR) {
      FileSystem([&] { fs::create_directories(path); });
    } else if (type == AE_IFREG && libarchive.entry_hardlink(entry) == nullptr) {
      // Links, devices and hard-link entries carry no data of their own and
      // are skipped, so extraction never creates a link.
      WriteEntryData(a, path);
    }
  }
}

RepositoryCheckout RepositorySourceAcquirer::Acquire(const RepositorySource& source,
                                                     const fs::path& target) {
  // A ref that starts with '-' would be read by git as an option.
  if (source.ref && text::Trim(*source.ref).starts_with('-'))
    throw InvalidOperationError("Repository ref must not start with '-': " + *source.ref);
  FileSystem([&] { fs::create_directories(target); });
  std::optional<platform::ProcessResult> clone =
      RunGit({"clone", "--quiet", "--", source.clone_url, target.string()},
             /*capture_stdout=*/false);
  // Remembers which road was taken: an unpacked tarball has no git metadata, so no commit id can
  // be asked for later.
  bool have_git = clone.has_value();
  if (!have_git) {
    ExtractArchive(HttpGet(GetArchiveUrl(source)), target);
  } else {
    RequireGitSuccess(*clone);
    if (!IsBlank(source.ref)) {
      std::optional<platform::ProcessResult> checkout = RunGit(
          {"-C", target.string(), "checkout", "--quiet", *source.ref}, false);
      // Git was found for the clone a moment ago, so failing to find it now is an error; the
      // target already holds a clone and the tarball is no longer an option.
      if (!checkout) throw InvalidOperationError("Unable to start git.");
      RequireGitSuccess(*checkout);
    }
  }
  fs::path wanted = source.subdirectory.empty()
                        ? target
                        : (fs::absolute(target) / source.subdirectory).lexically_normal();
  // The error_code overload reports an unreadable or missing path as false, so it ends in the same
  // "missing or unsafe" message. is_directory follows links, which is why the link check comes
  // afterwards.
  bool is_dir = FileSystem([&] {
    std::error_code ec;
    return fs::is_directory(wanted, ec);
  });
  if (!IsPathInside(target, wanted) || !is_dir)
    throw InvalidDataError("Repository subdirectory is missing or unsafe.");
  RejectLinkedPathComponents(target, wanted);
  std::string commit;
  if (have_git) {
    std::optional<platform::ProcessResult> head =
        RunGit({"-C", target.string(), "rev-parse", "HEAD"}, true);
    // The commit id is optional information: if rev-parse fails, for example in a repository
    // without commits, the checkout still succeeds with an empty id.
    if (head && head->exit_code == 0) commit = std::string(text::Trim(head->stdout_text));
  }
  return RepositoryCheckout{target, NormalAbsolute(wanted), commit};
}

void RepositorySourceAcquirer::DeleteCheckout(const fs::path& folder) {
  FileSystem([&] {
    fs::file_status top = fs::symlink_status(folder);
    if (!fs::exists(top)) return;
    if (!fs::is_directory(top)) {
      fs::remove(folder);  // a link or a file: removed itself, never followed
      return;
    }
    // The list grows while it is walked, which replaces recursion: each folder is emptied of its
    // files and its subfolders are appended. Parents therefore always precede their children.
    std::vector<fs::path> folders{folder};
    for (size_t i = 0; i < folders.size(); ++i) {
      // Owner access is restored first so that read-only folders (as git
      // leaves some) can be listed and emptied.
      fs::permissions(folders[i], fs::perms::owner_all, fs::perm_options::add);
      // Entries are copied out first so that nothing is removed while the directory is still being
      // iterated.
      std::vector<fs::directory_entry> entries;
      for (const fs::directory_entry& e : fs::directory_iterator(folders[i]))
        entries.push_back(e);
      for (const fs::directory_entry& e : entries) {
        fs::file_status st = e.symlink_status();
        if (fs::is_directory(st)) {
          folders.push_back(e.path());
        } else {
          fs::remove(e.path());  // files and links alike; link targets untouched
        }
      }
    }
    // Walking backwards removes children before their parents, so each folder is empty when its
    // turn comes.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it);
  });
}

std::string RedactCloneUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t authority = scheme_end + 3;
  // The search for "@" is confined to the authority, so one in the path or query is not mistaken
  // for user info. The last "@" is taken because a password may contain the character itself.
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user_info = url.substr(authority, at);
  std::string_view scheme = url.substr(0, scheme_end);
  // A password, or any user part of an http(s) address (a token), is a
  // credential; a bare ssh user name is not.
  bool secret = user_info.find(':') != std::string_view::npos ||
                text::EqualsIgnoreCase(scheme, "http") ||
                text::EqualsIgnoreCase(scheme, "https");
  // With https, "token@host/x" is stored as "host/x" after the scheme. With ssh, "git@host/x"
  // stays whole, because the user name is needed to connect, while "git:pw@host/x" loses its
  // entire user part.
  if (!secret) return std::string(url);
  return std::string(url.substr(0, authority)) +
         std::string(url.substr(authority + at + 1));
}

}  // namespace scrivette
