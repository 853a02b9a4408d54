// The plan records of a batch run and the path helpers that keep every batch
// path inside the directory it belongs to: output resolution, containment,
// Markdown link targets, relative links and the --filter globs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/markdown.h"

namespace scrivette::batch {

// One planned job: the logical output the marker asked for and the
// content-addressed object that is actually written.
struct BatchResolvedJob {
  BatchParsedJob job;
  std::string output_path;     // full path inside the output directory
  std::string canonical_path;  // full path of the object under generated/
  std::string recipe_hash;
};

// One selected document.
struct BatchFilePlan {
  std::string path;           // full path
  std::string relative_path;  // from the input root, '/' separators
  std::string original;       // the text as read (without a byte-order mark)
  BatchParseResult parsed;
  std::vector<BatchResolvedJob> jobs;  // filled by planning
};

// The one path comparison of batch runs: ordinal, ignoring case.
struct BatchPathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
bool BatchPathsEqual(std::string_view a, std::string_view b);

class BatchExecutor {
 public:
  // '\' turned into '/'.
  static std::string NormalizePath(std::string_view path);
  // `relative` joined to `root` as a full path; none for a leading '/', a
  // drive letter, a ".." segment or a result outside the root.
  static std::optional<std::string> ResolveOutput(std::string_view root, std::string_view relative);
  // Whether `path` is `root` or lies below it.
  static bool IsPathInside(std::string_view root, std::string_view path);
  // The full path of a local link target next to the document; none for an
  // empty target, a fragment, a URI or a root-relative path.
  static std::optional<std::string> ResolveMarkdownLink(std::string_view document_path, std::string_view target);
  // `target` relative to the document's directory, '/' separators.
  static std::string Relativize(std::string_view document_path, std::string_view target);
  static std::string NormalizeFilter(std::string_view filter);
  // `**/` any run of directories (or none), `**` and `*` anything (also
  // across '/'), `?` one character other than '/'; letters in either case.
  static bool MatchesFilter(std::string_view path, std::string_view filter);
};

// Shared by the path helpers and the asset store.
// Whether the text starts with a URI scheme ("name:"); a '/' at the start
// counts too (a file URI), as both never name a file beside a document.
bool IsAbsoluteUri(std::string_view text);
// The scheme of an absolute URI in lower case, or empty.
std::string UriScheme(std::string_view text);
// The full, lexically normal form of a path against the current directory.
std::string FullPath(std::string_view path);
// The directory of a path's full form.
std::string DirectoryOf(std::string_view path);
// The extension with its dot ("" when the file name has none).
std::string ExtensionOf(std::string_view path);

}  // namespace scrivette::batch
