// vtdump --cols W --rows H [--chunk N] [--format text|snapshot|screen] [FILE]
// vtdump --cast FILE.cast [--frames FPS] [--format ...]
//
// Feeds FILE (or stdin) as terminal output into a TerminalEmulator, N bytes
// per Process call (default: all at once), and prints the final visible
// screen: as text (one line per row, trailing blanks removed), as the
// ScreenBufferSnapshot JSON, or as "lab-screen/1" JSON (colours "d",
// "p0".."p15" for the theme's own colours, "#RRGGBB" otherwise). With --cast
// an asciicast is replayed instead; --frames prints the frames that
// ReplayFrames makes at that rate, one "time lastEventIndex" line each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/numbers.h"
#include "record/asciicast.h"
#include "terminal/screen_snapshot.h"
#include "terminal/terminal_emulator.h"

namespace {

using scrivette::JsonWriter;
using scrivette::ScreenBuffer;
using scrivette::ScreenCell;
using scrivette::TextStyleAttributes;

int Usage() {
  std::fprintf(stderr,
               "usage: vtdump --cols W --rows H [--chunk N] "
               "[--format text|snapshot|screen] [FILE]\n"
               "       vtdump --cast FILE.cast [--frames FPS] [--format ...]\n");
  return 2;
}

// A theme whose colours name themselves, so that the screen JSON can say
// which palette entry or default a cell uses.
scrivette::Theme LabelTheme() {
  std::vector<std::string> palette;
  for (int i = 0; i < 16; ++i) palette.push_back("p" + std::to_string(i));
  return scrivette::Theme("lab", "d", "d", std::move(palette));
}

std::string Label(const scrivette::ColorString& c) {
  return c ? *c : "d";
}

std::string Attrs(const ScreenCell& cell) {
  const scrivette::CellStyle* s = cell.Style();
  if (s == nullptr) return {};
  std::string out;
  const std::pair<char, TextStyleAttributes> order[] = {
      {'b', TextStyleAttributes::kBold},   {'f', TextStyleAttributes::kFaint},
      {'i', TextStyleAttributes::kItalic}, {'u', TextStyleAttributes::kUnderline},
      {'k', TextStyleAttributes::kBlink},  {'r', TextStyleAttributes::kReversed},
      {'h', TextStyleAttributes::kHidden}, {'s', TextStyleAttributes::kStrikethrough},
      {'o', TextStyleAttributes::kOverline}};
  for (const auto& [letter, flag] : order) {
    if (s->Has(flag)) out.push_back(letter);
  }
  return out;
}

std::string RowText(const ScreenBuffer& b, int r) {
  std::string line;
  for (int c = 0; c < b.Width(); ++c) {
    const ScreenCell& cell = b.GetCell(r, c);
    if (cell.IsWideContinuation()) continue;
    line += cell.Text();
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void PrintText(const ScreenBuffer& b) {
  for (int r = 0; r < b.Height(); ++r) std::cout << RowText(b, r) << '\n';
}

void PrintScreen(const ScreenBuffer& b) {
  std::string out;
  JsonWriter w(out, JsonWriter::Escaping::kRelaxed);
  w.BeginObject();
  w.Member("schema", "lab-screen/1");
  w.Member("tool", "vtdump");
  w.Member("width", b.Width());
  w.Member("height", b.Height());
  w.Key("cursor").BeginObject();
  w.Member("x", b.CursorColumn());
  w.Member("y", b.CursorRow());
  w.Member("visible", b.CursorVisible());
  w.EndObject();
  w.Member("alternate", b.IsAlternateScreen());
  w.Member("scrollback", b.ScrollbackCount());
  w.Key("lines").BeginArray();
  for (int r = 0; r < b.Height(); ++r) w.String(RowText(b, r));
  w.EndArray();
  w.Key("cells").BeginArray();
  for (int r = 0; r < b.Height(); ++r) {
    w.BeginArray();
    for (int c = 0; c < b.Width(); ++c) {
      const ScreenCell& cell = b.GetCell(r, c);
      const scrivette::CellStyle* s = cell.Style();
      w.BeginArray();
      w.String(cell.IsWideContinuation() ? "" : cell.Text());
      w.Int(cell.IsWideContinuation() ? 0 : (cell.IsWide() ? 2 : 1));
      w.String(s != nullptr ? Label(s->Foreground()) : "d");
      w.String(s != nullptr ? Label(s->Background()) : "d");
      w.String(Attrs(cell));
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  std::cout << out << '\n';
}

void Print(const ScreenBuffer& b, const std::string& format) {
  if (format == "screen") {
    PrintScreen(b);
  } else if (format == "snapshot") {
    std::cout << scrivette::SnapshotToJson(b.CreateSnapshot(),
                                           JsonWriter::Escaping::kRelaxed)
              << '\n';
  } else {
    PrintText(b);
  }
}

// The whole input: a regular file in one read of its size, anything else
// (standard input, a pipe) in large reads until its end.
bool ReadInput(const std::string& file, std::string& out) {
  const bool stdin_input = file.empty() || file == "-";
  const int fd = stdin_input ? 0 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  size_t want = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  out.resize(std::max<size_t>(want, 1 << 16));
  size_t have = 0;
  while (true) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.resize(have);
      if (!stdin_input) close(fd);
      return n == 0;
    }
    have += static_cast<size_t>(n);
    // A regular file read to its size: the next read would only say so.
    if (want != 0 && have == want) {
      out.resize(have);
      if (!stdin_input) close(fd);
      return true;
    }
  }
}

bool ParseInt(const char* s, int& out) {
  return scrivette::numbers::TryParseInt(s, out);
}

}  // namespace

int main(int argc, char** argv) {
  int cols = 0, rows = 0, chunk = 0;
  std::string format = "text";
  std::string file, cast;
  std::optional<double> fps;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--cols") {
      if (!(v = value()) || !ParseInt(v, cols)) return Usage();
    } else if (a == "--rows") {
      if (!(v = value()) || !ParseInt(v, rows)) return Usage();
    } else if (a == "--chunk") {
      if (!(v = value()) || !ParseInt(v, chunk) || chunk < 0) return Usage();
    } else if (a == "--format") {
      if (!(v = value())) return Usage();
      format = v;
      if (format != "text" && format != "snapshot" && format != "screen") return Usage();
    } else if (a == "--cast") {
      if (!(v = value())) return Usage();
      cast = v;
    } else if (a == "--frames") {
      double d = 0;
      if (!(v = value()) || !scrivette::numbers::TryParseDouble(v, d) || d < 0) return Usage();
      fps = d;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Usage();
    } else {
      file = a;
    }
  }
  const scrivette::Theme theme =
      format == "screen" ? LabelTheme() : scrivette::Theme::Dark();
  try {
    if (!cast.empty()) {
      auto recording = scrivette::record::AsciicastReader::ReadFromFile(cast);
      if (cols <= 0) cols = recording->header.width;
      if (rows <= 0) rows = recording->header.height;
      scrivette::TerminalEmulator emulator(cols, rows, theme);
      if (fps) {
        for (const auto& f : emulator.ReplayFrames(*recording, *fps)) {
          std::cout << scrivette::numbers::FormatRoundTrip(f.time) << ' '
                    << f.last_event_index << '\n';
        }
        return 0;
      }
      Print(emulator.Replay(*recording, static_cast<int>(recording->events.size())),
            format);
      return 0;
    }
    if (cols <= 0 || rows <= 0) return Usage();
    std::string input;
    if (!ReadInput(file, input)) {
      std::fprintf(stderr, "vtdump: cannot read %s\n", file.empty() ? "standard input" : file.c_str());
      return 1;
    }
    scrivette::TerminalEmulator emulator(cols, rows, theme);
    const size_t step = chunk > 0 ? static_cast<size_t>(chunk) : input.size();
    for (size_t i = 0; i < input.size(); i += step) {
      emulator.Parser().Process(std::string_view(input).substr(i, step));
    }
    Print(emulator.Buffer(), format);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vtdump: %s\n", e.what());
    return 1;
  }
  return 0;
}
