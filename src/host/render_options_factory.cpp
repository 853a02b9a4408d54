/*
 * Turns parsed command-line options and theme entries into one SvgRenderOptions value. The theme
 * ids are resolved to entries, the entries are reduced to the variants that exist, and the result
 * is then filled field by field. Variants are searched from the end of the list, so a later theme
 * overrides an earlier one only in the fields it defines. Chosen variants hold raw pointers into
 * the entry list, which must stay alive and unmoved until the last lookup is done.
 */
#include "host/render_options_factory.h"

#include "common/text.h"
#include "theme/theme.h"

namespace scrivette::host {

namespace {

using ChosenVariant = SvgRenderOptionsFactory::ChosenVariant;

// The member of the last variant that defines it.
template <typename T>
const ChosenVariant* LastDefining(const std::vector<ChosenVariant>& variants,
                                  std::optional<T> ThemeVariant::*member) {
  // Searching backwards decides each field separately: if themes A and B both set margin but only
  // A sets font, margin comes from B and font from A.
  for (auto it = variants.rbegin(); it != variants.rend(); ++it)
    if ((it->variant.*member).has_value()) return &*it;
  return nullptr;
}

// Copies the value out, so the result no longer depends on the variant list. An empty list and a
// list where no variant sets the member both give an empty optional.
template <typename T>
std::optional<T> LastValue(const std::vector<ChosenVariant>& variants,
                           std::optional<T> ThemeVariant::*member) {
  const ChosenVariant* found = LastDefining(variants, member);
  return found ? found->variant.*member : std::nullopt;
}

}  // namespace

std::optional<ThemeVariant> SvgRenderOptionsFactory::ChooseVariant(const ThemeEntry& entry) {
  const auto& appearance = entry.manifest.appearance;
  // A manifest without an appearance section yields no variant, and Create then leaves that entry
  // out of the variant list.
  if (!appearance) return std::nullopt;
  // There is no fallback between the two sides: a pc entry does not borrow from the normal
  // appearance.
  return entry.is_pc_variant ? appearance->pc : appearance->normal;
}

std::optional<std::string> SvgRenderOptionsFactory::CommandHeader(const AppOptions& options) {
  std::string prompt =
      options.prompt && !text::IsBlank(*options.prompt) ? *options.prompt : std::string("$");
  // A header beats the command even with with_command set: prompt ">" and header "Build" give ">
  // Build".
  if (options.header && !text::IsBlank(*options.header)) return prompt + " " + *options.header;
  if (options.with_command && options.command && !text::IsBlank(*options.command))
    return prompt + " " + *options.command;
  return std::nullopt;
}

std::optional<std::vector<std::string>> SvgRenderOptionsFactory::ResolveThemeBackground(
    const ThemeCatalog& catalog, const std::vector<ChosenVariant>& variants) {
  const ChosenVariant* found = LastDefining(variants, &ThemeVariant::background);
  if (!found) return std::nullopt;
  // Dereferences the raw entry pointer, so the entries behind the variants must still exist when
  // this is called.
  return catalog.ResolveBackground(*found->entry, found->variant.background);
}

SvgRenderOptions SvgRenderOptionsFactory::Create(const AppOptions& options) {
  ThemeCatalog catalog;
  return Create(options, catalog);
}

SvgRenderOptions SvgRenderOptionsFactory::Create(const AppOptions& options,
                                                 const ThemeCatalog& catalog) {
  // The same id list feeds both the catalog lookup here and the terminal theme below, so the
  // "dark" default applies to both.
  const std::vector<std::string> ids =
      options.themes.empty() ? std::vector<std::string>{"dark"} : options.themes;
  std::vector<ThemeEntry> entries;
  entries.reserve(ids.size());
  for (const auto& id : ids) entries.push_back(catalog.Resolve(id));

  std::vector<ChosenVariant> variants;
  // Pointers into entries are taken here, after the vector is complete. Adding an entry later
  // could reallocate it and leave them dangling.
  for (const auto& entry : entries) {
    if (auto variant = ChooseVariant(entry)) variants.push_back({*variant, &entry});
  }

  std::optional<ThemeEntry> window_entry;
  std::optional<ThemeVariant> window_entry_variant;
  std::optional<std::string> window_value;
  // An explicit window is resolved as a catalog entry of its own and is not added to variants, so
  // its font, margin or background do not reach the render; only its window value, pc flag and
  // pc_padding are used.
  if (options.window_specified) {
    window_entry = catalog.Resolve(options.window);
    window_entry_variant = ChooseVariant(*window_entry);
    if (window_entry_variant) window_value = window_entry_variant->window;
  } else if (const ChosenVariant* found = LastDefining(variants, &ThemeVariant::window)) {
    window_value = found->variant.window;
    window_entry = *found->entry;
    window_entry_variant = found->variant;
  } else {
    // window_entry stays empty in this case, so the test below skips the chrome lookup.
    window_value = "none";
  }

  std::optional<ChromeDefinition> chrome;
  if (window_entry && window_value && !text::IsBlank(*window_value))
    chrome = catalog.ResolveChrome(*window_entry, *window_value);

  if (chrome) {
    // One pc entry, either the window's or any theme's, is enough to mark the chrome as desktop.
    bool pc = window_entry && window_entry->is_pc_variant;
    for (const auto& entry : entries) pc = pc || entry.is_pc_variant;
    if (pc) chrome->is_desktop = true;
  }

  // Precedence is the option, then the last theme variant with pc_padding, then the window's own
  // variant. With 4 from a theme and 12 from an explicit window, the result is 4.
  std::optional<double> desktop_padding = options.desktop_padding;
  if (!desktop_padding) desktop_padding = LastValue(variants, &ThemeVariant::pc_padding);
  if (!desktop_padding && window_entry_variant) desktop_padding = window_entry_variant->pc_padding;
  if (desktop_padding && chrome) chrome->desktop_padding = *desktop_padding;

  SvgRenderOptions render;
  render.theme = options.Theme();
  render.terminal_theme = Theme::ResolveMany(ids);
  render.crop = CropOptions::Parse(options.crop_top, options.crop_right, options.crop_bottom,
                                   options.crop_left);
  render.frame = options.frame;
  render.time = options.time;
  render.time_start = options.time_start;
  render.time_end = options.time_end;
  render.font = options.font_specified ? options.font : LastValue(variants, &ThemeVariant::font);
  // The specified flag decides, not the presence of a value. With a theme size of 18, an unset
  // flag gives 18, while a set flag without a value gives 14 and ignores the theme.
  render.font_size = options.font_size_specified
                         ? options.font_size.value_or(14)
                         : LastValue(variants, &ThemeVariant::font_size).value_or(14);
  render.chrome = std::move(chrome);
  render.margin = options.margin_specified
                      ? options.margin.value_or(0)
                      : LastValue(variants, &ThemeVariant::margin).value_or(0);
  render.padding = options.padding_specified
                       ? options.padding.value_or(8)
                       : LastValue(variants, &ThemeVariant::padding).value_or(8);
  render.loop = options.loop;
  render.video_fps = options.video_fps;
  render.video_timing = options.video_timing;
  // Without --sleep the last frame keeps the render options' own hold, so
  // that a looping animation does not flash its final screen by.
  if (options.video_sleep) render.video_sleep = *options.video_sleep;
  render.video_fade_out = options.video_fade_out;
  // The cursor is on only for video output; the live server sets this field again for its text and
  // snapshot layers.
  render.render_cursor = options.mode == OutputMode::kVideo;
  render.height_rows = options.height;
  render.opacity = options.opacity_specified
                       ? options.opacity
                       : LastValue(variants, &ThemeVariant::opacity).value_or(1);
  render.command_header = CommandHeader(options);
  render.fore_color = options.fore_color;
  render.length_adjust = options.length_adjust;
  render.background = options.background_specified
                          ? std::optional<std::vector<std::string>>(options.backgrounds)
                          : ResolveThemeBackground(catalog, variants);
  render.back_color = options.back_color;
  render.size_width = options.size_width;
  render.size_height = options.size_height;
  // An empty list is not assigned, so the default patterns of SvgRenderOptions stay in force.
  if (!options.masks.empty()) render.mask_patterns = options.masks;
  render.mask_auto = options.mask_auto;
  return render;
}

}  // namespace scrivette::host
