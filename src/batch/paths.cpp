/*
 * Turns path text into full, '/'-separated forms and decides whether a result stays inside a
 * directory. FullPath is the base of it: ResolveOutput, IsPathInside, ResolveMarkdownLink and
 * Relativize pass their inputs through it before comparing or joining. The work is on text, apart
 * from reading the current directory, so files need not exist and symbolic links are not resolved.
 * Filters take a separate route: NormalizeFilter tidies the glob, then MatchesFilter turns it into
 * a regular expression.
 */
#include "batch/paths.h"

#include <re2/re2.h>

#include <filesystem>

#include "batch/text_util.h"
#include "common/text.h"

namespace scrivette::batch {

namespace fs = std::filesystem;

// Two paths with the same case key count as one entry in sets and maps that use this order. It has
// to agree with BatchPathsEqual, because planning finds a claim through this order and then looks
// for its job with the other.
bool BatchPathLess::operator()(const std::string& a, const std::string& b) const { return CaseKey(a) < CaseKey(b); }

bool BatchPathsEqual(std::string_view a, std::string_view b) { return EqualsIgnoringCase(a, b); }

std::string FullPath(std::string_view path) {
  fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::current_path() / fs::path(path);
  // With the current directory at /w, "docs/../a/" becomes "/w/a/" here. The loop below drops the
  // last slash, since parent_path of "/w/a/" would be "/w/a" and not "/w"; the size test keeps the
  // root "/".
  std::string out = full.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string DirectoryOf(std::string_view path) { return fs::path(FullPath(path)).parent_path().string(); }

// Unlike fs::path::extension, a name such as ".profile" is all extension. "a.tar.gz" gives ".gz"
// and "a." gives "". Backslashes do not separate names here, so convert them first.
std::string ExtensionOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string();
  return std::string(name.substr(dot));
}

std::string UriScheme(std::string_view value) {
  if (value.empty() || !((value[0] >= 'a' && value[0] <= 'z') || (value[0] >= 'A' && value[0] <= 'Z')))
    return std::string();
  for (size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    if (c == ':') return i + 1 < value.size() ? text::AsciiLower(value.substr(0, i)) : std::string();
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return std::string();
  }
  return std::string();
}

bool IsAbsoluteUri(std::string_view value) {
  value = TrimWhiteSpace(value);
  return value.starts_with('/') || !UriScheme(value).empty();
}

std::string BatchExecutor::NormalizePath(std::string_view path) { return Backslashes(path); }

std::optional<std::string> BatchExecutor::ResolveOutput(std::string_view root, std::string_view relative) {
  std::string path = Backslashes(relative);
  // The drive test runs on the converted text and is needed because "C:/x" is an ordinary relative
  // name on POSIX systems.
  bool drive = path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
               path[1] == ':';
  if (path.starts_with('/') || drive) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // Whole segments are compared, so "..a" passes, while "a/../b.svg" is refused even though it
    // would end up inside the root.
    if (std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..")
      return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string full = FullPath((fs::path(FullPath(root)) / path).string());
  if (!IsPathInside(root, full)) return std::nullopt;
  return full;
}

bool BatchExecutor::IsPathInside(std::string_view root, std::string_view path) {
  fs::path base(FullPath(root));
  fs::path full(FullPath(path));
  // For the base /out, the path /out/a gives "a", /out gives "." and /outside gives "../outside".
  // A plain prefix test would take the last one for a child.
  fs::path relative = full.lexically_relative(base);
  if (relative.empty() || relative.is_absolute()) return false;
  return *relative.begin() != "..";
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Both digits must be there, so a cut-off "%2" at the end is copied as it stands. "%20" gives
    // 2 * 16 + 0 = 32, a space. Decoded text is not read again: "%2520" becomes "%20".
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = HexValue(value[i + 1]);
      int lo = HexValue(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> BatchExecutor::ResolveMarkdownLink(std::string_view document_path, std::string_view target) {
  if (IsWhiteSpaceOnly(target) || target.starts_with('#') || IsAbsoluteUri(target)) return std::nullopt;
  std::string decoded = PercentDecode(target);
  // Tested again after decoding because "%2Fx" becomes "/x", and joining an absolute path would
  // discard the document's directory. The result may still lie above that directory through "..",
  // so callers check containment themselves.
  if (decoded.starts_with('/')) return std::nullopt;
  return FullPath((fs::path(DirectoryOf(document_path)) / decoded).string());
}

std::string BatchExecutor::Relativize(std::string_view document_path, std::string_view target) {
  fs::path relative = fs::path(FullPath(target)).lexically_relative(DirectoryOf(document_path));
  if (relative.empty()) relative = ".";
  return Backslashes(relative.string());
}

std::string BatchExecutor::NormalizeFilter(std::string_view filter) {
  std::string value = Backslashes(TrimWhiteSpace(filter));
  while (value.size() >= 2 && value.starts_with("./")) value.erase(0, 2);
  return value;
}

bool BatchExecutor::MatchesFilter(std::string_view path, std::string_view filter) {
  std::string pattern = "(?i)^";
  for (size_t i = 0; i < filter.size(); ++i) {
    char c = filter[i];
    if (c == '*' && i + 1 < filter.size() && filter[i + 1] == '*') {
      if (i + 2 < filter.size() && filter[i + 2] == '/') {
        pattern += "(?:.*/)?";
        i += 2;
      } else {
        pattern += ".*";
        i += 1;
      }
    } else if (c == '*') {
      pattern += ".*";
    } else if (c == '?') {
      pattern += "[^/]";
    } else {
      // One whole character, so that a multi-byte one is quoted as a unit.
      size_t len = 1;
      unsigned char lead = static_cast<unsigned char>(c);
      // The lead byte gives the length of a UTF-8 character: 0xE2 means three bytes. The clamp
      // below keeps a character cut off at the end of the filter from reading past it.
      if (lead >= 0xF0) len = 4;
      else if (lead >= 0xE0) len = 3;
      else if (lead >= 0xC0) len = 2;
      len = std::min(len, filter.size() - i);
      pattern += RE2::QuoteMeta(re2::StringPiece(filter.data() + i, len));
      i += len - 1;
    }
  }
  pattern += "$";
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  // A filter that does not compile, for instance one with malformed UTF-8, matches nothing instead
  // of failing the run.
  if (!re.ok()) return false;
  std::string subject = Backslashes(path);
  return RE2::FullMatch(subject, re);
}

}  // namespace scrivette::batch
