/*
 * Finds image links in Markdown text and rewrites them, using RE2 patterns and byte offsets
 * instead of a parser. A capture marker is tied to the first non-blank text after it: an image
 * there gets the new link, otherwise a new image line is added. Lookups and edits share Find,
 * whose offsets refer to the text it was given, so callers that search one line add the line's
 * start. Edits return a new string, which makes offsets taken earlier valid only for text before
 * the edit.
 */
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "batch/markdown.h"
#include "batch/text_util.h"

namespace scrivette::batch {
namespace {

// White space as Markdown targets and titles see it.
#define SCV_WS R"(\t\n\x0B\f\r\x{85}\p{Z})"
// The target is either <...>, with the brackets inside the group, or a run without white space.
// That run is greedy and gives back only what the closing parenthesis needs, so "![a](b(1).png)"
// yields "b(1).png".
#define SCV_TARGET R"((?P<target><[^>]+>|[^)" SCV_WS R"(]+))"
// An optional title in double quotes, single quotes or parentheses. It lies outside the target
// group, so replacing a target keeps the title.
#define SCV_TITLE R"((?:[)" SCV_WS R"(]+(?:"[^"]*"|'[^']*'|\([^)]*\)))?)"
#define SCV_IMAGE R"(!\[(?P<alt>[^\]]*)\]\()" SCV_TARGET SCV_TITLE R"(\))"

std::unique_ptr<RE2> Compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

const RE2& WholeLineImage() {
  // Without multi-line mode ^ and $ mean the ends of the searched text, so this pattern must be
  // given a single line. The optional \r covers lines cut from CRLF text. Compilation happens
  // once, on first use.
  static const auto re = Compile(R"(^[ \t]*)" SCV_IMAGE R"([ \t]*\r?$)");
  return *re;
}
const RE2& AnywhereImage() {
  static const auto re = Compile(SCV_IMAGE);
  return *re;
}
const RE2& HtmlImage() {
  static const auto re = Compile(R"((?i)<img[)" SCV_WS R"(]+[^>]*src=["'](?P<target>[^"']+)["'][^>]*>)");
  return *re;
}
const RE2& HtmlSource() {
  static const auto re = Compile(R"((?i)<source[)" SCV_WS R"(]+[^>]*src=["'](?P<target>[^"']+)["'][^>]*>)");
  return *re;
}

// Offsets count from the start of the text passed to Find. `target` still has its angle brackets
// and is a view into that text, so the text must outlive it.
struct Match {
  size_t start = 0;
  size_t end = 0;
  size_t target_start = 0;
  size_t target_end = 0;
  std::string_view target;
};

// The first match at or after `from`.
std::optional<Match> Find(const RE2& re, std::string_view text, size_t from = 0) {
  // One more than the pattern's groups, because slot 0 receives the whole match.
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<size_t>(groups));
  if (from > text.size() ||
      !re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, found.data(), groups))
    return std::nullopt;
  // at() throws for an unknown name, so a pattern used with Find must have a group called
  // "target".
  int target_group = re.NamedCapturingGroups().at("target");
  const re2::StringPiece& whole = found[0];
  const re2::StringPiece& target = found[static_cast<size_t>(target_group)];
  Match m;
  m.start = static_cast<size_t>(whole.data() - text.data());
  m.end = m.start + whole.size();
  m.target_start = static_cast<size_t>(target.data() - text.data());
  m.target_end = m.target_start + target.size();
  m.target = text.substr(m.target_start, target.size());
  return m;
}

std::string_view TrimAngles(std::string_view target) {
  while (!target.empty() && (target.front() == '<' || target.front() == '>')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == '<' || target.back() == '>')) target.remove_suffix(1);
  return target;
}

struct LineSpan {
  size_t start;
  size_t end;  // before the line feed; a carriage return stays in the line
};

// The first line from `offset` that is not blank.
std::optional<LineSpan> FirstNonBlankLine(std::string_view text, size_t offset) {
  // `offset` may lie in the middle of a line; the rest of that line is then the first candidate.
  size_t pos = offset;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (!IsWhiteSpaceOnly(text.substr(pos, end - pos))) return LineSpan{pos, end};
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return std::nullopt;
}

// Puts `with` in place of [start, end); equal offsets make it a plain insertion.
std::string Replace(std::string_view text, size_t start, size_t end, std::string_view with) {
  std::string out;
  out.reserve(text.size() + with.size());
  out.append(text.substr(0, start));
  out.append(with);
  out.append(text.substr(end));
  return out;
}

bool InsideFence(const std::vector<CodeFence>& fences, size_t offset) {
  return std::any_of(fences.begin(), fences.end(),
                     [&](const CodeFence& f) { return f.start <= offset && offset < f.end; });
}

}  // namespace

// Angle brackets go around a link that contains white space or parentheses, or when the caller
// asks for them: "a b.png" becomes "<a b.png>", while "a.png" stays bare unless `keep_brackets` is
// set.
std::string BatchMarkdown::FormatImageTarget(std::string_view link, bool keep_brackets) {
  bool needs = false;
  for (size_t pos = 0; pos < link.size() && !needs; ++pos) {
    needs = link[pos] == '(' || link[pos] == ')' || WhiteSpaceAt(link, pos) > 0;
  }
  if (needs || keep_brackets) return "<" + std::string(link) + ">";
  return std::string(link);
}

// Looks at one line only: if the first non-blank line holds no image, later lines are not
// searched. A Markdown image filling the line is preferred, then one anywhere in it, then HTML.
std::optional<std::string> BatchMarkdown::FindAssociatedImageTarget(std::string_view text, size_t marker_end) {
  std::optional<LineSpan> span = FirstNonBlankLine(text, std::min(marker_end, text.size()));
  if (!span) return std::nullopt;
  std::string_view line = text.substr(span->start, span->end - span->start);
  if (auto m = Find(WholeLineImage(), line)) return std::string(TrimAngles(m->target));
  if (auto m = Find(AnywhereImage(), line)) return std::string(TrimAngles(m->target));
  if (auto m = Find(HtmlImage(), line)) return std::string(m->target);
  if (auto m = Find(HtmlSource(), line)) return std::string(m->target);
  return std::nullopt;
}

std::vector<std::string> BatchMarkdown::FindImageTargets(std::string_view text) {
  std::vector<CodeFence> fences = FindCodeFences(text);
  std::vector<std::string> targets;
  size_t pos = 0;
  while (auto m = Find(AnywhereImage(), text, pos)) {
    if (!InsideFence(fences, m->start)) targets.emplace_back(TrimAngles(m->target));
    // A match is not empty, so the search moves forward each time. Repeated targets are kept, in
    // document order.
    pos = m->end;
  }
  return targets;
}

std::string BatchMarkdown::IndentationAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line_start = 0;
  if (offset > 0) {
    // Starts one byte before `offset`, so a line feed at `offset` itself does not count as the
    // start of the line.
    size_t lf = text.rfind('\n', offset - 1);
    if (lf != std::string_view::npos) line_start = lf + 1;
  }
  std::string_view before = text.substr(line_start, offset - line_start);
  // Text before the offset means it is not plain indentation: after four spaces the result is
  // those spaces, after "- " it is empty.
  if (before.find_first_not_of(" \t") != std::string_view::npos) return std::string();
  return std::string(before);
}

// Despite its name this also handles a Markdown image anywhere in the line, after the two HTML
// forms. HTML receives the link as it is, since brackets would become part of the attribute;
// Markdown goes through FormatImageTarget. No value means no image was found and nothing changed.
std::optional<std::string> BatchMarkdown::RewriteAssociatedHtmlImage(std::string_view text, const BatchLink& link) {
  std::optional<LineSpan> span = FirstNonBlankLine(text, std::min(link.job.marker_end, text.size()));
  if (!span) return std::nullopt;
  std::string_view line = text.substr(span->start, span->end - span->start);
  for (const RE2* re : {&HtmlImage(), &HtmlSource()}) {
    if (auto m = Find(*re, line))
      return Replace(text, span->start + m->target_start, span->start + m->target_end, link.relative_link);
  }
  if (auto m = Find(AnywhereImage(), line)) {
    return Replace(text, span->start + m->target_start, span->start + m->target_end,
                   FormatImageTarget(link.relative_link, false));
  }
  return std::nullopt;
}

std::string BatchMarkdown::ApplyLink(std::string_view text, const BatchLink& link, std::string_view line_break) {
  if (auto rewritten = RewriteAssociatedHtmlImage(text, link)) return *rewritten;
  const BatchParsedJob& job = link.job;
  std::string image = IndentationAt(text, job.marker_start) + "![" + job.alt + "](" +
                      FormatImageTarget(link.relative_link, false) + ")";
  size_t marker_end = std::min(job.marker_end, text.size());
  size_t lf = text.find('\n', marker_end);
  // The marker stands on the last line with no line feed after it, so a break has to come before
  // the image.
  if (lf == std::string_view::npos) {
    return std::string(text) + std::string(line_break) + image + std::string(line_break);
  }
  size_t pos = lf + 1;
  while (true) {
    size_t next_lf = text.find('\n', pos);
    size_t end = next_lf == std::string_view::npos ? text.size() : next_lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!IsWhiteSpaceOnly(line)) {
      // Reached with a match only if other text follows the marker on its own line; otherwise the
      // call at the top has already rewritten this image.
      if (auto m = Find(WholeLineImage(), line)) {
        return Replace(text, pos + m->target_start, pos + m->target_end,
                       FormatImageTarget(link.relative_link, m->target.starts_with('<')));
      }
      // Other content follows, so the image goes directly below the marker's line: "M\n\nText"
      // becomes "M\n", the image line, then "\nText".
      return Replace(text, lf + 1, lf + 1, image + std::string(line_break));
    }
    if (next_lf == std::string_view::npos) break;
    pos = next_lf + 1;
  }
  // Only blank lines follow the marker. The image replaces the last of them, white space included,
  // so "M\n\n  " keeps its empty line and ends with the image and a break.
  size_t last_lf = text.rfind('\n');
  size_t last_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  return Replace(text, last_start, text.size(), image + std::string(line_break));
}

std::string BatchMarkdown::RewriteLinks(std::string_view text, const std::vector<BatchLink>& links) {
  if (links.empty()) return std::string(text);
  // A single CRLF anywhere in the document makes the inserted breaks CRLF.
  std::string_view line_break = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<const BatchLink*> ordered;
  for (const BatchLink& link : links) ordered.push_back(&link);
  // Works from the last marker to the first. An edit lies behind its own marker, so with markers
  // at 10 and 200, handling 200 first leaves the offsets of the one at 10 valid.
  std::stable_sort(ordered.begin(), ordered.end(), [](const BatchLink* a, const BatchLink* b) {
    return a->job.marker_start > b->job.marker_start;
  });
  std::string out(text);
  for (const BatchLink* link : ordered) out = ApplyLink(out, *link, line_break);
  return out;
}

std::string BatchMarkdown::RewriteAssetLinks(std::string_view text, const std::map<std::string, std::string>& links) {
  if (links.empty()) return std::string(text);
  std::string current(text);
  for (const RE2* re : {&AnywhereImage(), &HtmlImage(), &HtmlSource()}) {
    // Computed anew for each pattern, because the previous pass may have changed lengths and
    // shifted the fences.
    std::vector<CodeFence> fences = FindCodeFences(current);
    bool markdown = re == &AnywhereImage();
    std::string out;
    // `copied` marks how much of `current` is already in `out`, `pos` where the search goes on.
    // Skipped matches move only `pos`, so their text is carried along by the next append. For
    // "![a](x.png)" the target is [5, 10): "![a](" is copied, the new link added, and ")" follows
    // with the tail.
    size_t copied = 0;
    size_t pos = 0;
    while (auto m = Find(*re, current, pos)) {
      pos = m->end;
      if (InsideFence(fences, m->start)) continue;
      // The map's keys are compared without angle brackets, so "<x.png>" and "x.png" find the same
      // entry.
      auto it = links.find(std::string(TrimAngles(m->target)));
      if (it == links.end()) continue;
      out.append(current, copied, m->target_start - copied);
      bool bracketed = m->target.starts_with('<');
      if (markdown) {
        out.append(FormatImageTarget(it->second, bracketed));
      } else {
        out.append(bracketed ? "<" + it->second + ">" : it->second);
      }
      copied = m->target_end;
    }
    out.append(current, copied, std::string::npos);
    // Replaced only after the loop, since the matches hold views into `current`.
    current = std::move(out);
  }
  return current;
}

}  // namespace scrivette::batch
