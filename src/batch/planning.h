// Output planning of `batch markdown`: before any job runs, every marker
// gets a logical output inside the output directory (its -o, the image it
// already owns, or an automatic name) and a content-addressed object. Outputs
// that leave the directory, pass a linked directory, land on a path the
// store reserves or collide with another marker's output become error lines.
// Planning writes nothing and runs nothing.
#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "batch/paths.h"

namespace scrivette::batch {

class BatchPlanning {
 public:
  // Fills each plan's jobs; appends one line per problem to `errors`.
  static void ResolveBatchOutputs(std::vector<BatchFilePlan>& plans, const std::string& input_root,
                                  const std::string& output_directory, const std::optional<std::string>& format,
                                  std::vector<std::string>& errors);
  static std::optional<std::string> ResolveBatchOutput(const BatchFilePlan& plan, const BatchParsedJob& job,
                                                       const std::string& input_root,
                                                       const std::string& output_directory,
                                                       const std::set<std::string, BatchPathLess>& claimed,
                                                       const std::optional<std::string>& format);
  // With --filter: a selected document's link to a missing output that only
  // an excluded document's marker would produce is an error.
  static void ValidateFilteredSharedOutputs(const std::vector<std::string>& all_documents,
                                            const std::vector<std::string>& selected_documents,
                                            const std::vector<BatchFilePlan>& plans, const std::string& input_root,
                                            const std::string& output_directory, std::vector<std::string>& errors,
                                            std::stop_token stop = {});

  // The link a document gets for a job: always to the object.
  static std::string BuildBatchLink(const std::string& document_path, const std::string& output_directory,
                                    const BatchResolvedJob& job, const std::optional<std::string>& link_base);
  // A root-relative URL path without query, fragment or dot segments; "/"
  // stays "/", longer values lose trailing slashes.
  static bool TryNormalizeBatchLinkBase(const std::optional<std::string>& value,
                                        std::optional<std::string>* normalized);
  // A local image file name (not a data: or http(s) URL) by its extension.
  static bool IsBatchLocalImagePath(std::string_view value);
};

// The document's text as read: a UTF-8 byte-order mark is not part of it.
std::string_view WithoutByteOrderMark(std::string_view bytes);

}  // namespace scrivette::batch
