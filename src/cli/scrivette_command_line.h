// The whole command line of scrivette: every option object, the option sets
// each command offers, the command tree, the mapping of a parse into
// AppOptions with its cross-option rules, the legacy rewrite, help and
// completion scripts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_options.h"
#include "cli/command_line.h"

namespace scrivette {

// The one command handler: runs the work of a mapped command and returns the
// process exit code.
using CommandHandler =
    std::function<int(AppOptions& options, const cli::ParseResult& parse, cli::Invocation& invocation)>;

class ScrivetteCommandLine {
 public:
  using Option = cli::Option;
  using OptionSet = std::vector<const Option*>;

  // Every option object, created once; options that share a spelling but not
  // a meaning are distinct objects.
  struct Symbols {
    Symbols();
    Symbols(const Symbols&) = delete;
    Symbols& operator=(const Symbols&) = delete;

    Option help, version;
    // Shared options, in help order.
    Option out, format, std_out, mode, video, width, height, timeout, in, save_cast, embed_cast,
        embed_logs, embed_replay, embed_debug, replay_save, replay, verbose, with_command, header,
        prompt, window, pc_padding, opacity, theme, forecolor, backcolor, margin, padding,
        background, font, fontsize, mask, mask_auto, frame, time, size, save_frames, crop_top,
        crop_right, crop_bottom, crop_left, no_loop, fps, timing, sleep, fadeout, coalesce_ms,
        interactive, no_resize, mouse, no_colorenv, no_delete_envs, adjust, svg_converter,
        verbose_log, legacy_root, target, history;
    // Options of single commands.
    Option capture_json, status_json, status_format, theme_list_format, list_all, stop_all,
        stop_yes, structured, session_width, session_height, cwd, wait_text, wait_until,
        wait_stable_for, wait_timeout, send_text, send_paste, send_keys, send_raw_hex, pipe,
        directory, batch_input, batch_output, link_base, batch_filter, dry_run, placeholder,
        restore_output, restore_filter, restore_dry_run, restore_force, restore_prune,
        update_check, update_force, update_yes;

    OptionSet options, capture_options, interactive_options, replay_options, cast_options,
        session_capture_options, session_inspect_options, live_server_options,
        tmux_capture_options, tmux_live_server_options, batch_markdown_options,
        batch_restore_options;
  };

  // What a mapped command hands to TryCreateOptions besides the parse.
  struct MappedValues {
    CommandKind kind = CommandKind::kCapture;
    const cli::Argument* command = nullptr;
    const cli::Argument* cast = nullptr;
    const cli::Argument* replay = nullptr;
    const cli::Argument* listen = nullptr;
    std::optional<int> theme_action = std::nullopt;
    const cli::Argument* theme_required = nullptr;
    const cli::Argument* theme_optional = nullptr;
    std::optional<int> tmux_action = std::nullopt;
    const Option* report_format = nullptr;
  };

  // Throws ArgumentError when `handler` is empty.
  static std::unique_ptr<ScrivetteCommandLine> Create(CommandHandler handler);

  ScrivetteCommandLine(const ScrivetteCommandLine&) = delete;
  ScrivetteCommandLine& operator=(const ScrivetteCommandLine&) = delete;

  // Rewrites legacy forms, then parses against the root command.
  cli::ParseResult Parse(const std::vector<std::string>& args) const;
  // Runs a parse: errors (red, then help, exit 1), help, version, or the
  // matched command's action.
  int Invoke(const cli::ParseResult& parse, cli::Invocation& invocation) const;

  const Symbols& symbols() const { return symbols_; }
  const cli::Command& root() const { return root_; }
  const cli::Argument* capture_command_argument() const { return capture_command_; }

  bool TryCreateOptions(const cli::ParseResult& parse, const MappedValues& values,
                        AppOptions& options, std::string* error) const;
  static std::vector<SessionInputStep> ParseSessionInputs(const cli::ParseResult& parse);
  // Parses the option part of a batch marker with the capture grammar.
  static bool TryParseCaptureOptions(const std::vector<std::string>& tokens, AppOptions& options,
                                     bool& output_path_specified, std::string* error);

  // Help text of the parsed command; `width` 0 disables wrapping.
  static std::string FormatHelp(const cli::ParseResult& parse, size_t width);
  // Help wrapped at the width of the terminal on standard output, if any.
  static std::string FormatHelp(const cli::ParseResult& parse);
  // The help action of --help and of the group commands: always coloured.
  static int WriteColoredHelp(const cli::ParseResult& parse, cli::Invocation& invocation);

  // Legacy forms.
  static std::vector<std::string> NormalizeCompatibilitySyntax(const std::vector<std::string>& args);
  static bool UsesLegacyRootInvocation(const std::vector<std::string>& args);
  static bool TryGetBackgroundValue(std::string_view token, std::optional<std::string>& value);
  static bool IsVerboseLogPathValue(std::string_view token);
  static bool LooksLikeBackgroundValue(std::string_view token);

  // Mapping helpers.
  static bool IsVideoMoreRecent(const cli::ParseResult& parse);
  // Normalises a --format value and moves the output path's extension to it.
  static void ApplyFormatOption(std::string_view value, AppOptions& options);
  static void ApplyDimension(const std::optional<std::string>& value, bool is_width, AppOptions& options);
  static void ApplyTime(const std::optional<std::string>& value, AppOptions& options);
  static void ApplySize(const std::optional<std::string>& value, AppOptions& options);
  static std::optional<double> ParseCoalesce(const std::optional<std::string>& value);
  // 0 auto, 1 ffmpeg, 2 rsvg-convert, 3 the built-in rasterizer.
  static SvgConverterMode ParseSvgConverter(const std::optional<std::string>& value);
  static bool ApplyBackground(const std::vector<std::string>& values, AppOptions& options,
                              std::string* error);
  static bool ApplyPort(const std::optional<std::string>& listen, CommandKind kind,
                        AppOptions& options, std::optional<std::string>& first_word,
                        std::string* error);
  static bool TryParseHostPort(std::string_view text, std::string& host, int& port);
  static void SetCommand(const std::optional<std::string>& first_word,
                         const std::vector<std::string>& words, bool separator,
                         AppOptions& options);
  // The first cross-option rule that fails, or none.
  static std::optional<std::string> ValidateCrossOptions(const AppOptions& options);
  // Quotes a word for /bin/sh when it holds anything but plainly safe
  // characters.
  static std::string ShellQuote(std::string_view word);

  // Completion scripts for "bash", "fish", "nushell", "pwsh" and "zsh".
  static const std::vector<std::string>& CompletionShells();
  static std::string GenerateCompletionScript(const cli::Command& root, std::string_view shell);
  static std::string NormalizeGeneratedCompletionScript(std::string_view shell, std::string script);

 private:
  explicit ScrivetteCommandLine(CommandHandler handler);
  void CreateRootCommand();
  void SetMappedAction(cli::Command* command, MappedValues values);
  int RunMapped(const cli::ParseResult& parse, cli::Invocation& invocation,
                const MappedValues& values) const;
  void AddSessionCommand();
  void AddBatchCommand();
  void AddCompletionsCommand();

  CommandHandler handler_;
  Symbols symbols_;
  cli::Command root_;
  const cli::Argument* capture_command_ = nullptr;
};

}  // namespace scrivette
