/*
 * Decides where the image of each batch marker goes, and reports conflicts as error lines before
 * anything is rendered. ResolveBatchOutputs walks the documents in order, asks ResolveBatchOutput
 * for a path, checks it, and stores accepted jobs in the plan. The set of claimed paths links the
 * markers, so earlier ones influence the names and conflicts of later ones. BuildBatchLink later
 * turns a planned job into link text and expects a link base already passed through
 * TryNormalizeBatchLinkBase.
 */
#include "batch/planning.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "batch/assets.h"
#include "batch/file_util.h"
#include "batch/text_util.h"
#include "common/errors.h"
#include "common/text.h"

namespace scrivette::batch {

namespace fs = std::filesystem;

namespace {

// The n of automatic names stops at the largest count a 32-bit signed
// integer can still step past.
constexpr long long kMaxAutomaticNumber = 2147483646;

// Follows symbolic links: a link to a regular file counts, while a dangling link, a directory or a
// missing path does not.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string RelativeTo(const std::string& root, const std::string& path) {
  return Backslashes(fs::path(FullPath(path)).lexically_relative(FullPath(root)).string());
}

// "a/b.png" with "svg" or ".svg" gives "a/b.svg". ExtensionOf finds no extension in "a/b.", so the
// leftover dot is removed before the new one is added. The format must not be blank;
// ResolveBatchOutput clears a blank one first.
std::string ChangeExtension(const std::string& path, std::string_view format) {
  std::string ext = ExtensionOf(path);
  std::string base = path.substr(0, path.size() - ext.size());
  if (base.ends_with('.')) base.pop_back();
  return base + "." + std::string(format.starts_with('.') ? format.substr(1) : format);
}

}  // namespace

// The result points into the caller's buffer, which must outlive it.
std::string_view WithoutByteOrderMark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

// Tries three sources in order: the marker's own output path, the image it already links to, then
// a numbered name. The first is taken literally, so the format does not alter its extension. An
// empty result means the path was refused or the numbers ran out.
std::optional<std::string> BatchPlanning::ResolveBatchOutput(const BatchFilePlan& plan, const BatchParsedJob& job,
                                                             const std::string& input_root,
                                                             const std::string& output_directory,
                                                             const std::set<std::string, BatchPathLess>& claimed,
                                                             const std::optional<std::string>& format) {
  (void)input_root;
  if (job.output_relative) return BatchExecutor::ResolveOutput(output_directory, *job.output_relative);
  std::optional<std::string> chosen = format;
  const AppOptions& marker = job.capture_options;
  // The marker's own format wins over the one for the whole run; a blank value on either side
  // counts as not given.
  if (marker.format_specified && marker.format && !text::IsBlank(*marker.format)) chosen = marker.format;
  if (chosen && text::IsBlank(*chosen)) chosen.reset();

  if (job.existing_link_target) {
    std::optional<std::string> linked = BatchExecutor::ResolveMarkdownLink(plan.path, *job.existing_link_target);
    // A linked image outside the output directory, or one without an extension, is not an error.
    // The marker then gets an automatic name like a new one.
    if (linked && BatchExecutor::IsPathInside(output_directory, *linked) && !IsWhiteSpaceOnly(ExtensionOf(*linked))) {
      return chosen ? ChangeExtension(*linked, *chosen) : *linked;
    }
  }

  // For "guide/intro.md" the directory is "guide/" and the base "intro", so the first candidate is
  // "guide/intro-1.svg" when no format is chosen. If that file exists or is claimed,
  // "guide/intro-2.svg" is next.
  std::string directory;
  size_t slash = plan.relative_path.rfind('/');
  if (slash != std::string::npos) directory = plan.relative_path.substr(0, slash + 1);
  std::string name = fs::path(plan.path).filename().string();
  std::string base = name.substr(0, name.size() - ExtensionOf(name).size());
  std::string extension = chosen ? *chosen : "svg";
  for (long long n = 1; n <= kMaxAutomaticNumber; ++n) {
    std::optional<std::string> candidate =
        BatchExecutor::ResolveOutput(output_directory, directory + base + "-" + std::to_string(n) + "." + extension);
    // The number has no influence on containment, so a refused candidate ends the search at once
    // instead of trying the remaining numbers.
    if (!candidate) return std::nullopt;
    // Both tests are needed: the disk shows files from earlier runs, while the claims cover
    // outputs of this run that are not written yet.
    if (!IsRegularFile(*candidate) && !claimed.contains(*candidate)) return candidate;
  }
  return std::nullopt;
}

// A marker with a problem adds one line and is left out of the plan's jobs, and the walk goes on,
// so one run reports the problems of all markers. Document order matters: the first marker to
// reach a path claims it, and later ones are measured against it.
void BatchPlanning::ResolveBatchOutputs(std::vector<BatchFilePlan>& plans, const std::string& input_root,
                                        const std::string& output_directory, const std::optional<std::string>& format,
                                        std::vector<std::string>& errors) {
  // This map and the set below hold the same paths and must be extended together. The map supplies
  // the location for the conflict message; the set is what ResolveBatchOutput searches.
  std::map<std::string, std::string, BatchPathLess> claimed;  // output -> location of its first job
  std::set<std::string, BatchPathLess> claimed_paths;
  for (BatchFilePlan& plan : plans) {
    for (const BatchParsedJob& job : plan.parsed.jobs) {
      const std::string location = plan.relative_path + ":" + std::to_string(job.marker_line);
      std::optional<std::string> output =
          ResolveBatchOutput(plan, job, input_root, output_directory, claimed_paths, format);
      if (!output) {
        errors.push_back(location + ": output escapes the output directory.");
        continue;
      }
      if (!BatchAssets::IsSafeDestinationPath(output_directory, *output)) {
        errors.push_back(location + ": output traverses a linked directory.");
        continue;
      }
      std::string relative = RelativeTo(output_directory, *output);
      // Documents are linked to objects under generated/, so a marker that already owns an image
      // may well resolve there. Without such a link the path is refused, and so is the manifest
      // name in any letter case.
      if (text::EqualsIgnoreCase(relative, "assets.json") ||
          (text::StartsWithIgnoreCase(relative, "generated/") && !job.existing_link_target)) {
        errors.push_back(location + ": output '" + relative + "' uses a reserved batch asset path.");
        continue;
      }
      std::string extension = ExtensionOf(*output);
      std::string hash = BatchAssets::ComputeRecipeHash(job, extension);
      std::string canonical = BatchAssets::GetCanonicalPath(output_directory, hash, extension);
      if (!BatchAssets::IsSafeDestinationPath(output_directory, canonical)) {
        errors.push_back(location + ": canonical output traverses a linked directory.");
        continue;
      }
      auto claim = claimed.find(*output);
      if (claim == claimed.end()) {
        claimed.emplace(*output, location);
        claimed_paths.insert(*output);
        plan.jobs.push_back({job, *output, canonical, hash});
        continue;
      }
      // Jobs are stored as the walk proceeds, so this search also sees earlier markers of the same
      // document. The pointer leads into a jobs vector that the push_back below may reallocate; do
      // not use it after that.
      const BatchResolvedJob* first = nullptr;
      for (const BatchFilePlan& other : plans) {
        for (const BatchResolvedJob& planned : other.jobs) {
          if (!first && BatchPathsEqual(planned.output_path, *output)) first = &planned;
        }
      }
      // Equal hashes mean the same recipe, so both markers may share one output. With different
      // recipes the later image would replace the earlier one.
      if (first && first->recipe_hash == hash) {
        plan.jobs.push_back({job, *output, canonical, hash});
      } else {
        errors.push_back(location + ": output '" + relative + "' is already produced by " + claim->second + ".");
      }
    }
  }
}

// Works in two passes: first it collects what the excluded documents would produce, then it looks
// up the missing link targets of the selected documents among those paths.
void BatchPlanning::ValidateFilteredSharedOutputs(const std::vector<std::string>& all_documents,
                                                  const std::vector<std::string>& selected_documents,
                                                  const std::vector<BatchFilePlan>& plans,
                                                  const std::string& input_root, const std::string& output_directory,
                                                  std::vector<std::string>& errors, std::stop_token stop) {
  std::set<std::string, BatchPathLess> selected(selected_documents.begin(), selected_documents.end());
  std::map<std::string, std::string, BatchPathLess> producers;
  for (const std::string& document : all_documents) {
    if (selected.contains(document)) continue;
    if (stop.stop_requested()) throw OperationCanceled();
    std::string bytes = ReadWholeFile(document, stop);
    BatchParseResult parsed = BatchMarkdown::Parse(WithoutByteOrderMark(bytes));
    for (const BatchParsedJob& job : parsed.jobs) {
      // An explicit output path can be resolved from the marker alone. Automatic names depend on
      // existing files and on claims made during planning, so they are not predicted here.
      if (!job.output_relative) continue;
      std::optional<std::string> output = BatchExecutor::ResolveOutput(output_directory, *job.output_relative);
      if (!output) continue;
      std::string producer = RelativeTo(input_root, document) + ":" + std::to_string(job.marker_line);
      auto [it, inserted] = producers.emplace(*output, producer);
      // emplace keeps the first entry, so a second marker for the same path replaces its location
      // with this general wording, which a third leaves unchanged.
      if (!inserted) it->second = "multiple excluded markers";
    }
  }
  for (const BatchFilePlan& plan : plans) {
    for (const std::string& target : BatchMarkdown::FindImageTargets(plan.original)) {
      std::optional<std::string> resolved = BatchExecutor::ResolveMarkdownLink(plan.path, target);
      if (!resolved || IsRegularFile(*resolved)) continue;
      auto producer = producers.find(*resolved);
      if (producer == producers.end()) continue;
      errors.push_back(plan.relative_path + ": shared output '" + target + "' is missing; producer " +
                       producer->second + " was excluded by --filter.");
    }
  }
}

std::string BatchPlanning::BuildBatchLink(const std::string& document_path, const std::string& output_directory,
                                          const BatchResolvedJob& job, const std::optional<std::string>& link_base) {
  if (!link_base) return BatchExecutor::Relativize(document_path, job.canonical_path);
  std::string relative = RelativeTo(output_directory, job.canonical_path);
  // Appending "/" to the base "/" would give "//generated/...", which a browser reads as a host
  // name. The base "/docs" gives "/docs/generated/...".
  if (*link_base == "/") return "/" + relative;
  return *link_base + "/" + relative;
}

// False means a malformed value; an absent one gives true. Both leave the result empty, so callers
// must look at the return value. " /docs/ " becomes "/docs".
bool BatchPlanning::TryNormalizeBatchLinkBase(const std::optional<std::string>& value,
                                              std::optional<std::string>* normalized) {
  normalized->reset();
  if (!value) return true;
  std::string base(TrimWhiteSpace(*value));
  // A leading "//" would name a host, '?' and '#' would end the path, and browsers treat a
  // backslash as a slash.
  if (base.empty() || !base.starts_with('/') || base.starts_with("//") ||
      base.find_first_of("\\?#") != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= base.size()) {
    size_t slash = base.find('/', start);
    std::string_view segment =
        std::string_view(base).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // "/a/../b" is cut into "", "a", ".." and is refused at the third. Empty segments pass, which
    // the one before the leading slash needs.
    if (segment == "." || segment == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (base != "/") {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  }
  *normalized = base;
  return true;
}

bool BatchPlanning::IsBatchLocalImagePath(std::string_view value) {
  if (IsWhiteSpaceOnly(value)) return false;
  if (text::StartsWithIgnoreCase(value, "data:image/") || text::StartsWithIgnoreCase(value, "http://") ||
      text::StartsWithIgnoreCase(value, "https://"))
    return false;
  // Converting backslashes first makes "img\a.PNG" yield ".png". A query stays part of the
  // extension, so "a.png?x=1" does not count as an image file.
  std::string ext = text::AsciiLower(ExtensionOf(Backslashes(value)));
  for (std::string_view known : {".bmp", ".gif", ".jpg", ".png", ".svg", ".jpeg", ".webp"}) {
    if (ext == known) return true;
  }
  return false;
}

}  // namespace scrivette::batch
