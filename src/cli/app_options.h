// The parsed command line handed to the command handler: one plain record
// with every option value. Member initialisers hold the defaults; the batch
// runner copies one per job and adjusts the copy, every other consumer only
// reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace scrivette {

// Owned by the renderer and the converter; declared opaque here (same
// underlying type) so that the command line does not pull those libraries in.
enum class VideoTimingMode : int;
enum class SvgConverterMode : int;

enum class CommandKind : int {
  kLegacyRoot = 0,
  kCapture = 1,
  kInteractive = 2,
  kReplay = 3,
  kCast = 4,
  kTheme = 5,
  kStatus = 6,
  kUpdate = 7,
  kLiveServer = 8,
  kTmux = 9,
  kBatch = 10,
  kSession = 11,
};

enum class ReportFormat : int { kTable = 0, kJson = 1, kMarkdown = 2 };

enum class OutputMode : int { kImage = 0, kVideo = 1 };

// The highest frame rate `--fps` accepts.
inline constexpr double kMaxVideoFps = 1000;

// One ordered input of `session send`. With none of the three flags set the
// value is a key name such as "Enter", "F12" or "Ctrl+Alt+Left".
struct SessionInputStep {
  bool is_text = false;
  std::string value;
  bool is_raw = false;    // hexadecimal bytes
  bool is_paste = false;  // pasted text

  bool operator==(const SessionInputStep&) const = default;
};

// The session_action of the hidden `session host` command: the worker.
inline constexpr int kSessionHostAction = 9;

struct AppOptions {
  // Selection and sub-operations.
  CommandKind command_kind = CommandKind::kLegacyRoot;
  std::optional<int> theme_action;    // 0 list, 1 install, 2 remove, 3 update
  std::optional<int> session_action;  // 0 start .. 8 stop, 9 host
  std::optional<int> tmux_action;     // 0 capture, 1 live-server
  int batch_action = 0;               // 0 markdown, 1 restore
  ReportFormat report_format = ReportFormat::kTable;

  // Capture input, output and command.
  std::optional<std::string> command;
  // The command words one by one, only when a "--" separator was given.
  std::optional<std::vector<std::string>> command_args;
  std::optional<std::string> input_cast_path;
  std::string output_path = "output.svg";
  std::optional<std::string> format;
  bool format_specified = false;
  OutputMode mode = OutputMode::kImage;
  bool is_mode_explicit = false;
  bool std_out = false;
  bool json = false;
  std::optional<std::string> save_cast_path;
  std::optional<std::string> save_frames_dir;
  std::optional<std::string> replay_path;
  std::optional<std::string> replay_save_path;
  bool interactive = false;
  std::optional<double> timeout;
  std::optional<std::string> tmux_target;
  std::optional<int> history;
  bool history_specified = false;
  int port = 38473;
  std::optional<std::string> listen_host;
  bool resize = true;
  bool mouse = true;
  bool mouse_specified = false;
  // Cleared by the tmux preparation; read by the live server.
  bool use_host_console = true;
  bool no_color_env = false;
  bool no_delete_envs = false;
  bool verbose = false;
  std::optional<std::string> verbose_log_path;
  SvgConverterMode svg_converter = static_cast<SvgConverterMode>(0);
  std::optional<double> output_coalesce_ms;

  // Rendering.
  std::vector<std::string> themes;
  std::optional<std::string> fore_color;
  std::optional<std::string> back_color;
  bool fore_color_specified = false;
  bool back_color_specified = false;
  std::string window = "none";
  bool window_specified = false;
  std::optional<double> margin;
  std::optional<double> padding;
  std::optional<double> font_size;
  std::optional<double> desktop_padding;
  bool margin_specified = false;
  bool padding_specified = false;
  bool font_size_specified = false;
  double opacity = 1;
  bool opacity_specified = false;
  std::optional<std::string> font;
  bool font_specified = false;
  std::vector<std::string> backgrounds;
  bool background_specified = false;
  std::string crop_top = "0";
  std::string crop_right = "0";
  std::string crop_bottom = "0";
  std::string crop_left = "0";
  std::vector<std::string> masks;
  bool mask_auto = true;
  bool mask_auto_specified = false;
  bool with_command = false;
  std::optional<std::string> header;
  std::optional<std::string> prompt;
  std::string length_adjust = "spacing";
  std::optional<int> width;
  std::optional<int> height;
  bool auto_width = true;
  bool auto_height = true;
  std::optional<double> size_width;
  std::optional<double> size_height;
  std::optional<int> frame;
  std::optional<double> time;
  std::optional<double> time_start;
  std::optional<double> time_end;
  bool loop = true;
  double video_fps = 12;
  // Absent without --sleep: the render options keep their own hold.
  std::optional<double> video_sleep;
  double video_fade_out = 0;
  VideoTimingMode video_timing = static_cast<VideoTimingMode>(0);
  bool embed_cast = false;
  bool embed_logs = false;
  bool embed_replay = false;
  bool embed_debug = false;

  // Other commands.
  std::optional<std::string> theme_target;
  bool status_json = false;
  bool update_check_only = false;
  bool update_force = false;
  bool update_yes = false;
  std::optional<std::string> session_id;
  std::optional<std::vector<std::string>> session_command;
  std::optional<std::string> session_working_directory;
  int session_width = 100;
  int session_height = 24;
  std::vector<SessionInputStep> session_inputs;
  std::optional<std::string> wait_text;
  std::optional<std::string> wait_until;
  std::optional<std::string> wait_stable_for;
  std::optional<std::string> wait_timeout;
  bool session_structured = false;
  bool session_list_all = false;
  bool session_stop_all = false;
  bool session_yes = false;
  std::optional<std::string> session_pipe_name;
  std::optional<std::string> session_directory;
  std::optional<std::string> batch_input;
  std::optional<std::string> batch_output;
  std::optional<std::string> batch_link_base;
  std::vector<std::string> batch_filters;
  bool batch_dry_run = false;
  bool batch_placeholder = false;
  bool batch_force = false;
  bool batch_prune = false;

  // The last theme given, or "dark".
  const std::string& Theme() const {
    static const std::string kDark = "dark";
    return themes.empty() ? kDark : themes.back();
  }
};

}  // namespace scrivette
