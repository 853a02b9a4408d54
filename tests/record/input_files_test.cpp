// The files a recording reads, as a person gets them wrong: a directory, a
// missing file, JSON broken or of the wrong shape at some line, a file saved
// as UTF-16. Every failure names the file, the line and what was expected,
// in words of its own (never the JSON library's).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "record/asciicast.h"
#include "record/input_replay_file.h"
#include "support/temp_dir.h"

namespace scrivette::record {
namespace {

namespace fs = std::filesystem;

// Starts with FF FE, the little-endian byte order mark, then writes each character as itself and a
// zero byte, so 'a' becomes 61 00. This is right only for ASCII input.
std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The failure's message, or "<read>" when reading succeeded.
template <typename Read>
std::string Failure(Read read) {
  try {
    read();
  } catch (const std::exception& e) {
    std::string message = e.what();
    // Checked here so that every failure passing through this helper is covered, whichever test
    // calls it. The helper accepts any standard exception, so the type has to be checked
    // separately where it matters.
    EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    EXPECT_EQ(message.find("parse_error"), std::string::npos) << message;
    return message;
  }
  return "<read>";
}

TEST(InputFilesTest, AsciicastProblemsNameTheFileTheLineAndWhatWasExpected) {
  test::TempDir dir;
  const std::string header = R"({"version": 2, "width": 20, "height": 3})";
  const std::string event_expected = R"(; expected an event, a JSON array such as [0.5, "o", "text"].)";
  const std::string header_expected =
      R"(; expected the header, a JSON object such as {"version": 2, "width": 80, "height": 24}.)";
  struct Case {
    std::string content;
    std::string message;  // after "<path>: "
  };
  // Lines and columns count from 1, and blank lines count too. In [0.2, "o", "b"} the brace is the
  // 15th character, hence column 15. For text that ends early the column is one past the last
  // character: the cut line [0.2, "o", "b has 13, so column 14 is reported.
  const Case cases[] = {
      {header + "\n[0.1, \"o\", \"a\"]\n[0.2, \"o\", \"b\"}\n",
       "Invalid asciicast: line 3, column 15 is not valid JSON (unexpected '}')" + event_expected},
      {header + "\n\n[0.1, \"o\", \"a\"]\n[0.2, \"o\", \"b\n",
       "Invalid asciicast: line 4, column 14 is not valid JSON (the text ends early)" + event_expected},
      {header + "\n[0.1, \"o\", \"a\tb\"]\n",
       "Invalid asciicast: line 2, column 14 is not valid JSON (unexpected control character U+0009)" +
           event_expected},
      {header + "\r\n[\"soon\", \"o\", \"a\"]\r\n", "Invalid asciicast: line 2: the event's time is not a number" + event_expected},
      {header + "\n[1, \"o\", 5]\n", "Invalid asciicast: line 2: the event's data is not a text" + event_expected},
      {"{\"version\": 2, \"width\": \"wide\", \"height\": 3}\n",
       "Invalid asciicast: line 1: \"width\" is not a number" + header_expected},
      {"[2, 20, 3]\n", "Invalid asciicast: line 1 is not a JSON object" + header_expected},
      {"{\"version\": 2,\n", "Invalid asciicast: line 1, column 15 is not valid JSON (the text ends early)" +
                                 header_expected},
      {"\n", "Invalid asciicast: missing header line."},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path path = dir.path() / ("bad" + std::to_string(n++) + ".cast");
    std::ofstream(path, std::ios::binary) << c.content;
    // Reading by path puts the path in front of the message; the in-memory reads of the same
    // format have no such prefix.
    EXPECT_EQ(Failure([&] { AsciicastReader::ReadFromFile(path.string()); }),
              path.string() + ": " + c.message);
  }
}

TEST(InputFilesTest, ReplayFileProblemsNameTheFileTheLineAndWhatWasExpected) {
  test::TempDir dir;
  struct Case {
    std::string content;
    std::string message;  // after "<path>: "
  };
  const Case cases[] = {
      {"{\n  \"replay\": [\n    {\"time\": 0.5, \"key\": \"a\"},\n    {\"time\": 1, \"key\": \"b\",}\n  ]\n}\n",
       "Invalid replay file: line 4, column 28 is not valid JSON (unexpected '}'); expected a JSON "
       "object with a \"replay\" list of key events."},
      {"{\n  \"replay\": [\n    {\"time\": 0.5, \"key\": \"a\"},\n    {\"key\": \"b\",\n     \"tick\": true}\n  ]\n}\n",
       "Invalid replay file: line 5: \"tick\" of event 2 is not a number; expected seconds as a number."},
      {"{\"replay\": [\n  {\"key\": \"a\"},\n  {\"Key\": [\"b\"]}\n]}",
       "Invalid replay file: line 3: \"key\" of event 2 is not a text; expected a text in quotes."},
      {"{\"replay\": [\n  {\"key\": \"a\", \"modifiers\": [\"ctrl\",\n 3]}\n]}",
       "Invalid replay file: line 2: \"modifiers\" of event 1 is not a list of texts; expected a list "
       "such as [\"ctrl\", \"shift\"]."},
      {"{\"replay\": [\n  {\"key\": \"a\"},\n  \"b\"\n]}",
       "Invalid replay file: line 3: event 2 is not a JSON object; expected a key event such as "
       "{\"time\": 0.5, \"key\": \"Enter\"}."},
      {"{\n\"version\": \"1\",\n\"totalDuration\": \"long\"}",
       "Invalid replay file: line 3: \"totalDuration\" is not a number; expected seconds as a number."},
      {"[1, 2]", "Invalid replay file: line 1: the file is not a JSON object; expected a JSON object "
                 "with a \"replay\" list of key events."},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path path = dir.path() / ("bad" + std::to_string(n++) + ".json");
    std::ofstream(path, std::ios::binary) << c.content;
    EXPECT_EQ(Failure([&] { InputReplayFile::ReadData(path.string()); }), path.string() + ": " + c.message);
  }
}

TEST(InputFilesTest, DirectoriesAndMissingFilesAreNotReadAsEmptyFiles) {
  test::TempDir dir;
  std::string folder = dir.path().string();
  std::string missing = (dir.path() / "missing").string();
  // On Linux a directory can be opened for reading and fail only when read, which would look like
  // an empty file. An empty replay file is valid and has no events, so without a check of its own
  // this mistake would go unnoticed.
  EXPECT_EQ(Failure([&] { InputReplayFile::ReadData(folder); }),
            "Could not read the replay file '" + folder + "': it is a directory, not a file.");
  EXPECT_EQ(Failure([&] { AsciicastReader::ReadFromFile(folder); }),
            "Could not read the asciicast file '" + folder + "': it is a directory, not a file.");
  EXPECT_EQ(Failure([&] { AsciicastReader::ReadFromFile(missing); }),
            "Could not read the asciicast file '" + missing + "': No such file or directory.");
  // The comparisons above see only the text; this one fixes the type as well.
  EXPECT_THROW(InputReplayFile::ReadData(folder), IoError);
  // Root is not bound by permission bits and could read the file anyway, so the check runs only
  // for other users.
  if (geteuid() != 0) {
    fs::path locked = dir.path() / "locked.json";
    std::ofstream(locked) << "{}";
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(Failure([&] { InputReplayFile::ReadData(locked.string()); }),
              "Could not read the replay file '" + locked.string() + "': Permission denied.");
  }
}

TEST(InputFilesTest, Utf16FilesWithAMarkReadLikeUtf8Ones) {
  test::TempDir dir;
  fs::path cast = dir.path() / "u16.cast";
  // The doubled backslash leaves a JSON escape of six ASCII characters in the file, so Utf16Le can
  // encode it and the é appears only when the JSON is parsed. CR and LF take two bytes each here,
  // so the text has to be decoded before it is split into lines.
  std::ofstream(cast, std::ios::binary)
      << Utf16Le("{\"version\": 2, \"width\": 20, \"height\": 3}\r\n[0.5, \"o\", \"caf\\u00e9\"]\r\n");
  auto recording = AsciicastReader::ReadFromFile(cast.string());
  ASSERT_EQ(recording->events.size(), 1u);
  EXPECT_EQ(recording->events[0].data, "caf\xC3\xA9");
  EXPECT_EQ(recording->header.width, 20);

  fs::path replay = dir.path() / "u16.json";
  std::ofstream(replay, std::ios::binary)
      << Utf16Le("{\"replay\": [{\"time\": 0.5, \"key\": \"a\"}, {\"tick\": 0.25, \"key\": \"Enter\"}]}");
  InputReplayData data = InputReplayFile::ReadData(replay.string());
  ASSERT_EQ(data.replay.size(), 2u);
  EXPECT_EQ(data.replay[1].key, "Enter");
  // The second event has only a tick, so its time is 0.5 + 0.25.
  EXPECT_EQ(data.replay[1].time, 0.75);
}

}  // namespace
}  // namespace scrivette::record
