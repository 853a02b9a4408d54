/*
 * Checks the filter that removes certain terminal mode switches from output before it reaches the
 * host terminal. Each table case feeds its chunks in order to one filter, since a sequence may be
 * split between chunks and its unfinished start is held until the next chunk or a flush. The
 * remaining tests check which modes are dropped and that held text is bounded.
 */
#include "record/host_terminal_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrivette::record {
namespace {

// For example, the chunk "x ESC[?100" writes "x" and holds the rest; "6hy" then completes
// ESC[?1006h, which is dropped, and only "y" goes out.
struct FilterCase {
  const char* name;
  std::vector<std::string> chunks;
  bool pass_through;
  // What reaches the host after each chunk.
  std::vector<std::string> written;
  // What the end of the output flushes.
  std::string flushed = "";
};

class FilterTableTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTableTest, FiltersChunks) {
  const FilterCase& c = GetParam();
  // Stops the test here if a row's lists differ in length, before the loop could read past the end
  // of written.
  ASSERT_EQ(c.chunks.size(), c.written.size());
  HostTerminalSequenceFilter filter(c.pass_through);
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(filter.Filter(c.chunks[i]), c.written[i]) << "after chunk " << i;
  }
  EXPECT_EQ(filter.Flush(), c.flushed);
  // The first flush must also clear the held text, or it would go out twice.
  EXPECT_EQ(filter.Flush(), "");
}

// The split literal "\x1b" "8" is needed because a hex escape takes in every hex digit after it,
// so "\x1b8" would be a different escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTableTest,
    ::testing::Values(
        FilterCase{"plain_text", {"hello\r\n"}, false, {"hello\r\n"}},
        FilterCase{"mouse_tracking_on_dropped", {"a\x1b[?1000hb"}, false, {"ab"}},
        FilterCase{"mouse_tracking_off_dropped", {"\x1b[?1006l"}, false, {""}},
        FilterCase{"split_switch_held_then_dropped",
                   {"x\x1b[?100", "6hy"}, false, {"x", "y"}},
        FilterCase{"dropped_piece_removed_from_list",
                   {"\x1b[?1000;1049h"}, false, {"\x1b[?1049h"}},
        FilterCase{"every_piece_dropped", {"\x1b[?1000;1002;1006h"}, false, {""}},
        FilterCase{"alternate_screen_unchanged", {"\x1b[?1049h"}, false, {"\x1b[?1049h"}},
        FilterCase{"mode_report_unchanged", {"\x1b[?25$p"}, false, {"\x1b[?25$p"}},
        FilterCase{"empty_piece_kept", {"\x1b[?;1000h"}, false, {"\x1b[?h"}},
        FilterCase{"x10_focus_and_windows_modes", {"\x1b[?9h\x1b[?1004h\x1b[?9001h"}, false, {""}},
        FilterCase{"highlight_tracking_passes", {"\x1b[?1001h"}, false, {"\x1b[?1001h"}},
        FilterCase{"other_digit_piece_kept",
                   {"\x1b[?1000;\xd9\xa3h"}, false, {"\x1b[?\xd9\xa3h"}},
        FilterCase{"trailing_escape_held", {"a\x1b", "[?1000hb"}, false, {"a", "b"}},
        FilterCase{"trailing_csi_held", {"a\x1b[", "?1003lb"}, false, {"a", "b"}},
        // Sequences that can no longer become a mode switch go out at once,
        // so a cursor restore at the end of a chunk is not stuck.
        FilterCase{"trailing_cursor_restore_not_held", {"a\x1b" "8"}, false, {"a\x1b" "8"}},
        FilterCase{"trailing_csi_other_not_held", {"\x1b[H"}, false, {"\x1b[H"}},
        FilterCase{"held_text_flushed_at_end", {"done\x1b[?10"}, false, {"done"}, "\x1b[?10"},
        FilterCase{"held_escape_flushed_at_end", {"q\x1b"}, false, {"q"}, "\x1b"},
        FilterCase{"pass_through_keeps_everything",
                   {"\x1b[?1000h", "\x1b"}, true, {"\x1b[?1000h", "\x1b"}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(HostTerminalFilterTest, DroppedModeSet) {
  for (const char* mode : {"9", "1000", "1002", "1003", "1004", "1005", "1006", "1015", "1016",
                           "9001"}) {
    EXPECT_TRUE(HostTerminalSequenceFilter::IsDroppedMode(mode)) << mode;
  }
  // Modes match as whole text, not as numbers or prefixes: "09" is kept although 9 is dropped, and
  // "10000" although it starts with 1000.
  for (const char* mode : {"", "1001", "1049", "25", "10000", "09"}) {
    EXPECT_FALSE(HostTerminalSequenceFilter::IsDroppedMode(mode)) << mode;
  }
}

TEST(HostTerminalFilterTest, EndlessDigitRunIsNotHeldForever) {
  HostTerminalSequenceFilter filter(false);
  // With ESC, '[' and '?' in front, the run is three bytes over the limit. The filter must then
  // give up waiting for a final letter and pass the text on unchanged, leaving nothing to flush.
  std::string run = "\x1b[?" + std::string(HostTerminalSequenceFilter::kMaxHeldSequenceBytes, '1');
  std::string written = filter.Filter(run);
  EXPECT_EQ(written, run);
  EXPECT_EQ(filter.Flush(), "");
}

}  // namespace
}  // namespace scrivette::record
