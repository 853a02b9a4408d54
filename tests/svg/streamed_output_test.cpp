// A still is written to its file as it is produced: the bytes that reach
// the file through the program's own output path are the bytes of the
// in-memory document, for every recorded fixture, and a long history is
// handed to the stream in bounded blocks rather than as one whole string.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "platform/file_output.h"
#include "record/asciicast.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using svg_test::FakeScanner;
using svg_test::Options;
using svg_test::Recording;
using svg_test::ScopedScanner;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct NamedRecording {
  std::string name;
  std::unique_ptr<RecordingSession> recording;
};

// The recorded fixtures: the third-party casts this program reads, and the
// reference terminal outputs as one event each.
std::vector<NamedRecording> Fixtures() {
  std::vector<NamedRecording> out;
  const fs::path data(SCRIVETTE_TEST_DATA);
  for (const auto& entry : fs::directory_iterator(data / "asciinema-player")) {
    if (entry.path().extension() != ".cast") continue;
    try {
      out.push_back({entry.path().filename().string(),
                     record::AsciicastReader::ReadFromFile(entry.path().string())});
    } catch (const InvalidDataError&) {
      // Other format versions are refused by the reader; nothing to draw.
    }
  }
  for (const auto& entry : fs::directory_iterator(data / "alacritty-ref")) {
    if (!entry.is_directory()) continue;
    const nlohmann::json size = nlohmann::json::parse(ReadBytes(entry.path() / "size.json"));
    RecordingSession rec = Recording(size.at("columns").get<int>(), size.at("screen_lines").get<int>(),
                                     {{0, ReadBytes(entry.path() / "alacritty.recording")}});
    out.push_back({entry.path().filename().string(),
                   std::make_unique<RecordingSession>(std::move(rec))});
  }
  std::sort(out.begin(), out.end(),
            [](const NamedRecording& a, const NamedRecording& b) { return a.name < b.name; });
  return out;
}

struct OptionCase {
  const char* name;
  void (*configure)(SvgRenderOptions&);
};

const OptionCase kOptionCases[] = {
    {"plain", [](SvgRenderOptions&) {}},
    {"masks, header, crop, cursor",
     [](SvgRenderOptions& o) {
       o.mask_patterns = std::vector<std::string>{"e", "the"};
       o.command_header = "$ demo <&> 'x'";
       o.crop = CropOptions::Parse("1ch", "2px", "", "3px");
       o.render_cursor = true;
       o.padding = 6;
       o.opacity = 0.9;
     }},
};

TEST(StreamedStillTest, FileThroughTheOutputPathMatchesTheDocumentForEveryFixture) {
  const std::vector<NamedRecording> fixtures = Fixtures();
  ASSERT_GE(fixtures.size(), 40u);
  // Automatic masks take part: a word that occurs in several fixtures.
  FakeScanner scanner({"bin"});
  ScopedScanner installed(&scanner);
  const fs::path dir = fs::temp_directory_path() / ("scv-streamed-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const OptionCase& option_case : kOptionCases) {
    for (const NamedRecording& fixture : fixtures) {
      SCOPED_TRACE(std::string(option_case.name) + " / " + fixture.name);
      SvgRenderOptions o = Options();
      option_case.configure(o);
      const std::string whole = SvgRenderer::Render(*fixture.recording, o);
      const fs::path file = dir / "still.svg";
      {
        platform::AtomicFileStream out(file.string());
        SvgRenderer::Write(out, *fixture.recording, o);
        out.Commit();
      }
      const std::string written = ReadBytes(file);
      ASSERT_EQ(written.size(), whole.size());
      EXPECT_TRUE(written == whole);
    }
  }
  fs::remove_all(dir);
}

// Counts what the writer hands over and keeps the bytes.
class RecordingBuffer : public std::streambuf {
 public:
  std::string bytes;
  size_t writes = 0;
  size_t largest = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes.append(s, static_cast<size_t>(n));
    ++writes;
    largest = std::max(largest, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
};

TEST(StreamedStillTest, LongHistoryIsHandedOverInBoundedBlocks) {
  // Many thousands of scrolled rows with colours, a literal mask and a
  // secret the scanner finds on a row that scrolled out long ago.
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    text += "\x1b[3" + std::to_string(i % 7) + "mrow " + std::to_string(i) + "\x1b[0m y y\r\n";
    if (i == 123) text += "token=SECRETVALUE42 and hunter2\r\n";
  }
  RecordingSession rec = Recording(40, 10, {{0, "$ long\r\n"}, {0.5, text}, {1, "$ "}});
  SvgRenderOptions o = Options();
  o.mask_patterns = std::vector<std::string>{"hunter2"};
  FakeScanner scanner({"SECRETVALUE42"});
  ScopedScanner installed(&scanner);

  const std::string whole = SvgRenderer::Render(rec, o);
  RecordingBuffer buffer;
  std::ostream out(&buffer);
  SvgRenderer::Write(out, rec, o);

  ASSERT_GT(whole.size(), 2u << 20);
  EXPECT_TRUE(buffer.bytes == whole);
  EXPECT_EQ(whole.find("SECRETVALUE42"), std::string::npos);
  EXPECT_EQ(whole.find("hunter2"), std::string::npos);
  EXPECT_NE(whole.find("row 39999"), std::string::npos);
  // Written as produced: blocks of tens of kilobytes, never the document.
  EXPECT_GT(buffer.writes, whole.size() / (256u << 10));
  EXPECT_LE(buffer.largest, 256u << 10);
}

}  // namespace
}  // namespace scrivette
