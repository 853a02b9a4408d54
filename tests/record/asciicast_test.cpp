/*
 * Exercises the reader and writer of asciicast version 2 recordings: one JSON header line, then
 * one JSON array per event. Most tests run on in-memory text through three small helpers and
 * compare a parsed recording, exact bytes, or the type and wording of an error. Tests that write
 * and then read back tie the two sides together, since the writer's output has to stay inside the
 * reader's limits on screen size and line length. The tests that need real files use a temporary
 * directory named after the process, or the sample casts under SCRIVETTE_TEST_DATA.
 */
#include "record/asciicast.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/errors.h"

namespace scrivette::record {
namespace {

namespace fs = std::filesystem;

// The input stream dies when this returns, so the recording has to own all the text it keeps.
std::unique_ptr<RecordingSession> ReadText(const std::string& text) {
  std::istringstream in(text);
  return AsciicastReader::Read(in);
}

std::string WriteText(const RecordingSession& recording) {
  std::ostringstream out;
  AsciicastWriter::Write(out, recording);
  return out.str();
}

// Catches only E and types derived from it. Any other exception escapes and fails the calling
// test, so the template argument checks the kind of error while the returned text checks its
// wording. A read that succeeds gives "<no failure>", which matches no expected message.
template <typename E>
std::string FailureMessage(const std::string& text) {
  try {
    ReadText(text);
  } catch (const E& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(AsciicastReaderTest, HeaderDefaultsAndIgnoredKeys) {
  // A header without a version is read as version 2, and a missing timestamp becomes 0 instead of
  // an error.
  auto minimal = ReadText("{\"width\":80,\"height\":24}\n");
  EXPECT_EQ(minimal->header.version, 2);
  EXPECT_EQ(minimal->header.width, 80);
  EXPECT_EQ(minimal->header.height, 24);
  EXPECT_EQ(minimal->header.timestamp, 0);
  EXPECT_TRUE(minimal->events.empty());

  // Header keys are matched with their case: "Width": 5 comes last here and still must not replace
  // the 100 from "width". The replay file format, by contrast, ignores case in member names.
  auto extra = ReadText(
      "{\"version\": 2, \"width\": 100, \"height\": 30, \"timestamp\": 1700000000, "
      "\"env\": {\"TERM\": \"xterm\"}, \"title\": \"demo\", \"Width\": 5}\n");
  EXPECT_EQ(extra->header.version, 2);
  EXPECT_EQ(extra->header.width, 100);
  EXPECT_EQ(extra->header.height, 30);
  EXPECT_EQ(extra->header.timestamp, 1700000000);
  // Nothing in this input gives an exit code or a duration, so both must stay absent rather than
  // turn into zero.
  EXPECT_FALSE(extra->exit_code.has_value());
  EXPECT_FALSE(extra->duration_seconds.has_value());
}

TEST(AsciicastReaderTest, InvalidHeaders) {
  // The header has to be on the first line. A blank first line counts as a missing header even
  // when an event follows, so the reader does not search further down for one.
  EXPECT_EQ(FailureMessage<InvalidDataError>(""), "Invalid asciicast: missing header line.");
  EXPECT_EQ(FailureMessage<InvalidDataError>("   \n[0,\"o\",\"x\"]\n"),
            "Invalid asciicast: missing header line.");
  // The text null is valid JSON but holds no header, and it is reported as invalid data. Other
  // values that are not objects, such as [80,24] in the table below, are JSON errors instead.
  EXPECT_EQ(FailureMessage<InvalidDataError>("null\n"), "Invalid asciicast header JSON.");

  struct Case {
    const char* header;
    // True is for headers whose values convert but break a rule, such as a zero width or an
    // unsupported version. False is for broken syntax, a wrong JSON type or a number the field
    // cannot hold.
    bool invalid_data;  // else a JSON error
    // When left null, only the type of the error is checked, not its text.
    const char* message = nullptr;
  } cases[] = {
      {"{\"width\":0,\"height\":24}", true},
      {"{\"width\":-3,\"height\":24}", true},
      // One rule on the screen's cells, the command line's too.
      {"{\"width\":1001,\"height\":1000}", true,
       "Invalid asciicast header. Terminal size 1001x1000 is too large: a screen holds at most "
       "1000000 cells (width x height), with at most 65535 columns or rows."},
      {"{\"width\":65536,\"height\":1}", true},
      {"{\"width\":10000,\"height\":10000}", true},
      // Versions other than 2 are refused by name, whatever else they hold.
      {"{\"version\":3,\"term\":{\"cols\":80,\"rows\":24}}", true,
       "Unsupported asciicast version 3: only version 2 is supported."},
      {"{\"version\":1,\"width\":80,\"height\":24}", true,
       "Unsupported asciicast version 1: only version 2 is supported."},
      {"{\"width\":\"80\",\"height\":24}", false},
      {"{\"width\":80.5,\"height\":24}", false,
       "Invalid asciicast: line 1: \"width\" is not a whole number; "
       "expected the header, a JSON object such as {\"version\": 2, \"width\": 80, \"height\": 24}."},
      // Out of range values are refused before any conversion.
      {"{\"width\":1e300,\"height\":24}", false,
       "Invalid asciicast: line 1: \"width\" is out of range; "
       "expected the header, a JSON object such as {\"version\": 2, \"width\": 80, \"height\": 24}."},
      {"{\"width\":-1e300,\"height\":24}", false,
       "Invalid asciicast: line 1: \"width\" is out of range; "
       "expected the header, a JSON object such as {\"version\": 2, \"width\": 80, \"height\": 24}."},
      {"{\"width\":2147483648.0,\"height\":24}", false,
       "Invalid asciicast: line 1: \"width\" is out of range; "
       "expected the header, a JSON object such as {\"version\": 2, \"width\": 80, \"height\": 24}."},
      {"{\"width\":80,\"height\":24,\"timestamp\":9.3e18}", false,
       "Invalid asciicast: line 1: \"timestamp\" is out of range; "
       "expected the header, a JSON object such as {\"version\": 2, \"width\": 80, \"height\": 24}."},
      {"{\"width\":80,\"height\":24,\"timestamp\":18446744073709551615}", false},
      {"{\"width\":80,\"height\":24", false},
      {"[80,24]", false},
  };
  // The rows sit just past a limit where they can. 1001 x 1000 is 1,001,000 cells, over the
  // 1,000,000 allowed, while 65536 x 1 has few cells but one column too many. 2147483648.0 is one
  // more than a 32-bit int holds, and 9.3e18 is above the 64-bit maximum of about 9.22e18.
  for (const Case& c : cases) {
    std::string text = std::string(c.header) + "\n";
    std::string message;
    if (c.invalid_data) {
      message = FailureMessage<InvalidDataError>(text);
    } else {
      message = FailureMessage<JsonError>(text);
    }
    // For rows without a message this is the only check that the read failed at all.
    EXPECT_NE(message, "<no failure>") << c.header;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.header;
    }
  }
  // The limits themselves are fine, and so are wide or tall screens whose
  // cells fit (what the writer writes, the reader reads).
  for (const char* header : {"{\"width\":1000,\"height\":1000}", "{\"width\":20000,\"height\":3}",
                             "{\"width\":1,\"height\":65535}",
                             "{\"version\":2.0,\"width\":80.0,\"height\":24}"}) {
    // 1000 x 1000 is exactly 1,000,000 cells and 1 x 65535 is exactly at the side limit, so both
    // bounds are inclusive. 2.0 and 80.0 pass because their value is whole, unlike 80.5 in the
    // table above.
    EXPECT_NO_THROW(ReadText(std::string(header) + "\n")) << header;
  }
}

// An endless stream of one byte, like /dev/zero.
class EndlessBuffer : public std::streambuf {
 public:
  // The read area points into this object's own prefix_, so the buffer must stay where it was
  // built while a stream uses it. With an empty prefix the area starts out empty and the first
  // read goes straight to underflow.
  explicit EndlessBuffer(std::string prefix, char fill) : prefix_(std::move(prefix)), block_(1 << 16, fill) {
    setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
  }

 protected:
  // Runs whenever the read area is used up, first after the prefix and then after every 65536
  // bytes. It hands out the same block again and does not report end of file. The conversion by
  // to_int_type keeps a fill byte of 0xFF from looking like the end-of-file value.
  int_type underflow() override {
    setg(block_.data(), block_.data(), block_.data() + block_.size());
    return traits_type::to_int_type(block_[0]);
  }

 private:
  std::string prefix_;
  std::string block_;
};

TEST(AsciicastReaderTest, EndlessLinesFailWithTheirNumber) {
  for (const auto& [prefix, line] : std::vector<std::pair<std::string, int>>{
           {"", 1}, {"{\"width\":80,\"height\":24}\n\n", 3}}) {
    EndlessBuffer buffer(prefix, '\0');
    std::istream in(&buffer);
    try {
      // The stream yields neither a line end nor an end of file, so only the reader's own bound of
      // 67108864 bytes (64 MiB) can stop this call. Without it the line would grow until memory
      // ran out.
      AsciicastReader::Read(in);
      ADD_FAILURE() << "an endless line was read";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid asciicast: line " + std::to_string(line) +
                                           " is longer than 67108864 bytes.");
    }
  }
}

TEST(AsciicastReaderTest, LineTerminators) {
  const std::string header = "{\"width\":80,\"height\":24}";
  const std::string a = "[0.1,\"o\",\"a\"]";
  const std::string b = "[0.2,\"o\",\"b\"]";
  // Every mix of LF, CR LF and lone CR, with and without a last terminator,
  // gives the same two events; blank lines between them are skipped.
  const std::vector<std::string> texts = {
      header + "\n" + a + "\n" + b + "\n",
      header + "\r\n" + a + "\r\n" + b + "\r\n",
      header + "\r" + a + "\r" + b + "\r",
      header + "\r" + a + "\r\r\n" + b,
      header + "\n" + a + "\r\n\r" + b + "\r\n\n",
      header + "\r\n" + a + "\r" + b + "\r\n",
  };
  // The mixed texts check how neighbouring terminators pair up. In "\r\r\n" the first CR ends the
  // event and the CR LF after it is one blank line; in "\r\n\r" the pair ends the event and the
  // lone CR makes the blank line.
  for (const std::string& text : texts) {
    auto recording = ReadText(text);
    ASSERT_EQ(recording->events.size(), 2u) << text;
    EXPECT_EQ(recording->events[0], (AsciicastEvent{0.1, "o", "a"})) << text;
    EXPECT_EQ(recording->events[1], (AsciicastEvent{0.2, "o", "b"})) << text;
  }
  // A lone CR ends a line: what follows it is a line of its own.
  EXPECT_THROW(ReadText(header + "\n" + a + "\r{broken\n"), JsonError);
}

TEST(AsciicastReaderTest, EventLines) {
  // Ten lines follow the header and five become events. The blank line, the line of spaces, the
  // two-element array, the object and the number 42 are skipped without an error. The last line
  // has no terminator and is still read.
  auto recording = ReadText(
      "{\"version\":2,\"width\":80,\"height\":24}\r\n"
      "[0.5,\"o\",\"hello\"]\r\n"
      "\n"
      "   \n"
      "[0.75,\"m\",\"marker\"]\n"
      "[1.0,\"i\"]\n"
      "{\"not\":\"an event\"}\n"
      "42\n"
      "[2, null, null]\n"
      "[3,\"o\",\"\",\"extra\",4]\n"
      "[0.25,\"o\",\"earlier\"]");
  ASSERT_EQ(recording->events.size(), 5u);
  EXPECT_EQ(recording->events[0], (AsciicastEvent{0.5, "o", "hello"}));
  EXPECT_EQ(recording->events[1], (AsciicastEvent{0.75, "m", "marker"}));
  // A null type reads as "o" and null data as empty text. In the next event the elements after the
  // third are ignored.
  EXPECT_EQ(recording->events[2], (AsciicastEvent{2, "o", ""}));
  EXPECT_EQ(recording->events[3], (AsciicastEvent{3, "o", ""}));
  // Times are kept as they are, unsorted.
  EXPECT_EQ(recording->events[4], (AsciicastEvent{0.25, "o", "earlier"}));
}

// Every event goes to the sink as it is read, the header before them; the
// recording keeps the header and the count.
TEST(AsciicastReaderTest, EventsGoToASinkInsteadOfTheList) {
  // The views own nothing, so the sink copies them into strings to keep them after the call.
  struct Sink : RecordingEventSink {
    void Begin(const AsciicastHeader& header) override { headers.push_back(header.width); }
    void Add(double time, std::string_view type, std::string_view data) override {
      events.push_back({time, std::string(type), std::string(data)});
    }
    std::vector<int> headers;
    std::vector<AsciicastEvent> events;
  } sink;
  std::istringstream in(
      "{\"version\":2,\"width\":81,\"height\":24}\n"
      "[0.5,\"o\",\"hello\"]\n"
      "[0.75,\"m\",\"marker\"]\n"
      "[2, null, null]\n"
      "[0.25,\"o\",\"earlier\"]");
  // The event list stays empty while the count still reaches 4, so GetEventCount cannot rely on
  // the size of the list when a sink is used. The line with nulls reaches the sink with its
  // defaults filled in.
  auto recording = AsciicastReader::Read(in, {}, &sink);
  // Comparing with a list of one element also shows that Begin ran exactly once.
  EXPECT_EQ(sink.headers, std::vector<int>{81});
  EXPECT_EQ(sink.events, (std::vector<AsciicastEvent>{
                             {0.5, "o", "hello"}, {0.75, "m", "marker"}, {2, "o", ""}, {0.25, "o", "earlier"}}));
  EXPECT_TRUE(recording->events.empty());
  EXPECT_EQ(recording->GetEventCount(), 4u);
  EXPECT_EQ(recording->header.width, 81);
}

TEST(AsciicastReaderTest, MalformedEventsFailTheRead) {
  const std::string header = "{\"width\":80,\"height\":24}\n";
  // Lines that are not arrays, or are too short, are skipped, but an array with all three elements
  // must have a number, a text and a text. The first line here is cut off JSON; the others have a
  // wrong type in the time, the type and the data in turn.
  for (const char* line : {"[0.5,\"o\",\"x\"", "[\"soon\",\"o\",\"x\"]", "[1,2,\"x\"]",
                           "[1,\"o\",{\"a\":1}]"}) {
    EXPECT_THROW(ReadText(header + line + "\n"), JsonError) << line;
  }
}

TEST(AsciicastReaderTest, ByteOrderMarkAndInvalidUtf8) {
  // The three bytes EF BB BF at the start are a UTF-8 byte order mark and must not reach the JSON
  // parser. The byte FF cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD, instead
  // of failing the read.
  auto recording = ReadText("\xEF\xBB\xBF{\"width\":10,\"height\":5}\n[1,\"o\",\"a\xFF\"]\n");
  EXPECT_EQ(recording->header.width, 10);
  ASSERT_EQ(recording->events.size(), 1u);
  EXPECT_EQ(recording->events[0].data, "a\xEF\xBF\xBD");
}

TEST(AsciicastReaderTest, CancellationStopsReading) {
  std::stop_source source;
  // The stop is requested before the read begins, so the outcome does not depend on timing. A
  // cancelled read throws and returns no partial recording.
  source.request_stop();
  std::istringstream in("{\"width\":80,\"height\":24}\n[1,\"o\",\"x\"]\n");
  EXPECT_THROW(AsciicastReader::Read(in, source.get_token()), OperationCanceled);
}

TEST(AsciicastWriterTest, ExactBytesAndAsciiEscapes) {
  AsciicastHeader header;
  header.width = 80;
  header.height = 24;
  header.timestamp = 1700000000;
  RecordingSession recording(header);
  recording.events.push_back({0.1, "o", "\x1b[31m\xC3\xA9"});
  recording.events.push_back({1, "o", "a&b<c>'d'+\"e\"`\\\r\n"});
  recording.events.push_back({2.5e-6, "m", "\xF0\x9F\x98\x80"});
  EXPECT_EQ(WriteText(recording),
            "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1700000000}\n"
            "[0.1,\"o\",\"\\u001B[31m\\u00E9\"]\n"
            "[1,\"o\",\"a\\u0026b\\u003Cc\\u003E\\u0027d\\u0027\\u002B\\u0022e\\u0022\\u0060\\\\\\r\\n\"]\n"
            "[2.5E-06,\"m\",\"\\uD83D\\uDE00\"]\n");
}

TEST(AsciicastWriterTest, RoundTripKeepsHeaderAndEvents) {
  RecordingSession recording(132, 43);
  recording.header.version = 2;
  recording.events.push_back({0, "o", ""});
  recording.events.push_back({0.123456789012345, "o", "\x1b[1;32mok\x1b[0m\r\n\xE2\x94\x80"});
  recording.events.push_back({7.5, "i", "\t"});
  recording.events.push_back({1e-7, "r", "100x30"});
  auto back = ReadText(WriteText(recording));
  EXPECT_EQ(back->header.version, recording.header.version);
  EXPECT_EQ(back->header.width, 132);
  EXPECT_EQ(back->header.height, 43);
  EXPECT_EQ(back->header.timestamp, recording.header.timestamp);
  // Times are compared as exact doubles, so the writer has to print enough digits to restore
  // 0.123456789012345 and 1e-7 without loss.
  EXPECT_EQ(back->events, recording.events);
}

TEST(AsciicastWriterTest, FileAndBase64AreTheSameBytes) {
  RecordingSession recording(20, 5);
  recording.AddEvent(0.5, "line\r\n");
  // The process id keeps test runs at the same time apart, and remove_all clears what an earlier
  // run with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("scrivette-cast-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::path file = dir / "nested" / "out.cast";
  // An existing longer file is replaced, not overwritten in place.
  fs::create_directories(file.parent_path());
  // The unnamed stream is destroyed at the end of this statement, so all 10000 bytes are in the
  // file before the writer opens it. Any of them left behind would break the byte comparison
  // below.
  std::ofstream(file) << std::string(10000, 'x');
  AsciicastWriter::WriteToFile(file.string(), recording);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, WriteText(recording));
  EXPECT_EQ(AsciicastWriter::WriteBase64(recording), base64::Encode(bytes));
  auto back = AsciicastReader::ReadFromFile(file.string());
  EXPECT_EQ(back->events, recording.events);
  fs::remove_all(dir);
  EXPECT_THROW(AsciicastReader::ReadFromFile((dir / "missing.cast").string()), IoError);
}

// Cast files from an independent player's test assets: the v2 files read,
// the v3 files (no width and height in the header) are rejected.
TEST(AsciicastWriterTest, LongEventsAreSplitIntoLinesTheReaderAccepts) {
  RecordingSession recording(AsciicastHeader{2, 80, 24, 0});
  // Every byte of ESC escapes to six, and a character above the BMP to a
  // surrogate pair, so this one event would be a line of about 135 MB.
  std::string data;
  // Each round adds 8 bytes (ESC, two letters, a four-byte character and '!'), 12,000,000 in all,
  // so a split by plain byte count could fall inside a character.
  for (int i = 0; i < 1'500'000; ++i) data += "\x1b[m\xF0\x9F\x98\x80!";
  recording.events.push_back({1.5, "o", data});
  recording.events.push_back({2.0, "o", "after"});
  const std::string written = WriteText(recording);
  std::istringstream lines(written);
  size_t count = 0;
  // Splitting at LF gives whole cast lines, because a line feed inside event data is written as an
  // escape.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), kMaxCastLineBytes);
    ++count;
  }
  // Unsplit, the file would have three lines: the header, the long event and "after". More than
  // three shows that the event was divided.
  EXPECT_GT(count, 3u);
  auto read = ReadText(written);
  std::string joined;
  // All events but the last are pieces of the long one, and each must repeat its time and type.
  // Writing the bound as i + 1 < size avoids wrapping around below zero if the list is empty.
  for (size_t i = 0; i + 1 < read->events.size(); ++i) {
    EXPECT_EQ(read->events[i].time, 1.5);
    EXPECT_EQ(read->events[i].type, "o");
    joined += read->events[i].data;
  }
  EXPECT_EQ(joined, data) << "pieces must not cut a character";
  EXPECT_EQ(read->events.back().data, "after");
}

TEST(AsciicastWriterTest, RefusesSizesTheReaderRefuses) {
  // Each size breaks another rule: a zero side, 1,001,000 cells, and 70000 columns. The writer
  // throws the same error type as the reader, so no file is produced that could not be read back.
  for (auto [width, height] : std::vector<std::pair<int, int>>{{0, 5}, {1001, 1000}, {70000, 1}}) {
    RecordingSession recording(AsciicastHeader{2, width, height, 0});
    EXPECT_THROW(WriteText(recording), InvalidDataError) << width << "x" << height;
  }
  RecordingSession wide(AsciicastHeader{2, 20000, 3, 0});
  EXPECT_EQ(ReadText(WriteText(wide))->header.width, 20000);
}

TEST(AsciicastReaderTest, ThirdPartyCasts) {
  fs::path dir = fs::path(SCRIVETTE_TEST_DATA) / "asciinema-player";
  int v2 = 0, v3 = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".cast") continue;
    std::ifstream in(entry.path());
    std::string first;
    std::getline(in, first);
    // The version is looked up directly because the reader refuses version 3 files. A header
    // without the key gives 0 and is treated as readable.
    if (nlohmann::json::parse(first).value("version", 0) == 3) {
      ++v3;
      EXPECT_THROW(AsciicastReader::ReadFromFile(entry.path().string()), InvalidDataError)
          << entry.path();
    } else {
      ++v2;
      auto recording = AsciicastReader::ReadFromFile(entry.path().string());
      EXPECT_EQ(recording->header.width, 80) << entry.path();
      EXPECT_EQ(recording->header.height, 24) << entry.path();
      EXPECT_FALSE(recording->events.empty()) << entry.path();
    }
  }
  // Exact counts keep the loop from passing on an empty or incomplete data directory, where it
  // would check little or nothing.
  EXPECT_EQ(v2, 10);
  EXPECT_EQ(v3, 11);
  auto markers = AsciicastReader::ReadFromFile((dir / "markers-input.cast").string());
  ASSERT_EQ(markers->events.size(), 9u);
  EXPECT_EQ(markers->events[1], (AsciicastEvent{0.3, "i", "a"}));
  EXPECT_EQ(markers->events[2], (AsciicastEvent{0.5, "m", "first"}));
  auto simple = AsciicastReader::ReadFromFile((dir / "simple.cast").string());
  ASSERT_EQ(simple->events.size(), 11u);
  EXPECT_EQ(simple->events[2].time, 3.000001);
}

}  // namespace
}  // namespace scrivette::record
