/*
 * Makes the inputs of the SVG tests and judges the documents they produce. Emulate, Options and
 * Recording turn literals into a screen, render options and a recorded session, while FakeScanner
 * reports a fixed list of tokens. The document check writes the SVG to a temporary file and hands
 * it to two command-line tools through Run; an empty result means both accepted it.
 */
#include "svg/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "theme/theme.h"

namespace scrivette::svg_test {

std::unique_ptr<TerminalEmulator> Emulate(int width, int height,
                                          std::string_view ansi) {
  auto emulator = std::make_unique<TerminalEmulator>(width, height, Theme::Dark());
  emulator->Parser().Process(ansi);
  return emulator;
}

SvgRenderOptions Options() {
  SvgRenderOptions o;
  o.terminal_theme = Theme::Dark();
  return o;
}

RecordingSession Recording(
    int width, int height,
    const std::vector<std::pair<double, std::string>>& events) {
  AsciicastHeader header;
  header.width = width;
  header.height = height;
  RecordingSession rec(header);
  for (const auto& [t, data] : events) rec.AddEvent(t, data);
  return rec;
}

std::size_t FakeScanner::Scan(std::string_view text,
                              std::vector<VadorAvazaFinding>& findings,
                              VadorAvazaScanMode mode) const {
  ++calls;
  std::size_t before = findings.size();
  for (const std::string& token : tokens_) {
    std::string_view needle = token;
    // Early mode searches for the first half alone, rounded down: a 7-byte token is found by its
    // first 3 bytes, and the finding covers just those.
    if (mode == VadorAvazaScanMode::kEarly) needle = needle.substr(0, needle.size() / 2);
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
      findings.push_back({"fake", at, at + needle.size()});
    }
  }
  return findings.size() - before;
}

namespace {

// Gives the exit code, or -1 when the pipe cannot be opened or a signal ended the command. A tool
// that is not installed makes the shell exit with 127, so it counts as a failure.
int Run(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string CheckWellFormedAndRenders(const std::string& svg) {
  namespace fs = std::filesystem;
  // With the process id in the directory name, this keeps files of parallel test processes and of
  // successive calls apart.
  static int counter = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("scrivette-svg-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / ("doc" + std::to_string(counter++) + ".svg");
  {
    // The block closes the stream, so the full text is in the file before the tools open it.
    std::ofstream out(file, std::ios::binary);
    out << svg;
  }
  std::string problems;
  std::string output;
  // The system interpreter starts much faster than a version-manager shim.
  std::string python =
      fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (Run(python + " -c 'import xml.dom.minidom,sys; xml.dom.minidom.parse(sys.argv[1])' '" +
              file.string() + "'",
          output) != 0) {
    problems += "XML parser: " + output;
  }
  fs::path png = file;
  png.replace_extension(".png");
  if (Run("rsvg-convert -o '" + png.string() + "' '" + file.string() + "'", output) != 0) {
    problems += "rsvg-convert: " + output;
  }
  fs::remove(file);
  fs::remove(png);
  return problems;
}

// Steps by one byte, so overlapping matches count: "aa" is found twice in "aaa".
size_t CountOf(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace scrivette::svg_test
