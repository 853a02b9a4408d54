// Capture markers in Markdown and MDX documents, and the image links that
// show their results.
//
// A marker is a comment that declares one screenshot:
//
//   <!-- scv::[capture options] [-- command]
//   setup: ...        (optional YAML body: setup, capture, teardown)
//   -->
//
// or the MDX form {/* scv:: ... */}. "scrivette::" works as the prefix too.
// The options use the `capture` grammar. Without a command on the first line
// or in the body, the shell code block right above the marker is the
// command. `{code:<id>}` in a command stands for the content of an earlier
// code block whose info text says `scv-id=<id>`.
//
// Offsets are byte offsets into the UTF-8 document; line numbers start at 1.
// Parsing never runs or writes anything and never stops at the first error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_options.h"

namespace scrivette::batch {

// The member names take part in the recipe of the asset store.
enum class BatchMarkerKind : int { kHtml = 0, kMdx = 1 };
std::string_view MarkerKindName(BatchMarkerKind kind);

struct BatchParsedJob {
  int index = 0;  // 1-based among all markers of the document, failed ones included
  size_t marker_start = 0;
  size_t marker_end = 0;
  int marker_line = 0;
  BatchMarkerKind kind = BatchMarkerKind::kHtml;
  std::string setup;
  std::string capture;  // never blank
  std::string teardown;
  std::optional<int> width;
  std::optional<int> height;
  bool with_command = false;
  std::string window = "none";
  bool window_explicit = false;
  bool video = false;
  std::optional<double> timeout;
  // The normalised -o path relative to the output directory; none for an
  // automatic name.
  std::optional<std::string> output_relative;
  // The target of the image that already follows the marker.
  std::optional<std::string> existing_link_target;
  std::string alt;
  AppOptions capture_options;

  bool OutputAuto() const { return !output_relative.has_value(); }
};

struct BatchParseError {
  int line = 0;
  std::string message;
  bool operator==(const BatchParseError&) const = default;
};

struct BatchParseResult {
  std::vector<BatchParsedJob> jobs;
  std::vector<BatchParseError> errors;
};

// One fenced code block at the top level of a document.
struct CodeFence {
  std::string language;  // first word of the info text, lower case
  std::optional<std::string> id;
  std::string content;  // the lines between the fence lines
  size_t start = 0;     // the opening fence line
  size_t end = 0;       // the line after the closing fence line
  int line = 0;
};

// One job with the link to write for it.
struct BatchLink {
  BatchParsedJob job;
  std::string relative_link;
};

class BatchMarkdown {
 public:
  static BatchParseResult Parse(std::string_view text);
  static std::vector<CodeFence> FindCodeFences(std::string_view text);

  // Trims, turns '\' into '/', drops one leading "./" and refuses rooted
  // paths, parent or empty segments, colons and names without extension.
  static bool TryValidateOutputRelative(std::string_view raw, std::string* normalized,
                                        std::string* error);
  // Refuses options whose side effects a batch job does not perform.
  static bool TryValidateBatchCaptureOptions(const AppOptions& options, std::string* error);

  // The options text split into tokens: white space separates, single or
  // double quotes group (and are dropped). False for an unterminated quote.
  static bool Tokenize(std::string_view text, std::vector<std::string>* tokens);
  // The image text for a command: its first non-blank line with ']' and '|'
  // replaced, at most 80 UTF-16 units, never cut inside a character;
  // "scrivette" when there is no such line.
  static std::string FirstLine(std::string_view command);
  // 1 + the line feeds before `offset`.
  static int GetLineNumber(std::string_view text, size_t offset);

  // ---- image links ----

  // The target of the image on the first non-blank line from `marker_end`.
  static std::optional<std::string> FindAssociatedImageTarget(std::string_view text,
                                                              size_t marker_end);
  // The targets of every Markdown image outside fenced blocks.
  static std::vector<std::string> FindImageTargets(std::string_view text);
  // Points one image per link at its link text, inserting image lines where
  // a marker has none.
  static std::string RewriteLinks(std::string_view text, const std::vector<BatchLink>& links);
  static std::string ApplyLink(std::string_view text, const BatchLink& link,
                               std::string_view line_break);
  static std::optional<std::string> RewriteAssociatedHtmlImage(std::string_view text,
                                                               const BatchLink& link);
  static std::string IndentationAt(std::string_view text, size_t offset);
  // Repoints image targets outside fenced blocks that the map holds.
  static std::string RewriteAssetLinks(std::string_view text,
                                       const std::map<std::string, std::string>& links);
  // The link as a Markdown image target: in angle brackets when it holds
  // white space or parentheses (which would end a bare target), or when
  // `keep_brackets` asks for them.
  static std::string FormatImageTarget(std::string_view link, bool keep_brackets);
};

}  // namespace scrivette::batch
