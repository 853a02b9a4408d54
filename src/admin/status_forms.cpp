// The three printed forms of the status report and the status command.
#include <ostream>

#include "admin/build_info.h"
#include "admin/status_report.h"
#include "cli/program.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace scrivette::admin {
namespace {

// The width is measured with Utf16Length rather than in bytes, so characters of several bytes do
// not shorten the padding. A text as long as the column or longer is returned whole, with no blank
// after it.
std::string PadRight(const std::string& s, size_t width) {
  size_t length = text::Utf16Length(s);
  return length >= width ? s : s + std::string(width - length, ' ');
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// The longer word has 11 characters, so the 12-wide column used below always leaves a blank before
// the next one.
const char* Word(bool available) { return available ? "available" : "unavailable"; }

// The five keys are written whatever the tool's state. Path and version go out as gathered,
// without the shortening that the text and Markdown forms apply.
void WriteTool(JsonWriter& w, std::string_view key, const StatusTool& tool) {
  w.Key(key).BeginObject();
  w.Member("available", tool.available);
  w.Member("version", tool.version);
  w.Member("path", tool.path);
  w.Member("source", tool.source);
  w.Member("error", tool.error);
  w.EndObject();
}

// Prints the indented rows of the text table. Two blanks and a label padded to 14 put the status
// at column 16, where the hand-padded values at the top of WriteStatusReport also start. The label
// stays uncoloured. The stream is held by reference and must outlive the writer.
class TextWriter {
 public:
  TextWriter(std::ostream& out, bool colour) : out_(out), colour_(colour) {}

  void Tool(const std::string& label, const StatusTool& tool) {
    // An unavailable tool gets a blank path column, because FormatStatusToolPath would turn a
    // missing path into "(bundled)".
    std::string shown_path = tool.available ? FormatStatusToolPath(tool.path) : std::string();
    std::optional<std::string> detail = tool.available ? FormatStatusToolVersion(tool.version) : tool.error;
    // Trimming has to come before colouring: afterwards the text ends in the reset sequence and
    // the padding could no longer be reached. The version or error starts 12 + 24 = 36 characters
    // into the status.
    std::string status = TrimEnd(PadRight(Word(tool.available), 12) + PadRight(shown_path, 24) + detail.value_or(""));
    out_ << "  " << PadRight(label, 14) << ColorizeStatus(status, tool.available, colour_) << "\n";
  }

  // `available` picks only the colour, so the caller must keep it in step with `word`. The padding
  // stays when there is no detail: "available" then ends in three blanks.
  void Line(const std::string& label, const std::string& word, const std::optional<std::string>& detail,
            bool available) {
    out_ << "  " << PadRight(label, 14) << ColorizeStatus(PadRight(word, 12) + detail.value_or(""), available, colour_)
         << "\n";
  }

  void Format(const StatusOutputFormat& format) {
    std::string detail;
    // An available format names its converter and codec, as in "ffmpeg (mjpeg)"; an unavailable
    // one shows the reason instead, or nothing when GetOutputFormatReason gave none.
    if (format.available) {
      detail = format.converter.value_or("none");
      if (format.codec) detail += " (" + *format.codec + ")";
    } else {
      detail = format.reason.value_or("");
    }
    // The longest entry, "unavailable(.jpg, .jpeg)", has 24 characters, so a width of 27 still
    // leaves three blanks before the detail. Longer extension lists need a wider column.
    std::string status =
        TrimEnd(PadRight(std::string(Word(format.available)) + "(" + format.extensions + ")", 27) + detail);
    out_ << "  " << PadRight(format.name, 14) << ColorizeStatus(status, format.available, colour_) << "\n";
  }

 private:
  std::ostream& out_;
  bool colour_;
};

// The tools are borrowed by pointer from the report and used only during the call. The labels are
// literals of the caller and are not escaped.
void WriteToolMarkdown(std::ostream& out, const std::vector<std::pair<std::string, const StatusTool*>>& tools) {
  out << "| Tool | Status | Version | Path | Error |\n";
  out << "| --- | --- | --- | --- | --- |\n";
  for (const auto& [label, tool] : tools) {
    std::string shown_path = tool->available ? FormatStatusToolPath(tool->path) : std::string();
    out << "| " << label << " | " << Word(tool->available) << " | "
        << EscapeMarkdown(FormatStatusToolVersion(tool->version).value_or("")) << " | " << EscapeMarkdown(shown_path)
        << " | " << EscapeMarkdown(tool->error.value_or("")) << " |\n";
  }
}

}  // namespace

// A bare bar would open a new cell and a line feed would end the row, so both are replaced: "a|b",
// line feed, "c" becomes "a\|b c". Other characters pass unchanged.
std::string EscapeMarkdown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string ColorizeStatus(const std::string& text, bool available, bool colour) {
  if (!colour) return text;
  // Code 32 is green and 90 is grey; the closing 0 resets the terminal so that the colour does not
  // run into the following text.
  return std::string("\x1b[") + (available ? "32" : "90") + "m" + text + "\x1b[0m";
}

// The order of the calls is the order of the keys, and each Begin needs its End at the right
// place. The keys are literals, so renaming a struct field leaves the output alone, while changing
// a literal changes what readers of the JSON see.
std::string StatusReportJson(const StatusReport& report) {
  std::string json;
  // The writer works on `json` by reference, so the string is declared first and is complete only
  // after the last EndObject.
  JsonWriter w(json);
  w.BeginObject();
  w.Key("application").BeginObject();
  w.Member("version", report.application.version);
  w.Member("executablePath", report.application.executable_path);
  w.Member("nativeAot", report.application.native_aot);
  w.Member("installChannel", report.application.install_channel);
  w.EndObject();
  w.Key("platform").BeginObject();
  w.Member("operatingSystem", report.platform.operating_system);
  w.Member("architecture", report.platform.architecture);
  w.Member("framework", report.platform.framework);
  w.EndObject();
  w.Key("renderers").BeginObject();
  WriteTool(w, "rastrel", report.renderers.rastrel);
  WriteTool(w, "rsvgConvert", report.renderers.rsvg_convert);
  WriteTool(w, "ffmpeg", report.renderers.ffmpeg);
  w.EndObject();
  w.Key("optionalFeatures").BeginObject();
  WriteTool(w, "git", report.optional_features.git);
  WriteTool(w, "tmux", report.optional_features.tmux);
  w.EndObject();
  w.Key("themes").BeginObject();
  w.Member("builtIn", report.themes.built_in);
  w.Member("installed", report.themes.installed);
  w.Member("directory", report.themes.directory);
  w.Member("error", report.themes.error);
  w.EndObject();
  w.Key("terminal").BeginObject();
  w.Key("ansiColor").BeginObject();
  w.Member("available", report.terminal.ansi_color.available);
  w.Member("reason", report.terminal.ansi_color.reason);
  w.EndObject();
  w.Key("environment").BeginObject();
  // Variable names become keys as they are. An unset variable has no value here, while one set to
  // nothing has an empty string, so the two stay distinct.
  for (const auto& [name, value] : report.terminal.environment) w.Member(name, value);
  w.EndObject();
  w.EndObject();
  w.Key("outputFormats").BeginArray();
  for (const StatusOutputFormat& f : report.output_formats) {
    w.BeginObject();
    w.Member("name", f.name);
    w.Member("available", f.available);
    w.Member("extensions", f.extensions);
    w.Member("converter", f.converter);
    w.Member("codec", f.codec);
    w.Member("reason", f.reason);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return json;
}

void WriteStatusReport(const StatusReport& report, std::ostream& out, bool colour) {
  const StatusApplication& app = report.application;
  out << "Version         " << app.version << "\n";
  // The commit time comes from the build information and not from the report, which is why the
  // JSON form, built from report fields alone, does not carry it.
  out << "  Commit at     " << FormatUtc(CommitTime()) << " UTC\n";
  out << "Platform        " << report.platform.operating_system << " / " << report.platform.architecture << "\n";
  out << "Executable      " << app.executable_path.value_or("(unknown)") << "\n";
  out << "  Channel       " << app.install_channel << "\n";
  out << "Framework       " << report.platform.framework;
  if (app.native_aot) out << " " << kNativeCodeMarker;
  out << "\n";

  TextWriter text(out, colour);
  out << "\nRendering\n";
  text.Tool("rastrel", report.renderers.rastrel);
  text.Tool("rsvg-convert", report.renderers.rsvg_convert);
  text.Tool("ffmpeg", report.renderers.ffmpeg);
  out << "\nOptional features\n";
  text.Tool("git", report.optional_features.git);
  text.Tool("tmux", report.optional_features.tmux);
  out << "\nThemes\n";
  const StatusThemes& themes = report.themes;
  // On an error the counts have been reset to zero by GetThemeStatus and would mislead, so the
  // message takes their place.
  if (themes.error) {
    text.Line("themes", "unavailable", themes.error, false);
  } else {
    text.Line("themes", "available",
              std::to_string(themes.built_in) + " built-in, " + std::to_string(themes.installed) + " installed", true);
  }
  out << "\nTerminal\n";
  const StatusAvailability& colour_status = report.terminal.ansi_color;
  // The reason may be missing even when colour is unavailable, namely when the last rule of
  // GetAnsiColorStatus decided.
  text.Line("ANSI color", Word(colour_status.available), colour_status.reason, colour_status.available);
  out << "\nSupport output formats\n";
  for (const StatusOutputFormat& f : report.output_formats) text.Format(f);
}

// Each table row must stay on one line, so a new cell whose text could hold a bar or a line feed
// has to go through EscapeMarkdown.
void WriteStatusMarkdown(const StatusReport& report, std::ostream& out) {
  const StatusApplication& app = report.application;
  out << "## scrivette status\n\n";
  out << "### Application\n| Property | Value |\n| --- | --- |\n";
  out << "| Version | " << EscapeMarkdown(app.version) << " |\n";
  out << "| Commit at | " << FormatUtc(CommitTime()) << " UTC |\n";
  out << "| Executable | " << EscapeMarkdown(app.executable_path.value_or("(unknown)")) << " |\n";
  out << "| Channel | " << EscapeMarkdown(app.install_channel) << " |\n";
  out << "| Platform | " << EscapeMarkdown(report.platform.operating_system) << " / " << report.platform.architecture
      << " |\n";
  out << "| Framework | " << EscapeMarkdown(report.platform.framework) << " |\n";
  out << "\n### Rendering\n";
  WriteToolMarkdown(out, {{"rastrel", &report.renderers.rastrel},
                          {"rsvg-convert", &report.renderers.rsvg_convert},
                          {"ffmpeg", &report.renderers.ffmpeg}});
  out << "\n### Optional features\n";
  WriteToolMarkdown(out, {{"git", &report.optional_features.git}, {"tmux", &report.optional_features.tmux}});
  const StatusThemes& themes = report.themes;
  // The "---:" columns align the two counts to the right. Unlike the text table, this form prints
  // the counts next to an error, as zeros, and also names the theme directory.
  out << "\n### Themes\n| Status | Built-in | Installed | Directory | Error |\n| --- | ---: | ---: | --- | --- |\n";
  out << "| " << (themes.error ? "unavailable" : "available") << " | " << themes.built_in << " | " << themes.installed
      << " | " << EscapeMarkdown(themes.directory) << " | " << EscapeMarkdown(themes.error.value_or("")) << " |\n";
  const StatusAvailability& colour_status = report.terminal.ansi_color;
  out << "\n### Terminal\n| Feature | Status | Reason |\n| --- | --- | --- |\n";
  out << "| ANSI color | " << Word(colour_status.available) << " | "
      << EscapeMarkdown(colour_status.reason.value_or("")) << " |\n";
  out << "\n### Supported output formats\n";
  out << "| Format | Status | Extensions | Converter | Codec | Reason |\n";
  out << "| --- | --- | --- | --- | --- | --- |\n";
  // Converter and codec are printed even for an unavailable format: without ffmpeg the jpg row
  // still names "ffmpeg" and "mjpeg", next to the reason.
  for (const StatusOutputFormat& f : report.output_formats) {
    out << "| " << f.name << " | " << Word(f.available) << " | " << f.extensions << " | " << f.converter.value_or("")
        << " | " << f.codec.value_or("") << " | " << EscapeMarkdown(f.reason.value_or("")) << " |\n";
  }
}

int RunStatus(ReportFormat form, std::ostream& out, std::stop_token stop) {
  // The whole report is gathered before anything is printed, so a stop request, which arrives here
  // as OperationCanceled, leaves no partial report in `out`.
  StatusReport report = CreateStatusReport(form, stop);
  switch (form) {
    case ReportFormat::kJson:
      out << StatusReportJson(report) << "\n";
      break;
    case ReportFormat::kMarkdown:
      WriteStatusMarkdown(report, out);
      break;
    default:
      // Colour is decided without looking at `out`; a caller that passes another stream still gets
      // the answer for the process.
      WriteStatusReport(report, out, Program::SupportsAnsiColors());
      break;
  }
  out.flush();
  // Unavailable tools are findings of the report, not failures of the command, so they do not
  // change the exit code.
  return 0;
}

}  // namespace scrivette::admin
