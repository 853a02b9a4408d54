/*
 * Feeds byte strings through the input router one byte at a time and checks what comes out: the
 * bytes passed on, the actions reported and the bytes still held back as a possible key. One
 * router serves a whole table case, so a key cut between two reads has to be pieced together from
 * its held state. Two further tests call the Escape and prefix helpers directly.
 */
#include "record/interactive_input_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrivette::record {
namespace {

// The three keys share their first three bytes, ESC [ 2, so the router can't tell them apart, or
// from other function keys, before the fourth byte.
constexpr const char* kF10 = "\x1b[21~";
constexpr const char* kF9 = "\x1b[20~";
constexpr const char* kF12 = "\x1b[24~";

struct RouterCase {
  const char* name;
  // Each string is one read; the router's state carries across them.
  std::vector<std::string> reads;
  bool forward_mouse = false;
  // With this off the three keys and a lone Escape go straight through with nothing held, yet the
  // byte 0x04 still reports action 4.
  bool hot_keys = true;
  bool windows_keys = false;
  std::string expected_outgoing;
  std::vector<int> expected_actions;  // non-zero actions in order
  // Cases that leave this out also assert that no byte is still held after the last read.
  std::string expected_pending = "";
};

class RouterTableTest : public ::testing::TestWithParam<RouterCase> {};

TEST_P(RouterTableTest, RoutesBytes) {
  const RouterCase& c = GetParam();
  InteractiveInputRouter router(kF10, kF9, kF12, c.forward_mouse, c.windows_keys);
  std::string outgoing;
  std::vector<int> actions;
  for (const std::string& read : c.reads) {
    for (char byte : read) {
      // The cast matters where char is signed: 0xe0 would otherwise arrive as -32 and not as 224.
      InteractiveInputRouter::Action action =
          router.Process(static_cast<unsigned char>(byte), outgoing, c.hot_keys);
      if (action != InteractiveInputRouter::kNone) actions.push_back(action);
    }
  }
  EXPECT_EQ(outgoing, c.expected_outgoing);
  EXPECT_EQ(actions, c.expected_actions);
  EXPECT_EQ(router.pending(), c.expected_pending);
}

// Values are positional, so a new field in the middle of RouterCase would shift them. In the
// split-key case "\x1b[2" is held after the first read, then "1~" completes F10 and gives action 1
// with no output. The delete case states its length of 2 because its first byte is zero, which
// would end a plain literal at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouterTableTest,
    ::testing::Values(
        RouterCase{"plain_text", {"ls -l\r"}, false, true, false, "ls -l\r", {}},
        RouterCase{"screenshot_key_whole", {kF10}, false, true, false, "", {1}},
        RouterCase{"screenshot_key_split_over_two_reads", {"\x1b[2", "1~"}, false, true, false, "", {1}},
        RouterCase{"record_and_pause_keys", {kF9, "a", kF12, kF9}, false, true, false, "a", {2, 3, 2}},
        RouterCase{"text_around_a_key", {"ab\x1b[21~cd"}, false, true, false, "abcd", {1}},
        RouterCase{"escape_then_letter_goes_through", {"\x1bx"}, false, true, false, "\x1bx", {}},
        RouterCase{"arrow_key_goes_through", {"\x1b[A"}, false, true, false, "\x1b[A", {}},
        RouterCase{"other_function_key_goes_through", {"\x1b[23~"}, false, true, false, "\x1b[23~", {}},
        RouterCase{"lone_escape_is_held", {"\x1b"}, false, true, false, "", {}, "\x1b"},
        RouterCase{"prefix_held_until_next_read", {"\x1b[2"}, false, true, false, "", {}, "\x1b[2"},
        RouterCase{"hot_keys_off_forwards_everything",
                   {kF10, kF9, "\x1b"}, false, false, false,
                   std::string(kF10) + kF9 + "\x1b", {}},
        RouterCase{"ctrl_d_forwarded_and_reported", {"\x04"}, false, true, false, "\x04", {4}},
        RouterCase{"ctrl_d_with_hot_keys_off", {"\x04"}, false, false, false, "\x04", {4}},
        RouterCase{"sgr_mouse_report_dropped", {"\x1b[<0;10;5Mx"}, false, true, false, "x", {}},
        RouterCase{"sgr_mouse_release_split_over_reads",
                   {"\x1b[<0;1", "0;5m", "y"}, false, true, false, "y", {}},
        RouterCase{"sgr_mouse_report_forwarded", {"\x1b[<0;10;5M"}, true, true, false,
                   "\x1b[<0;10;5M", {}},
        RouterCase{"key_after_dropped_report", {"\x1b[<64;2;3M\x1b[21~"}, false, true, false, "", {1}},
        RouterCase{"windows_extended_up", {"\xe0\x48"}, false, true, true, "\x1b[A", {}},
        RouterCase{"windows_extended_delete", {std::string("\x00\x53", 2)}, false, true, true, "\x1b[3~", {}},
        RouterCase{"windows_prefix_then_unknown_code", {"\xe0\x20"}, false, true, true, "\xe0\x20", {}},
        RouterCase{"posix_has_no_extended_keys", {"\xe0\x48"}, false, true, false, "\xe0\x48", {}}),
    [](const ::testing::TestParamInfo<RouterCase>& info) { return std::string(info.param.name); });

// Taking the held Escape also empties the held state, so a second take returns false and the next
// Escape starts afresh.
TEST(InteractiveInputRouterTest, StandaloneEscapeCanBeTakenOnce) {
  InteractiveInputRouter router(kF10, kF9, kF12, false);
  std::string outgoing;
  router.Process(0x1b, outgoing, true);
  EXPECT_TRUE(router.HasStandaloneEscape());
  std::string sent;
  EXPECT_TRUE(router.TakeStandaloneEscape(sent));
  EXPECT_EQ(sent, "\x1b");
  EXPECT_FALSE(router.HasStandaloneEscape());
  EXPECT_FALSE(router.TakeStandaloneEscape(sent));
  // ESC [ is a key prefix but not a standalone Escape.
  router.Process(0x1b, outgoing, true);
  router.Process('[', outgoing, true);
  EXPECT_FALSE(router.HasStandaloneEscape());
}

TEST(InteractiveInputRouterTest, PrefixTests) {
  struct Case {
    std::string pending, key;
    bool prefix;
  };
  // An empty string and the whole key both count as prefixes; one byte too many, or one that
  // differs, does not.
  for (const Case& c : std::vector<Case>{{"", kF10, true},
                                         {"\x1b[2", kF10, true},
                                         {kF10, kF10, true},
                                         {"\x1b[21~x", kF10, false},
                                         {"\x1b[3", kF10, false}}) {
    EXPECT_EQ(InteractiveInputRouter::IsPrefix(c.pending, c.key), c.prefix) << c.pending;
  }
  // The match is exact: the three bytes ESC [ < pass, while one byte more or one less fails.
  EXPECT_TRUE(InteractiveInputRouter::IsSgrMouseReportPrefix("\x1b[<"));
  EXPECT_FALSE(InteractiveInputRouter::IsSgrMouseReportPrefix("\x1b[<0"));
  EXPECT_FALSE(InteractiveInputRouter::IsSgrMouseReportPrefix("\x1b["));
}

}  // namespace
}  // namespace scrivette::record
