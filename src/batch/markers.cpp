/*
 * Turns a Markdown or MDX document into batch jobs and a list of errors with line numbers. Parse
 * first collects the fenced code blocks, then finds the markers outside code in document order and
 * hands each to ParseMarker. That step splits the marker into options, command and YAML body,
 * picks the command, expands code placeholders from earlier fences and builds the job. Failures go
 * into one shared error list and drop the marker concerned, while the loop carries on with the
 * next one. The fences must be known before any marker is parsed, since both the placeholders and
 * the fallback command read from them.
 */
#include <yaml.h>

#include <algorithm>
#include <array>
#include <set>

#include "batch/code_ranges.h"
#include "batch/markdown.h"
#include "batch/text_util.h"
#include "cli/scrivette_command_line.h"
#include "common/text.h"

namespace scrivette::batch {
namespace {

// The most UTF-16 units an image's alternative text keeps.
constexpr size_t kMaxAltUnits = 80;

// Compared without regard to case against the first word of a fence's info text. A fence without a
// language matches none of these, so it cannot supply the command of the marker below it.
constexpr std::array<std::string_view, 15> kShellLanguages = {
    "bash", "sh",  "shell", "console", "zsh",   "ksh",        "dash",         "ps",
    "powershell", "pwsh", "cmd", "batch", "terminal", "sh-session", "shell-session"};

bool IsShellLanguage(std::string_view language) {
  return std::any_of(kShellLanguages.begin(), kShellLanguages.end(),
                     [&](std::string_view s) { return text::EqualsIgnoreCase(s, language); });
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdChar(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// An identifier "[A-Za-z][A-Za-z0-9_-]*" at `pos`; its length, 0 when none.
size_t IdLength(std::string_view text, size_t pos) {
  if (pos >= text.size() || !IsAsciiLetter(text[pos])) return 0;
  size_t n = 1;
  while (pos + n < text.size() && IsIdChar(text[pos + n])) ++n;
  return n;
}

// A white space character can take several bytes in UTF-8, so the position moves by the length
// WhiteSpaceAt reports, and a length of 0 ends the loop.
size_t SkipWhiteSpace(std::string_view text, size_t pos) {
  while (size_t n = WhiteSpaceAt(text, pos)) pos += n;
  return pos;
}

// "scv::" or "scrivette::" at `pos`: the offset after it, or none.
std::optional<size_t> MatchPrefix(std::string_view text, size_t pos) {
  // substr throws when `pos` lies past the end of the text. The callers pass offsets from
  // SkipWhiteSpace that are at most the text size, which keeps this in range.
  for (std::string_view prefix : {std::string_view("scv::"), std::string_view("scrivette::")}) {
    if (text.substr(pos, prefix.size()) == prefix) return pos + prefix.size();
  }
  return std::nullopt;
}

// `start` is the first byte of the opening delimiter and `end` the byte after the closing one.
// `inner` begins after the prefix and is a view into the document, so the document text must
// outlive the marker.
struct FoundMarker {
  BatchMarkerKind kind;
  size_t start;
  size_t end;
  std::string_view inner;
};

// Every "<!-- scv::...-->", first "-->" ending it.
void FindCommentMarkers(std::string_view text, std::vector<FoundMarker>& out) {
  size_t pos = 0;
  while ((pos = text.find("<!--", pos)) != std::string_view::npos) {
    std::optional<size_t> inner = MatchPrefix(text, SkipWhiteSpace(text, pos + 4));
    if (!inner) {
      // One byte further is enough to make find move on; an ordinary comment is passed over
      // without looking for its end.
      ++pos;
      continue;
    }
    // The search knows nothing of quotes, so a closing delimiter inside a quoted option or a
    // command ends the marker there.
    size_t close = text.find("-->", *inner);
    if (close == std::string_view::npos) return;  // no later start can close either
    out.push_back({BatchMarkerKind::kHtml, pos, close + 3, text.substr(*inner, close - *inner)});
    pos = close + 3;
  }
}

// Every "{/* scv::... */}", ended by the first "*/" that white space and "}"
// follow.
void FindMdxMarkers(std::string_view text, std::vector<FoundMarker>& out) {
  size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    size_t p = SkipWhiteSpace(text, pos + 1);
    if (text.substr(p, 2) != "/*") {
      ++pos;
      continue;
    }
    std::optional<size_t> inner = MatchPrefix(text, SkipWhiteSpace(text, p + 2));
    if (!inner) {
      ++pos;
      continue;
    }
    size_t search = *inner;
    std::optional<size_t> close;
    size_t end = 0;
    while ((search = text.find("*/", search)) != std::string_view::npos) {
      size_t q = SkipWhiteSpace(text, search + 2);
      if (q < text.size() && text[q] == '}') {
        close = search;
        end = q + 1;
        break;
      }
      ++search;
    }
    // Any close that a later start could find would also have been found from here, so the rest of
    // the document holds no complete marker.
    if (!close) return;
    out.push_back({BatchMarkerKind::kMdx, pos, end, text.substr(*inner, *close - *inner)});
    pos = end;
  }
}

std::vector<FoundMarker> FindMarkers(std::string_view text) {
  std::vector<TextRange> code = MarkdownCodeContext::FindExcludedRanges(text);
  std::vector<FoundMarker> found;
  FindCommentMarkers(text, found);
  FindMdxMarkers(text, found);
  // The scans above do not look at code ranges. Markers that start inside one are dropped here,
  // which lets a document show marker syntax in a code sample without declaring a job.
  std::erase_if(found, [&](const FoundMarker& m) { return MarkdownCodeContext::IsInside(code, m.start); });
  // Each scan appends in document order, but all the HTML markers come before all the MDX ones.
  // Parse numbers the markers as they come, so the two runs have to be merged by offset first.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundMarker& a, const FoundMarker& b) { return a.start < b.start; });
  return found;
}

// ExpandNamedCode returns text even when it reports an error, so ParseMarker uses this lookup to
// learn that an expansion failed.
bool HasErrorAtLine(const std::vector<BatchParseError>& errors, int line) {
  return std::any_of(errors.begin(), errors.end(), [&](const BatchParseError& e) { return e.line == line; });
}

// The leftmost "--" standing alone between white space or at either end:
// (start, end) of the "--", or none.
std::optional<std::pair<size_t, size_t>> FindSeparator(std::string_view line) {
  // In "--width 80 -- ls" the "--" at 0 is followed by "w" and is passed over, and the one at 11
  // has white space on both sides, giving (11, 13). In "---" neither pair of dashes stands alone,
  // so there is no separator.
  size_t pos = 0;
  while ((pos = line.find("--", pos)) != std::string_view::npos) {
    bool before = pos == 0 || WhiteSpaceBefore(line, pos) > 0;
    bool after = pos + 2 == line.size() || WhiteSpaceAt(line, pos + 2) > 0;
    if (before && after) return std::make_pair(pos, pos + 2);
    ++pos;
  }
  return std::nullopt;
}

// An empty string stands for a key that is absent, null or blank; ParseMarker does not tell these
// apart.
struct MarkerBody {
  std::string setup;
  std::string capture;
  std::string teardown;
};

// Only an unquoted scalar can be null. A quoted "null" or "~" keeps its text and becomes the
// value.
bool IsNullScalar(const yaml_event_t& event) {
  if (event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string_view value(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

std::string ReaderMessage(const yaml_parser_t& parser) {
  std::string message = parser.problem ? parser.problem : "malformed YAML";
  // The marks of libyaml count from 0, hence the + 1. The line is relative to the trimmed YAML
  // body, not to the document; the document line travels in the error entry.
  message += " at line " + std::to_string(parser.problem_mark.line + 1) + " column " +
             std::to_string(parser.problem_mark.column + 1);
  if (parser.context) message += std::string(" ") + parser.context;
  return ReplaceAll(message, "\n", " ");
}

// The body read as a YAML mapping of setup, capture and teardown strings.
bool ParseYamlBody(std::string_view body, MarkerBody* out, std::string* error) {
  *out = MarkerBody();
  // An empty body has to be accepted here, because the reader would give a stream end instead of a
  // mapping and the marker would be refused.
  if (body.empty()) return true;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    *error = "invalid marker YAML: the YAML reader could not start.";
    return false;
  }
  // The reader keeps a pointer to these bytes and does not copy them, so `body` must stay alive
  // until the parser is deleted.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // Created only after the parser was initialised, so every later return frees it. The event guard
  // is declared further down and is therefore destroyed first, releasing the event before its
  // parser.
  struct ParserGuard {
    yaml_parser_t* parser;
    ~ParserGuard() { yaml_parser_delete(parser); }
  } guard{&parser};

  // The next event, or false with the reader's failure in `error`.
  yaml_event_t event;
  bool have_event = false;
  auto next = [&]() {
    if (have_event) yaml_event_delete(&event);
    // Cleared before the next parse, so that when the parse fails neither this lambda nor the
    // guard deletes the old event a second time.
    have_event = false;
    if (!yaml_parser_parse(&parser, &event)) {
      *error = "invalid marker YAML: " + ReaderMessage(parser);
      return false;
    }
    have_event = true;
    return true;
  };
  struct EventGuard {
    yaml_event_t* event;
    bool* have;
    ~EventGuard() {
      if (*have) yaml_event_delete(event);
    }
  } event_guard{&event, &have_event};

  if (!next()) return false;
  // The stream and document start events come before the content; stepping over them leaves the
  // root node in `event` for the mapping check.
  if (event.type == YAML_STREAM_START_EVENT && !next()) return false;
  if (event.type == YAML_DOCUMENT_START_EVENT && !next()) return false;
  if (event.type != YAML_MAPPING_START_EVENT) {
    *error = "marker YAML must be a mapping.";
    return false;
  }
  std::set<std::string> seen;
  while (true) {
    if (!next()) return false;
    if (event.type == YAML_MAPPING_END_EVENT) break;
    if (event.type != YAML_SCALAR_EVENT) {
      *error = "marker YAML keys must be strings.";
      return false;
    }
    // Copied because the next call to next() deletes the event that owns the text, while the key
    // is still needed for the messages about its value.
    std::string key(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
    std::string* slot = key == "setup"     ? &out->setup
                        : key == "capture" ? &out->capture
                        : key == "teardown" ? &out->teardown
                                            : nullptr;
    if (!slot) {
      *error = "unknown marker YAML key '" + key + "'.";
      return false;
    }
    // The slot cannot show a repeat, since a first value of null leaves it empty. The set
    // remembers the key itself.
    if (!seen.insert(key).second) {
      *error = "duplicate marker YAML key '" + key + "'.";
      return false;
    }
    if (!next()) return false;
    // Events carry plain text without a type, so "capture: 42" passes and gives "42". Lists,
    // nested mappings and aliases are other event types and are refused.
    if (event.type != YAML_SCALAR_EVENT) {
      *error = "marker YAML '" + key + "' must be a string.";
      return false;
    }
    // A null value leaves the slot empty, so a bare "capture:" still lets the shell block above
    // the marker supply the command. For other values the line breaks at the end go, such as the
    // one a "|" block scalar keeps.
    if (!IsNullScalar(event)) {
      std::string_view value(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
      *slot = std::string(TrimEndLineBreaks(value));
    }
  }
  return true;
}

// "{code:<id>}" at `pos`: the match's length and the id, or none.
std::optional<std::pair<size_t, std::string_view>> NamedPlaceholderAt(std::string_view text, size_t pos) {
  if (text.substr(pos, 6) != "{code:") return std::nullopt;
  size_t id = IdLength(text, pos + 6);
  if (id == 0 || pos + 6 + id >= text.size() || text[pos + 6 + id] != '}') return std::nullopt;
  // For "{code:build}" the length is 6 for the opening, 5 for the id and 1 for the brace, 12 in
  // all. The id is a view into `text`.
  return std::make_pair(6 + id + 1, text.substr(pos + 6, id));
}

bool ContainsNamedPlaceholder(std::string_view text) {
  for (size_t pos = text.find("{code:"); pos != std::string_view::npos; pos = text.find("{code:", pos + 1)) {
    if (NamedPlaceholderAt(text, pos)) return true;
  }
  return false;
}

// Works in two passes: the first reports the first malformed placeholder, the second replaces the
// named ones. Text comes back even after an error, with unresolved placeholders left as written,
// and the caller has to check the error list.
std::string ExpandNamedCode(std::string_view value, size_t marker_start, int line,
                            const std::vector<CodeFence>& fences, std::vector<BatchParseError>& errors) {
  if (value.empty() || value.find("{code") == std::string_view::npos) return std::string(value);
  // Anything shaped like a placeholder that is not a named one.
  for (size_t pos = value.find("{code"); pos != std::string_view::npos;) {
    size_t close = value.find('}', pos + 5);
    // Without a closing brace this is ordinary text and stays in the command unchanged.
    if (close == std::string_view::npos) break;
    std::string_view match = value.substr(pos, close + 1 - pos);
    // Looks for a named placeholder anywhere in the span, because the span may begin at an earlier
    // stray "{code". "{code {code:a}" is accepted for its inner part, while "{code}" is reported.
    if (!ContainsNamedPlaceholder(match)) {
      errors.push_back({line, "unsupported code placeholder '" + std::string(match) + "'; use '{code:<scv-id>}'."});
      break;
    }
    pos = value.find("{code", close + 1);
  }
  std::string out;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t hit = value.find("{code:", pos);
    if (hit == std::string_view::npos) break;
    auto named = NamedPlaceholderAt(value, hit);
    if (!named) {
      // Copies up to and including the brace only, so the next search can still find a placeholder
      // that starts inside the rejected one, as in "{code:{code:a}".
      out.append(value.substr(pos, hit + 1 - pos));
      pos = hit + 1;
      continue;
    }
    out.append(value.substr(pos, hit - pos));
    auto [length, id] = *named;
    const CodeFence* source = nullptr;
    // There is no break: fences are in document order, so the last match, the nearest one above
    // the marker, wins when an id is repeated. The end test keeps out blocks that come after the
    // marker.
    for (const CodeFence& fence : fences) {
      if (fence.id && *fence.id == id && fence.end <= marker_start) source = &fence;
    }
    std::string_view match = value.substr(hit, length);
    if (source) {
      // Trimming the end lets the text after the placeholder continue on the same line, as in
      // "{code:a} | head". The inserted content is not scanned again, so a placeholder inside a
      // code block stays literal.
      out.append(TrimEndWhiteSpace(source->content));
    } else {
      out.append(match);
      errors.push_back({line, "placeholder '" + std::string(match) + "' has no preceding code block with scv-id=" +
                                  std::string(id) + "."});
    }
    pos = hit + length;
  }
  out.append(value.substr(pos));
  return out;
}

void ValidateFenceIds(const std::vector<CodeFence>& fences, std::vector<BatchParseError>& errors) {
  std::map<std::string, int> first;
  for (const CodeFence& fence : fences) {
    if (!fence.id) continue;
    // emplace leaves an existing entry alone, so a third use of an id is also reported against the
    // line of the first. The error sits on the line of the repeated fence.
    auto [it, inserted] = first.emplace(*fence.id, fence.line);
    if (!inserted) {
      errors.push_back({fence.line, "duplicate scv-id '" + *fence.id + "' (first declared on line " +
                                        std::to_string(it->second) + ")."});
    }
  }
}

// Only the nearest fence that ends before the marker is considered. If other text lies between
// them, or that fence is not a shell block, the result is none and no fence further up is tried.
std::optional<std::string> FindImmediatelyPrecedingShellFence(std::string_view text, size_t marker_start,
                                                              const std::vector<CodeFence>& fences) {
  const CodeFence* last = nullptr;
  for (const CodeFence& fence : fences) {
    if (fence.end <= marker_start) last = &fence;
  }
  if (!last) return std::nullopt;
  if (!IsWhiteSpaceOnly(text.substr(last->end, marker_start - last->end))) return std::nullopt;
  if (!IsShellLanguage(last->language)) return std::nullopt;
  return std::string(TrimEndWhiteSpace(last->content));
}

std::optional<BatchParsedJob> ParseMarker(std::string_view text, const FoundMarker& marker, int index, int line,
                                          const std::vector<CodeFence>& fences,
                                          std::vector<BatchParseError>& errors) {
  // Records the message on the marker's line and gives the empty result, so each failing check can
  // return in one statement.
  auto fail = [&](std::string message) -> std::optional<BatchParsedJob> {
    errors.push_back({line, std::move(message)});
    return std::nullopt;
  };
  // The copy has plain line feeds, which makes its offsets differ from those of the document.
  // Nothing found in `inner` may be used as a document offset; for that, use marker.start and
  // marker.end.
  std::string inner = ReplaceAll(marker.inner, "\r\n", "\n");
  size_t lf = inner.find('\n');
  std::string first_line(TrimWhiteSpace(std::string_view(inner).substr(0, lf)));
  std::string body = lf == std::string::npos ? std::string()
                                             : std::string(TrimWhiteSpace(std::string_view(inner).substr(lf + 1)));

  std::string options_text = first_line;
  std::string inline_command;
  // The separator is looked for in the first line only, so a "--" in the YAML body remains part of
  // its value.
  if (auto separator = FindSeparator(first_line)) {
    options_text = std::string(TrimWhiteSpace(std::string_view(first_line).substr(0, separator->first)));
    inline_command = std::string(TrimWhiteSpace(std::string_view(first_line).substr(separator->second)));
  }

  std::vector<std::string> tokens;
  if (!BatchMarkdown::Tokenize(options_text, &tokens)) return fail("unterminated quote in marker options.");

  AppOptions options;
  bool output_given = false;
  std::string error;
  if (!ScrivetteCommandLine::TryParseCaptureOptions(tokens, options, output_given, &error))
    return fail(error.empty() ? "invalid capture options." : error);
  if (!BatchMarkdown::TryValidateBatchCaptureOptions(options, &error)) return fail(error);
  // A batch capture masks automatically unless the marker's options settled the matter themselves.
  if (!options.mask_auto_specified) options.mask_auto = true;
  std::optional<std::string> output_value;
  if (output_given) output_value = options.output_path;

  MarkerBody marker_body;
  if (!ParseYamlBody(body, &marker_body, &error)) return fail(error);

  std::string capture;
  // A command after the separator and one in the YAML body exclude each other. The block above the
  // marker is a fallback, consulted only when both are empty, so a marker with its own command may
  // follow a shell block without conflict.
  if (!inline_command.empty()) {
    if (!marker_body.capture.empty()) return fail("capture is specified both after '--' and in the YAML body.");
    capture = inline_command;
  } else if (!marker_body.capture.empty()) {
    capture = marker_body.capture;
  } else if (auto fence = FindImmediatelyPrecedingShellFence(text, marker.start, fences)) {
    capture = *fence;
  } else {
    return fail(
        "no command found: add `-- <command>`, a YAML capture value, or place the marker immediately after a "
        "shell code block.");
  }

  // All three parts are expanded before the check below, so one run reports the bad placeholders
  // of setup, capture and teardown together.
  std::string setup = ExpandNamedCode(marker_body.setup, marker.start, line, fences, errors);
  capture = ExpandNamedCode(capture, marker.start, line, fences, errors);
  std::string teardown = ExpandNamedCode(marker_body.teardown, marker.start, line, fences, errors);

  if (HasErrorAtLine(errors, line)) return std::nullopt;
  // Tested after expansion because the command can become empty only then, for example when
  // "{code:a}" names an empty block. An empty shell block above the marker ends here too.
  if (text::IsBlank(capture) || IsWhiteSpaceOnly(capture)) return fail("capture command is empty.");

  std::optional<std::string> output_relative;
  // A blank output value counts as not given and leaves the job with an automatic name.
  if (output_value && !IsWhiteSpaceOnly(*output_value)) {
    std::string normalized;
    if (!BatchMarkdown::TryValidateOutputRelative(*output_value, &normalized, &error)) return fail(error);
    output_relative = normalized;
  }

  BatchParsedJob job;
  job.index = index;
  job.marker_start = marker.start;
  job.marker_end = marker.end;
  job.marker_line = line;
  job.kind = marker.kind;
  job.setup = std::move(setup);
  job.capture = std::move(capture);
  job.teardown = std::move(teardown);
  job.width = options.width;
  job.height = options.height;
  job.with_command = options.with_command;
  job.window = options.window;
  job.window_explicit = options.window_specified;
  job.video = options.mode == OutputMode::kVideo;
  job.timeout = options.timeout;
  job.output_relative = std::move(output_relative);
  job.existing_link_target = BatchMarkdown::FindAssociatedImageTarget(text, marker.end);
  // Taken from the expanded command, so the image text shows the inserted code and not the
  // placeholder.
  job.alt = BatchMarkdown::FirstLine(job.capture);
  // Moved last, since the assignments above still read from `options`.
  job.capture_options = std::move(options);
  return job;
}

// The fence opening line: 0 to 3 spaces, a run of 3 or more backticks or
// tildes, the info text.
struct FenceOpen {
  // The character and the run length are kept because the closing line must repeat the character
  // at least that many times.
  char character;
  size_t length;
  std::string_view info;
};

std::optional<FenceOpen> MatchFenceOpen(std::string_view line) {
  size_t p = 0;
  while (p < 3 && p < line.size() && line[p] == ' ') ++p;
  // After three spaces a fourth one is still a space here, so a line indented by four or more
  // opens no fence.
  if (p >= line.size() || (line[p] != '`' && line[p] != '~')) return std::nullopt;
  char c = line[p];
  size_t run = 0;
  while (p + run < line.size() && line[p + run] == c) ++run;
  if (run < 3) return std::nullopt;
  return FenceOpen{c, run, line.substr(p + run)};
}

// `scv-id=<id>` standing alone in the info text.
std::optional<std::string> FenceId(std::string_view info) {
  constexpr std::string_view kKey = "scv-id=";
  for (size_t pos = info.find(kKey); pos != std::string_view::npos; pos = info.find(kKey, pos + 1)) {
    // The key must follow white space or start the info text, and the id must end at white space
    // or the end. "xscv-id=a" and "scv-id=a.b" are both skipped, and the search goes on to a later
    // occurrence.
    if (pos > 0 && WhiteSpaceBefore(info, pos) == 0) continue;
    size_t id = IdLength(info, pos + kKey.size());
    if (id == 0) continue;
    size_t after = pos + kKey.size() + id;
    if (after < info.size() && WhiteSpaceAt(info, after) == 0) continue;
    return std::string(info.substr(pos + kKey.size(), id));
  }
  return std::nullopt;
}

// The run may be longer than the opening one but not shorter, so a block opened with four
// backticks can contain lines of three. Anything but white space after the run makes the line
// content, as with "```bash".
bool IsClosingFence(std::string_view line, char character, size_t length) {
  size_t removed = 0;
  int characters = 0;
  // Counts characters apart from bytes, because the limit of three applies to characters and one
  // of them may be several bytes long.
  while (size_t n = WhiteSpaceAt(line, removed)) {
    removed += n;
    ++characters;
  }
  if (characters > 3) return false;
  std::string_view rest = line.substr(removed);
  if (rest.size() < length) return false;
  size_t run = 0;
  while (run < rest.size() && rest[run] == character) ++run;
  return run >= length && IsWhiteSpaceOnly(rest.substr(run));
}

}  // namespace

std::string_view MarkerKindName(BatchMarkerKind kind) {
  return kind == BatchMarkerKind::kMdx ? "Mdx" : "Html";
}

std::vector<CodeFence> BatchMarkdown::FindCodeFences(std::string_view text) {
  std::vector<CodeFence> fences;
  struct Open {
    char character;
    size_t length;
    CodeFence fence;
    size_t content_start;
  };
  std::optional<Open> open;
  size_t pos = 0;
  int line_number = 0;
  // Equality is allowed so that an empty text, or the empty rest after a final line feed, still
  // passes through once; the break at the bottom then ends the loop.
  while (pos <= text.size()) {
    ++line_number;
    size_t lf = text.find('\n', pos);
    size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(pos, (lf == std::string_view::npos ? text.size() : lf) - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // While a block is open, only its closing line is looked for. A line that would open a fence
    // is content, so blocks do not nest.
    if (open) {
      if (IsClosingFence(line, open->character, open->length)) {
        // Cut from the original text, so carriage returns between the lines survive; only the line
        // breaks at the end are dropped.
        open->fence.content = std::string(TrimEndLineBreaks(text.substr(open->content_start, pos - open->content_start)));
        open->fence.end = next;
        fences.push_back(std::move(open->fence));
        open.reset();
      }
    } else if (auto opening = MatchFenceOpen(line)) {
      std::string_view info = TrimWhiteSpace(opening->info);
      // For info text of one word the search finds nothing, and substr then takes the whole of it.
      size_t word_end = info.find_first_of(" \t");
      CodeFence fence;
      fence.language = text::AsciiLower(TrimWhiteSpace(info.substr(0, word_end)));
      fence.id = FenceId(info);
      fence.start = pos;
      fence.line = line_number;
      open = Open{opening->character, opening->length, std::move(fence), next};
    }
    if (lf == std::string_view::npos) break;
    pos = next;
  }
  // A block that is never closed runs to the end of the document. Its end is then the text size,
  // so it cannot count as preceding a marker.
  if (open) {
    size_t start = std::min(open->content_start, text.size());
    open->fence.content = std::string(TrimEndLineBreaks(text.substr(start)));
    open->fence.end = text.size();
    fences.push_back(std::move(open->fence));
  }
  return fences;
}

BatchParseResult BatchMarkdown::Parse(std::string_view text) {
  BatchParseResult result;
  std::vector<CodeFence> fences = FindCodeFences(text);
  // Runs before the markers are parsed, so duplicate id errors come first in the list, whatever
  // their line.
  ValidateFenceIds(fences, result.errors);
  int index = 0;
  for (const FoundMarker& marker : FindMarkers(text)) {
    // Counted before parsing, so a marker that fails still uses up its number and the later jobs
    // keep theirs.
    ++index;
    int line = GetLineNumber(text, marker.start);
    if (auto job = ParseMarker(text, marker, index, line, fences, result.errors)) result.jobs.push_back(std::move(*job));
  }
  return result;
}

// Quotes may start in the middle of a token and join what touches them: a"b c"d gives the single
// token ab cd. There is no escape character, and one kind of quote is ordinary text inside the
// other. After a false result, `tokens` may hold the tokens before the open quote.
bool BatchMarkdown::Tokenize(std::string_view value, std::vector<std::string>* tokens) {
  tokens->clear();
  std::string current;
  bool has_token = false;
  size_t pos = 0;
  while (pos < value.size()) {
    if (size_t n = WhiteSpaceAt(value, pos)) {
      if (has_token) tokens->push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      current.clear();
      has_token = false;
      pos += n;
      continue;
    }
    char c = value[pos];
    if (c == '"' || c == '\'') {
      size_t close = value.find(c, pos + 1);
      if (close == std::string_view::npos) return false;
      current.append(value.substr(pos + 1, close - pos - 1));
      // Set even when nothing stands between the quotes, so that "" yields an empty token instead
      // of vanishing.
      has_token = true;
      pos = close + 1;
      continue;
    }
    current += c;
    has_token = true;
    ++pos;
  }
  if (has_token) tokens->push_back(std::move(current));
  return true;
}

// The chain stops at the first match, so one option is named per call even if several apply. A
// blank input path counts as not given, and the mouse is refused only when it was both specified
// and turned on.
bool BatchMarkdown::TryValidateBatchCaptureOptions(const AppOptions& o, std::string* error) {
  auto blank = [](const std::optional<std::string>& v) { return !v || text::IsBlank(*v); };
  const char* option = nullptr;
  if (o.command_kind == CommandKind::kLegacyRoot) option = "--legacy-root";
  else if (!blank(o.input_cast_path)) option = "--in";
  else if (o.save_cast_path) option = "--save-cast";
  else if (o.save_frames_dir) option = "--save-frames";
  else if (o.std_out) option = "--stdout";
  else if (o.json) option = "--json";
  else if (o.embed_debug) option = "--embed-debug";
  else if (o.embed_cast) option = "--embed-cast";
  else if (o.embed_logs) option = "--embed-logs";
  else if (o.embed_replay) option = "--embed-replay";
  else if (o.verbose) option = "--verbose";
  else if (o.verbose_log_path) option = "--verbose-log";
  else if (!o.resize) option = "--no-resize";
  else if (o.mouse_specified && o.mouse) option = "--mouse";
  if (!option) return true;
  *error = std::string("unsupported marker option '") + option +
           "': this capture side effect is not implemented by batch markdown.";
  return false;
}

bool BatchMarkdown::TryValidateOutputRelative(std::string_view raw, std::string* normalized, std::string* error) {
  std::string value = Backslashes(TrimWhiteSpace(raw));
  if (value.starts_with("./")) value.erase(0, 2);
  // Quotes the raw value, so the message shows the path as it was written and not the normalised
  // form.
  const std::string quoted = "(got '" + std::string(raw) + "').";
  if (IsWhiteSpaceOnly(value)) {
    *error = "-o value must not be empty.";
    return false;
  }
  // A drive path ("c:/x.svg") is an absolute path written for another
  // system; "c:x.svg" is refused below for its colon.
  bool drive = value.size() >= 3 && IsAsciiLetter(value[0]) && value[1] == ':' && value[2] == '/';
  if (value.starts_with('/') || value.starts_with('~') || drive) {
    *error = "-o must be relative to the output directory " + quoted;
    return false;
  }
  size_t start = 0;
  // A view into `value`, which may therefore be moved to the result only after the extension
  // check. On failure `normalized` is left untouched.
  std::string_view last;
  while (true) {
    size_t slash = value.find('/', start);
    std::string_view segment =
        std::string_view(value).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Segments are judged by their text and not resolved: "a/../b.svg" is refused although it
    // would stay inside. "a//b.svg" and "shots/" fail for their empty segment.
    if (segment == ".." || IsWhiteSpaceOnly(segment) || segment.find(':') != std::string_view::npos) {
      *error = "-o must stay inside the output directory " + quoted;
      return false;
    }
    last = segment;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only the last segment counts, so "v1.2/shot" has no extension. "shot." is refused as well,
  // since nothing follows its dot.
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) {
    *error = "-o must include a file extension " + quoted;
    return false;
  }
  *normalized = std::move(value);
  return true;
}

std::string BatchMarkdown::FirstLine(std::string_view command) {
  size_t pos = 0;
  while (pos <= command.size()) {
    size_t lf = command.find('\n', pos);
    std::string_view line = command.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimWhiteSpace(line);
    if (!line.empty()) {
      std::string alt(line);
      for (char& c : alt) {
        // A "]" could end the image text early, and a "|" could split the cell when the image
        // stands in a table.
        if (c == ']') c = ')';
        if (c == '|') c = '/';
      }
      // The replacements above swap one byte for one, so they do not affect the cut. The limit is
      // in UTF-16 units and the result in bytes: after 79 ASCII letters, an emoji of two units
      // would reach 81, so the text ends at 79.
      alt.resize(text::Utf8PrefixBytesForUtf16(alt, kMaxAltUnits));
      return alt;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return "scrivette";
}

int BatchMarkdown::GetLineNumber(std::string_view value, size_t offset) {
  offset = std::min(offset, value.size());
  return 1 + static_cast<int>(std::count(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

}  // namespace scrivette::batch
