/*
 * Turns a format word into a plain extension and puts that on an output path, by string work
 * alone. Neither function checks the word against kFormats or touches the disk.
 */
#include "cli/output_formats.h"

#include "common/text.h"

namespace scrivette::OutputFormats {

std::string Normalize(std::string_view value) {
  std::string_view v = text::Trim(value);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  std::string word = text::AsciiLower(v);
  if (word == "jpeg") word = "jpg";
  return word;
}

std::string ApplyFormat(std::string_view path, std::string_view format) {
  if (format.empty()) return std::string(path);
  size_t slash = path.find_last_of('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view()
                                                         : path.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the file name's last dot counts: "a.b/demo.tar.gz" with "svg" gives "a.b/demo.tar.svg".
  // For ".gif" the stem is empty, so the result is "output.svg".
  size_t dot = file.find_last_of('.');
  std::string_view stem = dot == std::string_view::npos ? file : file.substr(0, dot);
  std::string result(dir);
  result += stem.empty() ? std::string_view("output") : stem;
  result += '.';
  result += format;
  return result;
}

}  // namespace scrivette::OutputFormats
