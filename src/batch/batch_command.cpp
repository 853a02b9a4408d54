/*
 * Turns a directory of Markdown documents, or a single one, into jobs, runs them and writes the
 * changed documents back. RunBatchMarkdown carries one list of plans through parsing, output
 * resolution, execution, link rewriting and the manifest, and one list of failures that decides
 * whether the next phase may start. Up to the start of the jobs a failure ends the command; from
 * then on failures are collected and the remaining jobs still run. The helpers above it create
 * placeholders, replace documents and find the input files.
 */
#include "batch/batch_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "batch/assets.h"
#include "batch/file_util.h"
#include "batch/jobs.h"
#include "batch/markdown.h"
#include "batch/paths.h"
#include "batch/planning.h"
#include "batch/restore.h"
#include "batch/text_util.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/text.h"
#include "host/logging.h"
#include "host/output.h"

namespace scrivette::batch {

namespace fs = std::filesystem;

namespace {

// Makes progress lines cancellation points: a stop request throws before the line is written.
void Say(const std::string& line, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  host::WriteStderrLine(line);
}

// The relative part comes from the text of the two full paths; lexically_relative neither reads
// the disk nor resolves links.
std::string RelativeTo(const std::string& root, const std::string& path) {
  return Backslashes(fs::path(FullPath(path)).lexically_relative(FullPath(root)).string());
}

// Creates an empty object file unless something is there already.
std::optional<std::string> CreatePlaceholder(const std::string& path) {
  // The error_code overload keeps a directory failure from throwing, so it becomes the returned
  // message and counts against one job instead of ending the run.
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return "could not create placeholder: " + ec.message();
  struct stat st{};
  // A regular file already there is kept as it is, so a placeholder run does not empty a finished
  // picture. stat follows links, so a link to a regular file counts as well.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
  // O_EXCL makes the call fail when anything else occupies the path, such as a directory or a
  // dangling link, rather than open it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    try {
      // Thrown and caught on the spot, to get the message text for errno in the same wording as
      // other file errors.
      ThrowFileError(path, errno);
    } catch (const IoError& failure) {
      return std::string("could not create placeholder: ") + failure.what();
    }
  }
  ::close(fd);
  return std::nullopt;
}

// Expects text without a byte-order mark, as plan.original is stored, and looks at the file on
// disk to decide whether to put one back. The check must come before the commit, which replaces
// that file.
void WriteDocument(const BatchFilePlan& plan, const std::string& text) {
  std::string bytes = HasUtf8ByteOrderMark(plan.path) ? "\xEF\xBB\xBF" + text : text;
  fs::path path(plan.path);
  // Replaced whole, through a temporary file beside it, keeping its mode.
  TempFile temp((path.parent_path() / ("." + path.filename().string() + "." + NewHexId() + ".tmp")).string());
  temp.Write(bytes);
  temp.CommitTo(plan.path);
}

}  // namespace

bool IsMarkdownPath(std::string_view path) {
  std::string ext = ExtensionOf(Backslashes(path));
  return text::EqualsIgnoreCase(ext, ".md") || text::EqualsIgnoreCase(ext, ".mdx");
}

// A file that cannot be opened, or holds fewer than three bytes, counts as having no mark.
bool HasUtf8ByteOrderMark(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[3] = {};
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 3 && std::string_view(head, 3) == "\xEF\xBB\xBF";
}

bool TryFindBatchFiles(const std::string& input, BatchFiles* files, std::string* error) {
  std::error_code ec;
  // status follows links, so the input itself may be a link. A missing path gives neither a
  // regular file nor a directory and ends at the last error below.
  fs::file_status status = fs::status(input, ec);
  if (fs::is_regular_file(status)) {
    if (!IsMarkdownPath(input)) {
      *error = "Input file must use the .md or .mdx extension: " + input;
      return false;
    }
    // With a single file the root is its own directory, so its relative path is just the file
    // name, and filters are matched against that.
    files->root = DirectoryOf(input);
    files->documents = {FullPath(input)};
    return true;
  }
  if (fs::is_directory(status)) {
    files->root = FullPath(input);
    files->documents.clear();
    // Listing failures end the command: they are not the user's markers.
    for (auto it = fs::recursive_directory_iterator(files->root); it != fs::recursive_directory_iterator(); ++it) {
      // is_regular_file follows links, so a linked Markdown file is listed although linked
      // directories are not entered. The iterator promises no order; RunBatchMarkdown sorts the
      // result.
      if (it->is_regular_file() && IsMarkdownPath(it->path().filename().string()))
        files->documents.push_back(it->path().lexically_normal().string());
    }
    return true;
  }
  *error = "Input path not found: " + input;
  return false;
}

int RunBatch(const AppOptions& options, std::stop_token stop) {
  // Action 1 is restore; any other value runs markdown.
  if (options.batch_action == 1) return RunBatchRestore(options, stop);
  return RunBatchMarkdown(options, stop);
}

int RunBatchMarkdown(const AppOptions& options, std::stop_token stop) {
  const std::string input = FullPath(options.batch_input.value_or("docs"));
  const std::string output = FullPath(options.batch_output.value_or("assets"));

  std::optional<std::string> link_base;
  if (!BatchPlanning::TryNormalizeBatchLinkBase(options.batch_link_base, &link_base)) {
    host::WriteStderrLine(
        "--link-base must be a root-relative URL path without query, fragment, or traversal segments.");
    return 1;
  }

  BatchFiles files;
  std::string error;
  if (!TryFindBatchFiles(input, &files, &error)) {
    host::WriteStderrLine(error);
    return 1;
  }

  std::vector<std::string> filters;
  // Filters are normalized once here and documents below, so both sides of MatchesFilter have gone
  // through normalization.
  for (const std::string& filter : options.batch_filters) filters.push_back(BatchExecutor::NormalizeFilter(filter));
  struct Selected {
    std::string path;
    std::string relative;
  };
  std::vector<Selected> selected;
  for (const std::string& document : files.documents) {
    std::string relative = BatchExecutor::NormalizePath(RelativeTo(files.root, document));
    // Without filters every document is kept; with several, one match is enough.
    bool keep = filters.empty() || std::any_of(filters.begin(), filters.end(), [&](const std::string& filter) {
                  return BatchExecutor::MatchesFilter(relative, filter);
                });
    if (keep) selected.push_back({document, relative});
  }
  // Sorting by relative path makes the order of jobs, messages and rewrites independent of the
  // directory listing.
  std::sort(selected.begin(), selected.end(),
            [](const Selected& a, const Selected& b) { return a.relative < b.relative; });
  if (selected.empty()) {
    host::WriteStderrLine(filters.empty() ? "No Markdown files found in " + input
                                          : "No Markdown files matched the requested filters under " + input);
    // Having nothing to do is a success, unlike a missing input path, which returns 1.
    return 0;
  }

  std::vector<std::string> failures;
  std::vector<BatchFilePlan> plans;
  for (const Selected& document : selected) {
    std::string bytes = ReadWholeFile(document.path, stop);
    BatchFilePlan plan;
    plan.path = document.path;
    plan.relative_path = document.relative;
    // The parser and the later link rewriting must work on this same string, without the
    // byte-order mark, or positions taken from one would not fit the other.
    plan.original = std::string(WithoutByteOrderMark(bytes));
    plan.parsed = BatchMarkdown::Parse(plan.original);
    for (const BatchParseError& e : plan.parsed.errors)
      failures.push_back(plan.relative_path + ":" + std::to_string(e.line) + ": " + e.message);
    plans.push_back(std::move(plan));
  }
  // Runs only when all documents parsed without errors. The jobs read from plan.jobs further down
  // are not filled anywhere else in this function.
  if (failures.empty()) BatchPlanning::ResolveBatchOutputs(plans, files.root, output, options.format, failures);
  // A filtered run has not parsed the unselected documents, so the check gets the full document
  // list next to the selected paths to look for outputs shared between the two.
  if (failures.empty() && !filters.empty()) {
    std::vector<std::string> kept;
    for (const Selected& s : selected) kept.push_back(s.path);
    BatchPlanning::ValidateFilteredSharedOutputs(files.documents, kept, plans, files.root, output, failures, stop);
  }
  // Last exit before anything is run or written; all messages gathered so far are reported
  // together.
  if (!failures.empty()) {
    BatchJobs::WriteBatchFailures(failures, stop);
    return 1;
  }

  if (options.batch_dry_run) {
    // Counts markers, not objects: two markers with the same canonical path count as 2 here but as
    // 1 in the summary of a real run.
    size_t count = 0;
    for (const BatchFilePlan& plan : plans) {
      for (const BatchResolvedJob& job : plan.jobs) {
        Say("[dry-run] " + plan.relative_path + ":" + std::to_string(job.job.marker_line) + " -> " + job.output_path +
                " : " + job.job.alt,
            stop);
        ++count;
      }
    }
    Say("Batch markdown dry run: " + std::to_string(count) + " job(s).", stop);
    return 0;
  }

  std::unique_ptr<host::MaskingLoggerFactory> factory = host::CreateLoggerFactory(
      options.verbose, options.verbose_log_path, nullptr, options.mask_auto, options.masks);
  host::Logger logger = factory->CreateLogger("Scrivette.BatchMarkdown");

  // Canonical paths finished in this run, shared by all documents. A path enters only after
  // success, so a later job with the same path is tried again when the first one failed.
  std::set<std::string, BatchPathLess> handled;
  int produced = 0;
  for (const BatchFilePlan& plan : plans) {
    std::vector<BatchLink> links;
    const std::string directory = DirectoryOf(plan.path);
    for (const BatchResolvedJob& job : plan.jobs) {
      // Cancelling here leaves documents already rewritten as they are and skips the manifest.
      if (stop.stop_requested()) throw OperationCanceled();
      std::string link = BatchPlanning::BuildBatchLink(plan.path, output, job, link_base);
      // The object was made by an earlier marker, perhaps in another document; this one needs just
      // its link.
      if (handled.contains(job.canonical_path)) {
        links.push_back({job.job, link});
        continue;
      }
      std::optional<std::string> failure;
      if (options.batch_placeholder) {
        failure = CreatePlaceholder(job.canonical_path);
      } else {
        AppOptions job_options = BatchJobs::BuildBatchJobOptions(options, job.job, directory);
        failure = BatchJobs::ExecuteBatchJob(job.job, job_options, job.canonical_path, directory, *factory, logger,
                                             stop);
      }
      // One failed job does not stop the others, but it adds no link and keeps the manifest from
      // being written.
      if (failure) {
        failures.push_back(plan.relative_path + ":" + std::to_string(job.job.marker_line) + ": " + *failure);
        continue;
      }
      links.push_back({job.job, link});
      handled.insert(job.canonical_path);
      ++produced;
      Say(std::string(options.batch_placeholder ? "Placeholder" : "Generated") + ": " + job.output_path, stop);
    }
    // No job of this document succeeded, so the document is left alone.
    if (links.empty()) continue;
    // Maps older ways of referring to an output to its new link: the path relative to the
    // document, and a "/assets/" form. An output at img/a.png below the output directory is found
    // as "/assets/img/a.png", whatever that directory is called.
    std::map<std::string, std::string> repoint;
    for (const BatchResolvedJob& job : plan.jobs) {
      std::string link = BatchPlanning::BuildBatchLink(plan.path, output, job, link_base);
      repoint[BatchExecutor::Relativize(plan.path, job.output_path)] = link;
      repoint["/assets/" + RelativeTo(output, job.output_path)] = link;
    }
    // Marker links go first because the parsed jobs belong to plan.original; the second pass takes
    // the already changed text and works from the map alone.
    std::string text = BatchMarkdown::RewriteAssetLinks(BatchMarkdown::RewriteLinks(plan.original, links), repoint);
    // Unchanged documents are not written, so a repeated run with the same links leaves their
    // files untouched.
    if (text != plan.original) WriteDocument(plan, text);
  }

  // The manifest is written only after a run without failures, and never for placeholders, whose
  // files may be empty.
  if (failures.empty() && !options.batch_placeholder) {
    std::vector<std::string> relative_paths;
    for (const BatchFilePlan& plan : plans) relative_paths.push_back(plan.relative_path);
    // By now the documents are rewritten, so these errors become one more failure line; the
    // summary still appears and the exit code is 1.
    try {
      WriteBatchManifest(plans, relative_paths, output, !filters.empty(), stop);
    } catch (const IoError& failure) {
      failures.push_back(std::string("assets.json: ") + failure.what());
    } catch (const JsonError& failure) {
      failures.push_back(std::string("assets.json: ") + failure.what());
    } catch (const InvalidDataError& failure) {
      failures.push_back(std::string("assets.json: ") + failure.what());
    } catch (const fs::filesystem_error& failure) {
      failures.push_back(std::string("assets.json: ") + failure.what());
    }
  }
  BatchJobs::WriteBatchFailures(failures, stop);
  Say("Batch markdown done: " + std::to_string(produced) + " " +
          (options.batch_placeholder ? "materialized" : "generated") + ", " + std::to_string(failures.size()) +
          " failed.",
      stop);
  return failures.empty() ? 0 : 1;
}

}  // namespace scrivette::batch
