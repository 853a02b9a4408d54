// The resolved colour set of a terminal: default background and foreground,
// the 16-colour palette, and the id it was resolved from. Immutable; shared
// freely between screens, renders and threads.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette {

class Theme {
 public:
  using Palette = std::vector<std::string>;

  Theme(std::string name, std::string background, std::string foreground,
        std::vector<std::string> ansi_palette)
      : name_(std::move(name)),
        background_(std::move(background)),
        foreground_(std::move(foreground)),
        palette_(std::make_shared<const Palette>(std::move(ansi_palette))) {}

  const std::string& Name() const { return name_; }
  const std::string& Background() const { return background_; }
  const std::string& Foreground() const { return foreground_; }
  // Indexed 0-15 by consumers; not checked here (theme files are).
  const Palette& AnsiPalette() const { return *palette_; }

  // Copies sharing the same palette list.
  Theme WithBackground(std::string colour) const {
    return Theme(name_, std::move(colour), foreground_, palette_);
  }
  Theme WithForeground(std::string colour) const {
    return Theme(name_, background_, std::move(colour), palette_);
  }

  // The built-in "dark" theme, the system default.
  static const Theme& Dark();

  // Resolves a theme or variant id with a fresh ThemeCatalog; a blank name
  // means "dark". Throws InvalidOperationError when the id is unknown or the
  // theme defines no terminal colours (defined with the catalog).
  static Theme Resolve(std::string_view name);
  // Starts from "dark" and lets each named theme with terminal colours
  // replace them in turn; the result carries the last such name as given.
  static Theme ResolveMany(const std::vector<std::string>& names);

 private:
  Theme(std::string name, std::string background, std::string foreground,
        std::shared_ptr<const Palette> palette)
      : name_(std::move(name)),
        background_(std::move(background)),
        foreground_(std::move(foreground)),
        palette_(std::move(palette)) {}

  std::string name_;
  std::string background_;
  std::string foreground_;
  std::shared_ptr<const Palette> palette_;
};

}  // namespace scrivette
