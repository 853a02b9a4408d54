/*
 * Follows replay files of key events through three stages: parsing JSON into events, writing
 * recorded events as JSON, and releasing them as terminal bytes when they are due. Parsing turns
 * ticks, the delays since the previous event, into absolute times, and writing turns absolute
 * times back into rounded ticks for the events after the first. The stream tests run on the real
 * clock, so they check that nothing comes early and leave wide room for being late.
 */
#include "record/input_replay_file.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/errors.h"

namespace scrivette::record {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Also checks that parsing left no tick behind. A missing time becomes -1, which no test expects,
// so it shows up in the comparison.
std::vector<double> Times(const InputReplayData& data) {
  std::vector<double> times;
  for (const InputEvent& e : data.replay) {
    EXPECT_FALSE(e.tick.has_value());
    times.push_back(e.time.value_or(-1));
  }
  return times;
}

TEST(InputReplayFileTest, EmptyAndNullFilesHaveNoEvents) {
  // Empty or blank text is not valid JSON, yet it counts as a replay without events, just like
  // null.
  for (const char* text : {"", "  \n\t ", "null"}) {
    InputReplayData data = InputReplayFile::ParseData(text);
    EXPECT_TRUE(data.replay.empty()) << text;
    EXPECT_FALSE(data.version.has_value()) << text;
  }
  EXPECT_THROW(InputReplayFile::ParseData("{\"replay\": [}"), JsonError);
  EXPECT_THROW(InputReplayFile::ParseData("{\"replay\": [{\"time\": true}]}"), JsonError);
  // A number may be given as text, as a later test shows, but the text has to hold a number.
  EXPECT_THROW(InputReplayFile::ParseData("{\"replay\": [{\"time\": \"soon\"}]}"), JsonError);
}

TEST(InputReplayFileTest, TicksResolveToAbsoluteTimes) {
  InputReplayData data = InputReplayFile::ParseData(R"({"replay": [
      {"time": 1.0, "key": "a"}, {"tick": 0.5, "key": "b"}, {"key": "c"},
      {"tick": 0.25, "key": "d"}, {"time": 10, "key": "e"}, {"tick": 1, "key": "f"}]})");
  // Traced: 1.0 is given, 1.0 + 0.5 = 1.5, an event with neither member keeps 1.5, and 1.5 + 0.25
  // = 1.75. The given time 10 then starts afresh, and the last tick gives 11.
  EXPECT_EQ(Times(data), (std::vector<double>{1.0, 1.5, 1.5, 1.75, 10, 11}));
  InputReplayData first_without = InputReplayFile::ParseData(R"({"replay": [{"key": "a"}]})");
  EXPECT_EQ(Times(first_without), (std::vector<double>{0}));
}

TEST(InputReplayFileTest, MemberNamesIgnoreCaseAndNumbersMayBeStrings) {
  const char* camel = R"({"version":"1","totalDuration":2.5,"replay":[
      {"time":0.5,"key":"ArrowUp","modifiers":["ctrl"],"type":"keydown"},
      {"tick":0.25,"key":"x","modifiers":null,"type":"raw"}]})";
  const char* pascal = R"({"Version":"1","TotalDuration":"2.5","Replay":[
      {"Time":"0.5","Key":"ArrowUp","Modifiers":["ctrl"],"Type":"keydown","Extra":1},
      {"TICK":"0.25","KEY":"x","TYPE":"raw"}], "unknown": {"a": [1]}})";
  // Both spellings must give the same data. Modifiers that are null in one text and left out in
  // the other both become an empty list.
  for (const char* text : {camel, pascal}) {
    InputReplayData data = InputReplayFile::ParseData(text);
    EXPECT_EQ(data.version, "1");
    EXPECT_EQ(data.total_duration, 2.5);
    ASSERT_EQ(data.replay.size(), 2u);
    EXPECT_EQ(data.replay[0].key, "ArrowUp");
    EXPECT_EQ(data.replay[0].modifiers, std::vector<std::string>{"ctrl"});
    EXPECT_EQ(data.replay[1].type, "raw");
    EXPECT_TRUE(data.replay[1].modifiers.empty());
    EXPECT_EQ(Times(data), (std::vector<double>{0.5, 0.75}));
  }
}

InputEvent At(double time, std::string key) {
  InputEvent e;
  e.time = time;
  e.key = std::move(key);
  return e;
}

TEST(InputReplayWriterTest, FirstEventHasTimeLaterOnesRoundedTicks) {
  // The writer takes ownership of its stream. This test looks only at the data to be written and
  // leaves the stream's text alone.
  InputReplayFile::InputReplayWriter writer(std::make_unique<std::ostringstream>());
  writer.Events().push_back(At(0.5, "a"));
  writer.Events().push_back(At(0.6, "\xC3\xA9"));
  writer.Events().push_back(At(1.05, "Enter"));
  writer.Events().back().modifiers = {"alt"};
  writer.total_duration = 3.25;
  InputReplayData data = writer.BuildSerializableData();
  ASSERT_EQ(data.replay.size(), 3u);
  EXPECT_EQ(data.replay[0].time, 0.5);
  EXPECT_FALSE(data.replay[0].tick.has_value());
  // As doubles, 0.6 - 0.5 is slightly less than 0.1, so this exact comparison holds only because
  // ticks are rounded.
  EXPECT_EQ(data.replay[1].tick, 0.1);
  EXPECT_FALSE(data.replay[1].time.has_value());
  EXPECT_EQ(data.replay[2].tick, 0.45);
  // The recorded events keep their absolute times.
  EXPECT_EQ(writer.Events()[1].time, 0.6);
}

TEST(InputReplayWriterTest, FileTextShapeAndRoundTrip) {
  namespace fs = std::filesystem;
  fs::path path = fs::temp_directory_path() / ("scrivette-replay-" + std::to_string(getpid()) + ".json");
  {
    // The enclosing block destroys the writer, and with it the file stream it owns, so everything
    // is on disk before the file is read below.
    InputReplayFile::InputReplayWriter writer(std::make_unique<std::ofstream>(path));
    writer.Events().push_back(At(0.5, "a"));
    writer.Events().push_back(At(0.6, "\xC3\xA9"));
    writer.Events().push_back(At(1.05, "ArrowUp"));
    writer.Events().back().modifiers = {"ctrl", "shift"};
    writer.total_duration = 3.25;
    writer.Complete();
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two-space indentation, camelCase members in order, non-ASCII as is,
  // absent times and ticks left out.
  EXPECT_NE(text.find("{\n  \"version\": \"1\",\n  \"appVersion\": \""), std::string::npos) << text;
  EXPECT_NE(text.find("\"createdAt\": \""), std::string::npos);
  EXPECT_NE(text.find("+00:00\",\n  \"totalDuration\": 3.25,\n  \"replay\": ["), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"tick\": 0.1,\n      \"key\": \"\xC3\xA9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"tick\": 0.45"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"time\": null"), std::string::npos);
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["replay"][0].size(), 4u);  // time, key, modifiers, type

  InputReplayData back = InputReplayFile::ReadData(path.string());
  // The ticks add up again on reading: 0.5, 0.5 + 0.1 and 0.6 + 0.45.
  EXPECT_EQ(Times(back), (std::vector<double>{0.5, 0.6, 1.05}));
  EXPECT_EQ(back.replay[2].modifiers, (std::vector<std::string>{"ctrl", "shift"}));
  EXPECT_EQ(back.total_duration, 3.25);
  fs::remove(path);
  EXPECT_THROW(InputReplayFile::ReadData(path.string()), IoError);
  // An endless file is refused once it passes the bound, not read forever.
  try {
    // A device has no useful file size to check beforehand, so the bound has to apply to the bytes
    // as they are read.
    InputReplayFile::ReadData("/dev/zero");
    ADD_FAILURE() << "/dev/zero was read as a replay file";
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(std::string(e.what()), "The replay file '/dev/zero' is longer than 67108864 bytes.");
  }
}

TEST(RoundTickTest, SevenDecimalsTiesToEven) {
  EXPECT_EQ(RoundTick(0.6 - 0.5), 0.1);
  EXPECT_EQ(RoundTick(0.12345675), 0.1234568);
  EXPECT_EQ(RoundTick(0.00000005), 0.0);
  EXPECT_EQ(RoundTick(0.00000015), 0.0000002);
  EXPECT_EQ(RoundTick(2.0), 2.0);
}

TEST(ReplayStreamTest, ReleasesEachEventAtItsTime) {
  std::vector<InputEvent> events = {At(0, "a"), At(0.3, "Enter"), At(0.6, "F5")};
  // The stream's clock starts when it is made, so ours must start first.
  auto start = Clock::now();
  InputReplayFile::ReplayStream stream(events, nullptr);
  char buffer[64];
  std::string received;
  std::vector<Clock::duration> when;
  while (true) {
    // Each call waits until the next event is due and returns the bytes of that event alone, so
    // the time noted after it belongs to one event.
    auto r = stream.Read(buffer, {});
    if (r.status != InputReadResult::Status::kData) {
      EXPECT_EQ(r.status, InputReadResult::Status::kEnd);
      break;
    }
    received.append(buffer, r.bytes);
    when.push_back(Clock::now() - start);
  }
  EXPECT_EQ(received, "a\r\x1b[15~");
  ASSERT_EQ(when.size(), 3u);
  // Only lower bounds are checked: a busy machine may deliver late, but an early event is an
  // error.
  EXPECT_GE(when[1], 300ms);
  EXPECT_GE(when[2], 600ms);
  // The end is lasting, so reading again after it gives the end once more.
  EXPECT_EQ(stream.Read(buffer, {}).status, InputReadResult::Status::kEnd);
}

TEST(ReplayStreamTest, SmallBuffersNeverMixEventsAndSkipEmptyOnes) {
  std::vector<InputEvent> events = {At(0, "F12"), At(0, ""), At(0, "x")};
  InputReplayFile::ReplayStream stream(events, nullptr);
  char one[1];
  std::vector<std::string> reads;
  while (true) {
    auto r = stream.Read(one, {});
    if (r.status != InputReadResult::Status::kData) break;
    reads.emplace_back(one, r.bytes);
  }
  // F12 is the five bytes ESC [ 2 4 ~, so a one-byte buffer needs five reads. The event with the
  // empty key produces no bytes and is passed over, so no read returns data of length zero.
  EXPECT_EQ(reads, (std::vector<std::string>{"\x1b", "[", "2", "4", "~", "x"}));
  char four[4];
  InputReplayFile::ReplayStream again(events, nullptr);
  auto r = again.Read(four, {});
  EXPECT_EQ(std::string(four, r.bytes), "\x1b[24");
  r = again.Read(four, {});
  // The buffer has room for "x" as well, but the read stops at the end of the F12 event.
  EXPECT_EQ(std::string(four, r.bytes), "~");
}

TEST(ReplayStreamTest, CancellationEndsAWait) {
  // The event is due after 30 seconds and the stop comes after 50 ms. Returning within 5 seconds
  // therefore shows that the wait was interrupted, with plenty of room for a slow machine.
  std::vector<InputEvent> events = {At(30, "late")};
  InputReplayFile::ReplayStream stream(events, nullptr);
  std::stop_source source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  char buffer[8];
  auto start = Clock::now();
  auto r = stream.Read(buffer, source.get_token());
  canceller.join();
  EXPECT_EQ(r.status, InputReadResult::Status::kCanceled);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace scrivette::record
