// Shared helpers of the SVG tests: screens made by feeding terminal output
// through the emulator, a fake secret scanner, and the well-formedness and
// rendering checks every written document goes through.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_scanner.h"
#include "svg/render_options.h"
#include "terminal/recording.h"
#include "terminal/terminal_emulator.h"

namespace scrivette::svg_test {

// An emulator of the given size and the dark theme that has processed `ansi`.
std::unique_ptr<TerminalEmulator> Emulate(int width, int height,
                                          std::string_view ansi);

// Options with the dark theme already resolved (no catalog lookup).
SvgRenderOptions Options();

RecordingSession Recording(int width, int height,
                           const std::vector<std::pair<double, std::string>>& events);

// Finds every occurrence of each configured token; in early mode also a
// token's first half, to tell the modes apart.
class FakeScanner : public SecretScanner {
 public:
  explicit FakeScanner(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  std::size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>& findings,
                   VadorAvazaScanMode mode) const override;
  mutable int calls = 0;

 private:
  std::vector<std::string> tokens_;
};

// Installs a scanner for the life of the object.
class ScopedScanner {
 public:
  explicit ScopedScanner(const SecretScanner* scanner) {
    InstallBuiltInSecretScanner(scanner);
  }
  ~ScopedScanner() { InstallBuiltInSecretScanner(nullptr); }
};

// Empty when `svg` parses as XML and rsvg-convert renders it; otherwise
// what the tools said.
std::string CheckWellFormedAndRenders(const std::string& svg);

size_t CountOf(std::string_view haystack, std::string_view needle);

}  // namespace scrivette::svg_test
