// The `batch` commands. `batch markdown` regenerates every screenshot that
// capture markers declare in a tree of Markdown documents: it parses every
// document and plans every output first, runs nothing when anything is
// wrong, then runs the jobs one after another, points the documents' images
// at the new objects and records them in assets.json. `batch restore` fills
// a directory from such a manifest. Everything is reported on standard
// error; nothing is written to standard output.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/app_options.h"

namespace scrivette::batch {

// The runner of command kind batch: markdown or restore by sub-operation.
int RunBatch(const AppOptions& options, std::stop_token stop);
int RunBatchMarkdown(const AppOptions& options, std::stop_token stop);

// ".md" or ".mdx", letters in either case.
bool IsMarkdownPath(std::string_view path);

struct BatchFiles {
  std::string root;
  std::vector<std::string> documents;
};
// A Markdown file (its directory is the root) or every Markdown file below a
// directory, hidden ones included; linked directories are not entered.
bool TryFindBatchFiles(const std::string& input, BatchFiles* files, std::string* error);

// Whether the document starts with a UTF-8 byte-order mark, which a
// rewritten document keeps.
bool HasUtf8ByteOrderMark(const std::string& path);

}  // namespace scrivette::batch
