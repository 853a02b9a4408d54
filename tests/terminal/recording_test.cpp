#include "terminal/recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette {
namespace {

// Texts whose sizes cross the record blocks, the shared text blocks and the
// size that gets a block of its own.
std::string TextOf(size_t i) {
  static const size_t kSizes[] = {0, 1, 3, 17, 4000, 70, 2, 900};
  const size_t size = i == 7 || i == 30001 ? 300000 : kSizes[i % 8];
  return std::string(size, static_cast<char>('a' + i % 26));
}

TEST(AsciicastEventList, KeepsEveryEventAcrossItsBlocks) {
  AsciicastEventList list;
  std::vector<AsciicastEvent> expected;
  const char* types[] = {"o", "i", "m", "o", "r"};
  for (size_t i = 0; i < 40000; ++i) {
    AsciicastEvent event{static_cast<double>(i) * 0.25, types[i % 5], TextOf(i)};
    list.push_back(event);
    expected.push_back(std::move(event));
  }
  ASSERT_EQ(list.size(), expected.size());
  EXPECT_TRUE(list == expected);
  for (size_t i : {size_t{0}, size_t{16383}, size_t{16384}, size_t{39999}}) {
    EXPECT_EQ(list[i], expected[i]) << i;
  }
  EXPECT_EQ(list.back(), expected.back());
  EXPECT_EQ(list.end() - list.begin(), 40000);

  // A copy owns its texts: changing the copy leaves the original.
  AsciicastEventList copy = list;
  EXPECT_TRUE(copy == list);
  copy.SetData(5, "longer than the old text of five");
  copy.SetData(4, "xy");
  EXPECT_EQ(copy[5].data, "longer than the old text of five");
  EXPECT_EQ(copy[4].data, "xy");
  EXPECT_EQ(copy[3].data, expected[3].data);
  EXPECT_EQ(list[5], expected[5]);
  EXPECT_EQ(list[4], expected[4]);
  EXPECT_FALSE(copy == list);
}

// A text longer than the short length field holds.
TEST(AsciicastEventList, KeepsTextsOfEveryLength) {
  AsciicastEventList list;
  std::string huge(size_t{64} << 20, 'q');
  huge.back() = 'z';
  list.Add(1, "o", "before");
  list.Add(2, "i", huge);
  list.Add(3, "o", "after");
  EXPECT_EQ(list[1].data.size(), huge.size());
  EXPECT_EQ(list[1].data.back(), 'z');
  EXPECT_EQ(list[1].type, "i");
  EXPECT_EQ(list[2], (AsciicastEvent{3, "o", "after"}));
  list.SetData(1, "short now");
  EXPECT_EQ(list[1], (AsciicastEvent{2, "i", "short now"}));
  list.SetData(0, huge);
  EXPECT_EQ(list[0].data, huge);
  EXPECT_EQ(list[1].data, "short now");
  EXPECT_EQ(list[2].data, "after");
}

TEST(AsciicastEventList, ReplacesAndClears) {
  AsciicastEventList list;
  list.Add(1, "o", "gone");
  list = std::vector<AsciicastEvent>{{0.5, "x", "a"}, {2, "o", ""}};
  EXPECT_TRUE(list == (std::vector<AsciicastEvent>{{0.5, "x", "a"}, {2, "o", ""}}));
  list.clear();
  EXPECT_TRUE(list.empty());
  list.Add(3, "o", "again");
  EXPECT_EQ(list.front(), (AsciicastEvent{3, "o", "again"}));
}

// Times that are whole 100 ns ticks and others, types, texts of every size
// and replaced texts, across the blocks of codes and groups: the list reads
// back as a plain vector of the same events does.
TEST(AsciicastEventList, ReadsBackWhatWasAddedAndReplaced) {
  std::mt19937_64 random(5);
  auto time_of = [&](size_t i) -> double {
    switch (random() % 9) {
      case 0: return 1.0 / 3.0 + static_cast<double>(i);       // no whole tick
      case 1: return -0.0;
      case 2: return -static_cast<double>(random() % 1000) / 1e7;  // backwards
      case 3: return 1e13 + static_cast<double>(i);            // past the ticks kept
      case 4: return std::numeric_limits<double>::infinity();
      case 5: return static_cast<double>(random() % 100000000) / 1e4;
      default: return static_cast<double>(i) * 0.001 + static_cast<double>(random() % 7) * 1e-7;
    }
  };
  auto text_of = [&]() {
    const size_t sizes[] = {0, 1, 2, 15, 16, 127, 128, 3000};
    size_t size = sizes[random() % 8];
    if (random() % 5000 == 0) size = 300000 + random() % 1000;
    return std::string(size, static_cast<char>('a' + random() % 26));
  };
  const char* types[] = {"o", "o", "o", "o", "i", "m", "a longer type"};
  AsciicastEventList list;
  std::vector<AsciicastEvent> expected;
  for (size_t i = 0; i < 70000; ++i) {
    AsciicastEvent event{time_of(i), types[random() % 7], text_of()};
    list.Add(event.time, event.type, event.data);
    expected.push_back(std::move(event));
    if (random() % 50 == 0) {
      const size_t at = random() % expected.size();
      std::string data = text_of();
      list.SetData(at, data);
      expected[at].data = std::move(data);
    }
  }
  ASSERT_EQ(list.size(), expected.size());
  size_t i = 0;
  for (const AsciicastEventView event : list) {
    ASSERT_EQ(event, expected[i]) << i;
    ASSERT_EQ(std::signbit(event.time), std::signbit(expected[i].time)) << i;
    ++i;
  }
  for (size_t k = 0; k < 1000; ++k) {
    const size_t at = random() % expected.size();
    ASSERT_EQ(list[at], expected[at]) << at;
  }
  EXPECT_EQ(list.back(), expected.back());
  AsciicastEventList copy = list;
  EXPECT_TRUE(copy == list);
  // Backwards, one list then the other, each field read on its own, and a
  // text replaced between two reads.
  copy.SetData(expected.size() - 2, "changed");
  for (size_t k = expected.size(); k-- > 0;) {
    ASSERT_EQ(list[k].time, expected[k].time) << k;
    ASSERT_EQ(list[k].data, expected[k].data) << k;
    ASSERT_EQ(copy[k].type, expected[k].type) << k;
    ASSERT_EQ(copy[k].data, k == expected.size() - 2 ? "changed" : expected[k].data) << k;
  }
  AsciicastEventList moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved[expected.size() - 2].data, "changed");
  EXPECT_EQ(moved[expected.size() - 1], expected.back());
  list.clear();
  list.Add(0.5, "o", "after");
  EXPECT_TRUE(list == (std::vector<AsciicastEvent>{{0.5, "o", "after"}}));
}

// What a sink is handed: the header first, then each event as it was added.
class ListingSink : public RecordingEventSink {
 public:
  void Begin(const AsciicastHeader& header) override { begun.push_back(header.width); }
  void Add(double time, std::string_view type, std::string_view data) override {
    events.push_back({time, std::string(type), std::string(data)});
  }
  std::vector<int> begun;
  std::vector<AsciicastEvent> events;
};

TEST(RecordingSession, EventsSentToASinkAreCountedNotKept) {
  RecordingSession recording(7, 3);
  recording.AddEvent(0.1, "kept");
  ListingSink sink;
  recording.SendEventsTo(&sink);
  recording.AddEvent(0.2, "sent");
  recording.AddEvent(0.3, "");  // adds nothing
  recording.AppendEvent(0.4, "m", "");
  recording.AppendEvent(0.5, "o", "");
  EXPECT_EQ(sink.begun, std::vector<int>{7});
  EXPECT_EQ(sink.events, (std::vector<AsciicastEvent>{{0.2, "o", "sent"}, {0.4, "m", ""}, {0.5, "o", ""}}));
  EXPECT_TRUE(recording.events == (std::vector<AsciicastEvent>{{0.1, "o", "kept"}}));
  EXPECT_EQ(recording.GetEventCount(), 4u);
  // A copy holds what was kept.
  RecordingSession copy(recording);
  EXPECT_EQ(copy.GetEventCount(), 1u);
  copy.AddEvent(0.6, "own");
  EXPECT_EQ(sink.events.size(), 3u);
  // Without the sink, events are kept again.
  recording.SendEventsTo(nullptr);
  recording.AppendEvent(0.7, "o", "back");
  EXPECT_EQ(recording.events.back(), (AsciicastEvent{0.7, "o", "back"}));
  EXPECT_EQ(recording.GetEventCount(), 5u);
}

}  // namespace
}  // namespace scrivette
