/*
 * Checks animated SVG output in two ways: by searching it for exact fragments, and by replaying
 * it. For a replay, ParseXml turns the SVG text into a tree of Node objects, and SmilPlayer picks
 * the row uses visible at a given time and expands their definitions into cells. The resulting
 * text is compared with ScreenRowText of the frames from PrepareFrames, so both sides must use the
 * same options and trim rows alike. The frame timing steps (spreading, normalizing, reducing,
 * windowing) are also called directly on small frame lists from FramesAt, whose screens differ by
 * their index.
 */
#include "svg/animated_svg_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette {
namespace {

using svg_test::CheckWellFormedAndRenders;
using svg_test::CountOf;
using svg_test::Options;
using svg_test::Recording;

// --- A small reader of the documents, enough to replay their SMIL -------------

struct Node {
  std::string name;  // empty for text
  // Keys are trimmed and values unescaped, so two elements can be compared by comparing their
  // maps.
  std::map<std::string, std::string> attrs;
  std::string text;
  // The parent owns its children; raw Node pointers taken from the tree stay valid as long as the
  // root lives.
  std::vector<std::unique_ptr<Node>> children;
  // A missing attribute and an empty one both read as "". Together with Num this makes an omitted
  // x or y count as 0.
  std::string Attr(const std::string& key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? std::string() : it->second;
  }
};

// Turns entities back into characters. For "a&lt;b" the ampersand is at 1 and the semicolon at 4,
// so the name is "lt"; i then moves to the semicolon and the loop goes on at "b". Every name other
// than the four listed becomes an apostrophe.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    std::string_view entity = s.substr(i + 1, semi - i - 1);
    out += entity == "amp" ? "&" : entity == "lt" ? "<" : entity == "gt" ? ">"
         : entity == "quot" ? "\"" : "'";
    i = semi;
  }
  return out;
}

// Builds the tree with a stack of open elements whose top receives each new child; the synthetic
// "#root" stays at the bottom. It reads just the form these tests need: attribute values in double
// quotes, and ">" written as an entity inside them, since the first ">" ends a tag. Whitespace
// between elements becomes text nodes with an empty name.
std::unique_ptr<Node> ParseXml(std::string_view s) {
  auto root = std::make_unique<Node>();
  root->name = "#root";
  std::vector<Node*> stack{root.get()};
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      size_t lt = s.find('<', i);
      auto t = std::make_unique<Node>();
      t->text = Unescape(s.substr(i, lt - i));
      stack.back()->children.push_back(std::move(t));
      // With no further "<", lt is npos: the text then runs to the end of the input and the loop
      // stops.
      i = lt;
      continue;
    }
    size_t gt = s.find('>', i);
    std::string_view tag = s.substr(i + 1, gt - i - 1);
    i = gt + 1;
    if (tag.starts_with("/")) {
      stack.pop_back();
      continue;
    }
    bool self_closing = tag.ends_with("/");
    if (self_closing) tag.remove_suffix(1);
    auto n = std::make_unique<Node>();
    size_t p = tag.find_first_of(" \n");
    n->name = std::string(tag.substr(0, p));
    while (p != std::string_view::npos && p < tag.size()) {
      size_t eq = tag.find('=', p);
      if (eq == std::string_view::npos) break;
      std::string key(text::Trim(tag.substr(p, eq - p)));
      // The value starts two characters after the name's end, past the equals sign and the opening
      // quote. In g id="a" the equals sign is at 4, the value at 6 and the closing quote at 7.
      size_t close = tag.find('"', eq + 2);
      n->attrs[key] = Unescape(tag.substr(eq + 2, close - eq - 2));
      p = close + 1;
    }
    // Taken before the move, because n is null afterwards.
    Node* raw = n.get();
    stack.back()->children.push_back(std::move(n));
    // A style element is never pushed: the skip below also passes its closing tag, so nothing
    // would pop it and all later elements would nest inside it.
    if (!self_closing && raw->name != "style") stack.push_back(raw);
    if (raw->name == "style") {  // skip the CSS text
      size_t end = s.find("</style>", i);
      // 8 is the length of the closing style tag.
      i = end + 8;
    }
  }
  return root;
}

// Visits n itself and then its descendants in document order. SmilPlayer relies on that order to
// pair background uses with text uses by index.
void Collect(Node* n, const std::string& name, std::vector<Node*>& out) {
  if (n->name == name) out.push_back(n);
  for (auto& c : n->children) Collect(c.get(), name, out);
}

// Empty text is 0, for omitted attributes; text that does not parse fails the test but lets it run
// on.
double Num(const std::string& s) {
  double v = 0;
  if (s.empty()) return 0;
  EXPECT_TRUE(numbers::TryParseDouble(s, v)) << s;
  return v;
}

// Keeps empty parts, and returns at least one element even for an empty string, so values[0] in
// Visible exists.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t semi = s.find(';', start);
    out.push_back(s.substr(start, semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// One row as cells (each a grapheme; "" for the right half of a wide one).
using Row = std::vector<std::string>;

// Replays the row timeline of one document. The constructor indexes the row definitions and the
// uses that place them; RowsAt then selects one use per row position by time and expands it,
// following patches back to their full row.
class SmilPlayer {
 public:
  // The cell width must be the one the document was drawn with, since columns are found by
  // dividing pixel positions by it. Definitions are gathered before uses because the use filter
  // looks them up.
  SmilPlayer(const std::string& svg, int width, double cell_width)
      : doc_(ParseXml(svg)), width_(width), cw_(cell_width) {
    std::vector<Node*> groups;
    Collect(doc_.get(), "g", groups);
    for (Node* g : groups) {
      std::string id = g->Attr("id");
      if (id.starts_with("kxr")) defs_[id] = g;
    }
    std::vector<Node*> uses;
    Collect(doc_.get(), "use", uses);
    for (Node* u : uses) {
      // The leading "#" is dropped to get the id. Uses of other things, such as a shared rectangle
      // "kxe1", are not in defs_ and are left out, and so are the base rows that patches refer to
      // inside defs.
      const std::string href = u->Attr("href").substr(1);
      if (!defs_.count(href) || IsInsideDefs(u)) continue;
      // "kxr{i}b" holds only the backgrounds of row i (opacity below 1).
      (href.ends_with('b') ? background_uses_ : body_uses_).push_back(u);
    }
  }

  // Counts the background definitions too, as their ids also start with "kxr".
  size_t DefinitionCount() const { return defs_.size(); }
  size_t BackgroundUseCount() const { return background_uses_.size(); }

  // Every text use has a background use of its row's backgrounds at the
  // same place, shown at the same times, in the same order.
  void ExpectBackgroundsFollowText() const {
    // A failed ASSERT returns from this method only; the calling test goes on. The equal sizes are
    // needed for the indexing below.
    ASSERT_EQ(background_uses_.size(), body_uses_.size());
    for (size_t i = 0; i < body_uses_.size(); ++i) {
      const Node* text = body_uses_[i];
      const Node* background = background_uses_[i];
      EXPECT_EQ(background->Attr("href"), text->Attr("href") + "b");
      EXPECT_EQ(background->Attr("y"), text->Attr("y"));
      EXPECT_EQ(background->Attr("display"), text->Attr("display"));
      ASSERT_EQ(background->children.size(), text->children.size());
      for (size_t k = 0; k < text->children.size(); ++k) {
        // Compares whole attribute maps, so values, key times and duration of each animation must
        // agree.
        EXPECT_EQ(background->children[k]->attrs, text->children[k]->attrs);
      }
    }
  }

  // The text rows visible at `seconds`; fails the test when a row position
  // shows no definition or several at once.
  std::vector<std::string> RowsAt(double seconds, int rows, double row_height) {
    std::vector<std::string> out;
    for (int r = 0; r < rows; ++r) {
      std::vector<Node*> visible;
      for (Node* u : body_uses_) {
        // The tolerance absorbs rounding in r * row_height and in the printed y. A use without y
        // belongs to row 0.
        if (std::fabs(Num(u->Attr("y")) - r * row_height) > 1e-6) continue;
        if (Visible(u, seconds)) visible.push_back(u);
      }
      EXPECT_EQ(visible.size(), 1u) << "row " << r << " at " << seconds;
      if (visible.size() != 1) {
        // The placeholder keeps the later rows at their own index, so one bad row does not make
        // the others mismatch.
        out.push_back("<?>");
        continue;
      }
      out.push_back(Text(Expand(visible[0]->Attr("href").substr(1))));
    }
    return out;
  }

 private:
  // Nodes have no parent pointer, so this searches down from each defs element and compares
  // addresses.
  bool IsInsideDefs(Node* target) {
    std::vector<Node*> defs;
    Collect(doc_.get(), "defs", defs);
    for (Node* d : defs) {
      std::vector<Node*> inner;
      Collect(d, "use", inner);
      for (Node* n : inner) {
        if (n == target) return true;
      }
    }
    return false;
  }

  // Evaluates display as a stepwise animation: a fixed "inline" wins, otherwise the first animate
  // child decides, and a use with neither is hidden.
  static bool Visible(Node* use, double t) {
    if (use->Attr("display") == "inline") return true;
    for (auto& c : use->children) {
      if (c->name != "animate") continue;
      std::vector<std::string> values = Split(c->Attr("values"));
      std::vector<std::string> times = Split(c->Attr("keyTimes"));
      EXPECT_EQ(values.size(), times.size());
      std::string dur = c->Attr("dur");
      // The division gives the fraction of the duration, after cutting the trailing "s". Capping
      // at 1 holds the last value past the end; a looping document is therefore replayed for its
      // first pass only.
      double p = std::min(1.0, t / Num(dur.substr(0, dur.size() - 1)));
      std::string value = values[0];
      for (size_t i = 0; i < times.size(); ++i) {
        // The last key time not after p wins, so key times must ascend. With "none;inline;none" at
        // "0;0.3;0.6" over 5s, t = 2 gives p = 0.4 and "inline", while t = 3.5 gives 0.7 and
        // "none".
        if (Num(times[i]) <= p) value = values[i];
      }
      return value == "inline";
    }
    return false;
  }

  // Writes the text elements directly under n, and those inside links, into the row. dx is the
  // horizontal shift of the enclosing group.
  void PlaceTexts(Node* n, double dx, Row& row) {
    for (auto& c : n->children) {
      if (c->name == "text") {
        std::string content;
        for (auto& t : c->children) content += t->text;
        // Rounded, because pixel sums are inexact: dx 16.8 with no x at 8.4 per cell is column 2.
        int col = static_cast<int>(std::lround((dx + Num(c->Attr("x"))) / cw_));
        int cells = static_cast<int>(std::lround(Num(c->Attr("textLength")) / cw_));
        std::vector<std::string> graphemes;
        size_t pos = 0, start = 0;
        char32_t cp;
        // Each code point counts as one grapheme, which is enough for the texts used here.
        while (text::NextCodePoint(content, pos, cp)) {
          graphemes.emplace_back(content.substr(start, pos - start));
          start = pos;
        }
        // One character stretched over two cells is a wide one. Its right half becomes "", so that
        // joining the cells adds no space after it.
        if (graphemes.size() == 1 && cells == 2) {
          row[static_cast<size_t>(col)] = graphemes[0];
          row[static_cast<size_t>(col) + 1] = "";
        } else {
          // Outside the wide case each character must fill exactly one cell; otherwise later
          // columns would shift.
          EXPECT_EQ(static_cast<int>(graphemes.size()), cells) << content;
          for (size_t i = 0; i < graphemes.size(); ++i) row[col + i] = graphemes[i];
        }
      } else if (c->name == "a") {
        PlaceTexts(c.get(), dx, row);
      }
    }
  }

  // Returns the full row of cells for a definition. Cells no text covers stay spaces, and an
  // unknown id throws from at(). Patches recurse through their base until a full row is reached.
  Row Expand(const std::string& id) {
    Node* g = defs_.at(id);
    Row row(static_cast<size_t>(width_), " ");
    // A full row has xml:space on the definition itself; a patch has it on its inner group, so
    // this attribute tells the two apart.
    if (g->Attr("xml:space") == "preserve") {
      PlaceTexts(g, 0, row);
      return row;
    }
    // A patch: the base row, then the span cleared and redrawn.
    for (auto& c : g->children) {
      if (c->name == "use") row = Expand(c->Attr("href").substr(1));
      if (c->name != "g") continue;
      std::string transform = c->Attr("transform");
      // Removes the 10 characters of "translate(" and the closing bracket: "translate(16.8)" has
      // 15 characters, leaving the 4 of "16.8". Only a single number is understood.
      double dx = transform.empty() ? 0 : Num(transform.substr(10, transform.size() - 11));
      for (auto& r : c->children) {
        if (r->name == "rect" && r->Attr("class") == "q" && r->Attr("x").empty() &&
            r->Attr("y").empty()) {
          // A rectangle with neither x nor y starts at the group's origin, so it blanks cells from
          // dx on. With dx 16.8, width 16.8 and cells of 8.4, those are columns 2 and 3.
          int first = static_cast<int>(std::lround(dx / cw_));
          int count = static_cast<int>(std::lround(Num(r->Attr("width")) / cw_));
          for (int k = 0; k < count; ++k) row[static_cast<size_t>(first + k)] = " ";
        }
      }
      // Runs after the blanking, or the new text would be wiped along with the base row's old
      // characters.
      PlaceTexts(c.get(), dx, row);
    }
    return row;
  }

  // Trailing spaces are cut here and in ScreenRowText alike; the two must stay in step to be
  // comparable.
  static std::string Text(const Row& row) {
    std::string s;
    for (const std::string& cell : row) s += cell;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  // Owns every node that the pointers below refer to.
  std::unique_ptr<Node> doc_;
  int width_;
  double cw_;
  std::map<std::string, Node*> defs_;
  // Both lists are in document order, and entry i of one is compared with entry i of the other.
  std::vector<Node*> body_uses_;
  std::vector<Node*> background_uses_;
};

std::string ScreenRowText(const ScreenBuffer& screen, int row) {
  std::string s;
  for (int c = 0; c < screen.Width(); ++c) {
    const ScreenCell& cell = screen.GetCell(row, c);
    // The right half of a wide character is skipped, matching the "" that PlaceTexts stores for
    // it.
    if (!cell.IsWideContinuation()) s += cell.Text();
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Covers the cases a row timeline must handle: growing lines, several rows at once with wide
// characters, a cleared screen, the same command typed again so that earlier rows recur, and a
// final change of style. Its 21 events run from 0 to about 4.9 seconds.
RecordingSession TypingSession() {
  std::vector<std::pair<double, std::string>> events{{0, "$ "}};
  double t = 0.3;
  for (char c : std::string("ls -la")) {
    events.push_back({t, std::string(1, c)});
    t += 0.25;
  }
  events.push_back({t, "\r\ntotal 3\r\nfile 漢字 one\r\nfile two\r\n$ "});
  t += 0.5;
  for (char c : std::string("clear")) {
    events.push_back({t, std::string(1, c)});
    t += 0.2;
  }
  events.push_back({t, "\r\n\x1b[H\x1b[2J$ "});
  t += 0.4;
  for (char c : std::string("ls -la")) {
    events.push_back({t, std::string(1, c)});
    t += 0.15;
  }
  events.push_back({t + 0.3, "\x1b[7mX\x1b[0m"});
  return Recording(60, 6, events);
}

TEST(SmilTimelineTest, EveryFrameTimeShowsTheEmulatorsRows) {
  RecordingSession rec = TypingSession();
  struct Case {
    bool loop;
    double opacity;
  };
  for (const Case& k : {Case{false, 1}, Case{true, 1}, Case{false, 0.5}}) {
    SCOPED_TRACE(testing::Message() << "loop " << k.loop << " opacity " << k.opacity);
    SvgRenderOptions o = Options();
    o.loop = k.loop;
    o.opacity = k.opacity;
    o.video_fade_out = 0.5;
    std::string svg = AnimatedSvgRenderer::Render(rec, o);
    ASSERT_EQ(CheckWellFormedAndRenders(svg), "");
    // Prepared with the same options as the rendering, so the frame times match those in the
    // document.
    std::vector<TerminalFrame> frames = AnimatedSvgRenderer::PrepareFrames(rec, o);
    ASSERT_GT(frames.size(), 15u);
    SmilPlayer player(svg, 60, 8.4);
    if (k.opacity < 1) {
      // Backgrounds and text are defined apart, so no patches.
      player.ExpectBackgroundsFollowText();
      // A use right after a group's opening tag is the mark of a patch; the tests below search for
      // the same text.
      EXPECT_EQ(svg.find("\"><use href=\"#kxr"), std::string::npos);
    } else {
      EXPECT_EQ(player.BackgroundUseCount(), 0u);
      // Typing produces patches; repeated rows are reused.
      EXPECT_NE(svg.find("\"><use href=\"#kxr"), std::string::npos);
      // Allows fewer than 1.5 definitions per frame, where defining all 6 rows anew each time
      // would take 6. For 21 frames that is under 31 instead of 126.
      EXPECT_LT(player.DefinitionCount(), frames.size() * 6 / 4);
    }
    for (size_t f = 0; f < frames.size(); ++f) {
      // The midpoint keeps clear of the switching instants, where rounded key times could select
      // the neighbouring frame. The last frame has no successor, so it is sampled just after it
      // starts.
      double t = f + 1 < frames.size() ? (frames[f].time + frames[f + 1].time) / 2
                                       : frames[f].time + 0.01;
      std::vector<std::string> rows = player.RowsAt(t, 6, 18);
      for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(rows[static_cast<size_t>(r)], ScreenRowText(*frames[f].screen, r))
            << "frame " << f << " row " << r << " at " << t;
      }
    }
  }
}

// With nothing to switch between, rows are plainly inline. The cursor follows the five cells of
// "hello", at 5 * 8.4 = 42.
TEST(AnimatedTest, OneFrameHasNoDisplayAnimations) {
  RecordingSession rec = Recording(10, 2, {{0.5, "hello"}});
  std::string svg = AnimatedSvgRenderer::Render(rec, Options());
  EXPECT_EQ(svg.find("attributeName=\"display\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("<use href=\"#kxr0\" display=\"inline\"/>\n"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<use href=\"#kxr1\" y=\"18\" display=\"inline\"/>\n"), std::string::npos);
  EXPECT_NE(svg.find("@keyframes kxb"), std::string::npos);
  EXPECT_NE(svg.find("<g id=\"kxr0\" class=\"kx c\" xml:space=\"preserve\">"), std::string::npos);
  // The cursor is drawn although RenderCursor is off.
  EXPECT_NE(svg.find("<g display=\"inline\">\n<rect class=\"u\" x=\"42\""), std::string::npos)
      << svg;
}

TEST(AnimatedTest, LoopSelectsRepeatOrFreezeOnEveryAnimation) {
  RecordingSession rec = Recording(10, 2, {{0, "a"}, {1, "b"}, {2, "c"}});
  SvgRenderOptions o = Options();
  o.video_fade_out = 1;
  for (bool loop : {true, false}) {
    o.loop = loop;
    std::string svg = AnimatedSvgRenderer::Render(rec, o);
    size_t animates = CountOf(svg, "<animate ");
    // Guards the comparison below from passing on a document with few or no animations.
    ASSERT_GT(animates, 3u);
    EXPECT_EQ(CountOf(svg, loop ? " repeatCount=\"indefinite\"/>" : " fill=\"freeze\"/>"),
              animates)
        << svg;
  }
}

TEST(AnimatedTest, FadeAndHoldDurations) {
  RecordingSession rec = Recording(10, 2, {{0, "a"}, {1.5, "b"}, {3, "c"}});
  SvgRenderOptions o = Options();
  o.video_fade_out = 1;
  o.video_sleep = 1;
  std::string svg = AnimatedSvgRenderer::Render(rec, o);
  // The last frame starts at 3, then comes 1 second of hold and 1 of fade, 5 in all. The fade
  // begins at 4, which is key time 0.8.
  EXPECT_NE(svg.find("<animate attributeName=\"opacity\" values=\"1;1;0\" keyTimes=\"0;0.8;1\" "
                     "dur=\"5s\" fill=\"freeze\"/>"),
            std::string::npos)
      << svg;
  // Frame at 1.5 s of 5 s: key time 0.3.
  EXPECT_NE(svg.find("values=\"none;inline;none\" keyTimes=\"0;0.3;0.6\" dur=\"5s\""),
            std::string::npos)
      << svg;
  // With no hold asked for, the last frame lasts one frame period, or 0.05 when the rate is 0 and
  // has no period.
  EXPECT_DOUBLE_EQ(AnimatedSvgRenderer::GetFinalFrameHoldDuration(0, 0, 12), 1.0 / 12);
  EXPECT_DOUBLE_EQ(AnimatedSvgRenderer::GetFinalFrameHoldDuration(0, 0, 0), 0.05);
  EXPECT_DOUBLE_EQ(AnimatedSvgRenderer::GetFinalFrameHoldDuration(2, 0, 12), 2);
  o.video_sleep = 0;
  o.video_fade_out = 0;
  svg = AnimatedSvgRenderer::Render(rec, o);
  // 3 + 1/12, written with three decimals.
  EXPECT_NE(svg.find("dur=\"3.083s\""), std::string::npos) << svg;
}

// Each screen shows its own index, so frames are distinct and a test can tell which one survived.
// A snapshot is taken because the emulator is a temporary that ends with the statement.
std::vector<TerminalFrame> FramesAt(const std::vector<double>& times, int last_event = -1) {
  std::vector<TerminalFrame> frames;
  for (size_t i = 0; i < times.size(); ++i) {
    auto screen = std::shared_ptr<ScreenBuffer>(
        svg_test::Emulate(4, 1, std::to_string(i))->Buffer().CreateVisibleSnapshot());
    frames.emplace_back(screen, times[i], last_event);
  }
  return frames;
}

std::vector<double> Times(const std::vector<TerminalFrame>& frames) {
  std::vector<double> out;
  for (const TerminalFrame& f : frames) out.push_back(f.time);
  return out;
}

TEST(FrameTimingTest, SpreadCollapsedTimes) {
  // Three frames share time 0 and the next is at 0.3, so the gap is divided into steps of 0.1.
  auto spread = AnimatedSvgRenderer::SpreadCollapsedFrameTimes(FramesAt({0, 0, 0, 0.3}), 12);
  ASSERT_EQ(spread.size(), 4u);
  EXPECT_NEAR(spread[0].time, 0, 1e-12);
  EXPECT_NEAR(spread[1].time, 0.1, 1e-12);
  EXPECT_NEAR(spread[2].time, 0.2, 1e-12);
  EXPECT_NEAR(spread[3].time, 0.3, 1e-12);
  // A later group is spread between the frame before it and its time.
  spread = AnimatedSvgRenderer::SpreadCollapsedFrameTimes(FramesAt({0, 1, 1}), 12);
  EXPECT_NEAR(spread[1].time, 0.5, 1e-12);
  EXPECT_NEAR(spread[2].time, 1.0, 1e-12);
  EXPECT_EQ(spread[1].last_event_index, -1);
  // Nothing to spread: the same frames.
  auto same = FramesAt({0, 1, 2}, 4);
  EXPECT_EQ(AnimatedSvgRenderer::SpreadCollapsedFrameTimes(same, 12)[1].last_event_index, 4);
}

TEST(FrameTimingTest, NormalizeReduceAndNormalizer) {
  // At 10 fps, 0.04 and 0.03 round to step 0 and 0.26 to step 3; -1 is raised to the time before
  // it. The long literal is what 3 * 0.1 gives in doubles; 3 / 10.0 would be 0.3 and fail this
  // exact comparison.
  auto normalized = AnimatedSvgRenderer::NormalizeTiming(FramesAt({0.04, 0.03, 0.26, -1}), 10,
                                                         VideoTimingMode::kDeterministic);
  EXPECT_EQ(Times(normalized), (std::vector<double>{0, 0, 0.30000000000000004, 0.30000000000000004}));
  EXPECT_EQ(Times(AnimatedSvgRenderer::NormalizeTiming(FramesAt({0.04}), 10,
                                                       VideoTimingMode::kRealtime)),
            std::vector<double>{0.04});
  // The step is 0.25: 0.1 is 0.4 steps and rounds down, 0.13 is 0.52 steps and rounds up. The
  // function remembers its last result, so each sequence needs a new one.
  auto n = AnimatedSvgRenderer::CreateTimeNormalizer(4, VideoTimingMode::kDeterministic);
  EXPECT_EQ(n(0.1), 0);
  EXPECT_EQ(n(0.13), 0.25);
  EXPECT_EQ(n(0.05), 0.25);  // never decreases
  EXPECT_EQ(n(-3), 0.25);

  AnimatedSvgRenderer::SignatureCache cache;
  // Distinct screens at 0, 0.01, 0.02, 0.5, 0.51 at 10 fps: frame 0, the last
  // pending one before 0.5 (0.02), 0.5, and the final frame.
  auto reduced = AnimatedSvgRenderer::ReduceFrames(FramesAt({0, 0.01, 0.02, 0.5, 0.51}), 10, cache);
  // 0.51 is kept although it is only 0.01 after 0.5, so the recording still ends on its true last
  // screen.
  EXPECT_EQ(Times(reduced), (std::vector<double>{0, 0.02, 0.5, 0.51}));
  EXPECT_EQ(AnimatedSvgRenderer::ReduceFrames(FramesAt({0, 0.01}), 10, cache).size(), 2u);
}

TEST(FrameTimingTest, TimeWindowOpensOnTheScreenInEffect) {
  SvgRenderOptions o = Options();
  o.time_start = 2;
  // At 2 seconds the screen from 1.5 is still showing, so it opens the window at 0, and 2.5
  // becomes 0.5.
  auto window = AnimatedSvgRenderer::ApplyTimeWindow(FramesAt({0, 1.5, 2.5}), o);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].time, 0);
  EXPECT_EQ(window[1].time, 0.5);
  EXPECT_EQ(ScreenRowText(*window[0].screen, 0), "1");
  o.time_start.reset();
  o.time_end = 1.5;
  window = AnimatedSvgRenderer::ApplyTimeWindow(FramesAt({0.5, 1.5, 2.5}), o);
  // With no start set, times count from the first frame, and a frame exactly at the end is kept.
  EXPECT_EQ(Times(window), (std::vector<double>{0, 1}));

  // A window that keeps nothing writes the still of the first frame.
  RecordingSession rec = Recording(10, 2, {{0, "first"}, {1, " second"}});
  o = Options();
  o.time_end = -1;
  std::string svg = AnimatedSvgRenderer::Render(rec, o);
  EXPECT_EQ(svg.find("kxr"), std::string::npos);
  EXPECT_NE(svg.find(">first</text>"), std::string::npos) << svg;
}

TEST(AnimatedTest, TypingMakesPatchesUnlessLiteralMasksAreSet) {
  RecordingSession rec = Recording(80, 2, {{0, "$ "}, {0.5, "l"}, {1.0, "s"}});
  std::string svg = AnimatedSvgRenderer::Render(rec, Options());
  // Only the cell after "$ " changes, so the patch is shifted by 2 * 8.4 = 16.8 and its base is
  // the row "$ ", kxr0.
  EXPECT_NE(svg.find("<g id=\"kxr2\" class=\"kx c\"><use href=\"#kxr0\"/>\n"
                     "<g xml:space=\"preserve\" transform=\"translate(16.8)\">\n"
                     "<rect width=\"8.4\" height=\"18\" id=\"kxe1\" fill=\"#1e1e1e\" "
                     "stroke=\"#1e1e1e\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>\n"
                     "<text class=\"aa\" y=\"14\" textLength=\"8.4\">l</text>"),
            std::string::npos)
      << svg;
  SvgRenderOptions o = Options();
  // The pattern occurs nowhere in the recording; setting one is enough to turn patches off.
  o.mask_patterns = std::vector<std::string>{"zz"};
  svg = AnimatedSvgRenderer::Render(rec, o);
  EXPECT_EQ(svg.find("\"><use href=\"#kxr"), std::string::npos) << svg;
}

TEST(AnimatedTest, RowHoldingASecretIsAFullDefinition) {
  svg_test::FakeScanner scanner({"TOKEN"});
  // Declared after the scanner whose address it takes, so it is destroyed first.
  svg_test::ScopedScanner installed(&scanner);
  RecordingSession rec =
      Recording(80, 1, {{0, "$ TOKE"}, {0.5, "N"}, {1.0, " ok"}, {1.5, "!"}});
  std::string svg = AnimatedSvgRenderer::Render(rec, Options());
  EXPECT_EQ(svg.find("TOKEN"), std::string::npos) << svg;
  // "$ TOKE" -> "$ TOKEN": the secret completes, so a full row; every later
  // row holds the secret too.
  EXPECT_EQ(svg.find("\"><use href=\"#kxr"), std::string::npos) << svg;
  // One asterisk for each of the five characters, though they arrived in two events.
  EXPECT_NE(svg.find(">$ *****</text>"), std::string::npos) << svg;
}

TEST(AnimatedTest, IdenticalRectanglesAreReused) {
  RecordingSession rec = Recording(
      10, 2, {{0, "\x1b[41m  \x1b[0m\r\n\x1b[41m  \x1b[0mx"}, {1, "y"}});
  std::string svg = AnimatedSvgRenderer::Render(rec, Options());
  // Both rows start with two red cells, 2 * 8.4 = 16.8 wide. The first rectangle is written out
  // with an id and the second is just a use of it.
  EXPECT_NE(svg.find("<rect class=\"q\" width=\"16.8\" height=\"18\" id=\"kxe1\" "
                     "fill=\"#cd3131\" stroke=\"#cd3131\" stroke-width=\"2\" "
                     "vector-effect=\"non-scaling-stroke\"/>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<use href=\"#kxe1\"/>"), std::string::npos) << svg;
  EXPECT_EQ(CheckWellFormedAndRenders(svg), "");
}

TEST(AnimatedTest, WriteFramesRejectsAnEmptyListAndNoEventsGiveAStill) {
  std::string out;
  svg::SvgWriter w(out);
  try {
    AnimatedSvgRenderer::WriteFrames(w, {}, Options());
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "At least one terminal frame is required. (Parameter 'frames')");
  }
  std::string svg = AnimatedSvgRenderer::Render(Recording(10, 2, {}), Options());
  EXPECT_EQ(svg.find("kxr"), std::string::npos);
  EXPECT_NE(svg.find("<g class=\"kx c\" xml:space=\"preserve\">"), std::string::npos);
}

// The animation's rows repainted an opaque base over the faded window,
// so --opacity looked different from the still of the same options: the
// backgrounds are faded together with the window, the text stays opaque.
TEST(AnimatedTest, OpacityFadesBackgroundsWithTheWindowAndNotTheText) {
  RecordingSession rec = Recording(10, 2, {{0, "\x1b[41mred\x1b[0m"}, {1, " text"}});
  SvgRenderOptions o = Options();
  o.opacity = 0.3;
  o.background = std::vector<std::string>{"#ff00ff"};
  std::string svg = AnimatedSvgRenderer::Render(rec, o);
  ASSERT_EQ(CheckWellFormedAndRenders(svg), "");
  const size_t group = svg.find("<g opacity=\"0.3\">");
  ASSERT_NE(group, std::string::npos) << svg;
  const size_t first_background_use = svg.find("<use href=\"#kxr0b\"");
  const size_t first_text_use = svg.find("<use href=\"#kxr0\"");
  ASSERT_NE(first_background_use, std::string::npos) << svg;
  ASSERT_NE(first_text_use, std::string::npos) << svg;
  // The group closes between the backgrounds and the text.
  const size_t close = svg.rfind("</g>\n", first_text_use);
  // With the next check this fixes the order: faded group opens, backgrounds, group closes, text.
  // Text inside the group would be faded as well.
  EXPECT_LT(group, first_background_use);
  EXPECT_LT(first_background_use, close);
  // Each background definition has no text; each text definition no base
  // rectangle of the theme background.
  const size_t background_def = svg.find("<g id=\"kxr0b\" class=\"kx c\">");
  ASSERT_NE(background_def, std::string::npos) << svg;
  // Cuts from the definition's opening tag to the first closing group tag, so the checks see this
  // one definition only.
  const std::string background_body =
      svg.substr(background_def, svg.find("</g>", background_def) - background_def);
  EXPECT_EQ(background_body.find("<text"), std::string::npos) << background_body;
  EXPECT_NE(background_body.find("fill=\"#cd3131\""), std::string::npos) << background_body;
  const size_t text_def = svg.find("<g id=\"kxr0\" class=\"kx c\" xml:space=\"preserve\">");
  ASSERT_NE(text_def, std::string::npos) << svg;
  const std::string text_body = svg.substr(text_def, svg.find("</g>", text_def) - text_def);
  EXPECT_EQ(text_body.find("<rect"), std::string::npos) << text_body;
  EXPECT_NE(text_body.find(">red</text>"), std::string::npos) << text_body;
}

// A text crop was looked for in the first frame only; a pattern that
// appears later cropped nothing, silently. Every frame shows the rows
// chosen by the first frame that holds the pattern, as its still would.
TEST(AnimatedTest, TextCropIsFoundInTheFirstFrameThatHoldsThePattern) {
  RecordingSession rec = Recording(
      20, 5, {{0, "one\r\ntwo\r\n"}, {1, "PROMPT> ls\r\nfile\r\n"}, {2, "END"}});
  SvgRenderOptions o = Options();
  o.crop = CropOptions::Parse("text:PROMPT>", "0", "text:file", "0");
  std::string svg = AnimatedSvgRenderer::Render(rec, o);
  ASSERT_EQ(CheckWellFormedAndRenders(svg), "");
  // Rows 2 and 3 of 5: two rows of 18 pixels.
  EXPECT_NE(svg.find("width=\"168\" height=\"36\" viewBox=\"0 0 168 36\""), std::string::npos)
      << svg.substr(0, 200);
  SmilPlayer player(svg, 20, 8.4);
  // At 0.5 the pattern has not been printed yet, but the crop already shows rows 2 and 3, which
  // are still blank.
  EXPECT_EQ(player.RowsAt(0.5, 2, 18), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(player.RowsAt(1.5, 2, 18), (std::vector<std::string>{"PROMPT> ls", "file"}));
  // A pattern no frame holds crops nothing, as in a still.
  o.crop = CropOptions::Parse("text:nowhere", "0", "0", "0");
  svg = AnimatedSvgRenderer::Render(rec, o);
  // All 5 rows of 18 pixels remain.
  EXPECT_NE(svg.find("height=\"90\""), std::string::npos) << svg.substr(0, 200);
}

// Pixel crops moved rows over the window: the content is clipped to the
// visible area by one clip path.
TEST(AnimatedTest, PixelCropsClipTheRows) {
  RecordingSession rec = Recording(10, 3, {{0, "a\r\nb\r\nc"}, {1, "d"}});
  SvgRenderOptions o = Options();
  // The values are top, right, bottom and left. From 84 by 54 pixels that leaves 84 - 3 = 81 wide
  // and 54 - 5 - 4 = 45 high, starting at 3, 5; the content moves back by the same offsets.
  o.crop = CropOptions::Parse("5px", "0", "4px", "3px");
  std::string svg = AnimatedSvgRenderer::Render(rec, o);
  ASSERT_EQ(CheckWellFormedAndRenders(svg), "");
  EXPECT_EQ(CountOf(svg, "<clipPath "), 1u) << svg;
  EXPECT_NE(svg.find("<clipPath id=\"kxclip\"><rect x=\"3\" y=\"5\" width=\"81\" height=\"45\"/>"
                     "</clipPath>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<g transform=\"translate(-3 -5)\" clip-path=\"url(#kxclip)\">"),
            std::string::npos)
      << svg;
}

TEST(AnimatedTest, TrailingAlternateScreenLeaveIsTrimmed) {
  RecordingSession rec = Recording(
      20, 2, {{0, "\x1b[?1049h\x1b[Hfull"}, {1, " screen"}, {2, "\x1b[?1049l"}});
  auto frames = AnimatedSvgRenderer::PrepareFrames(rec, Options());
  // Three events give two frames: leaving the alternate screen would bring back the empty main
  // screen as the final picture, so that frame is dropped.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(ScreenRowText(*frames.back().screen, 0), "full screen");
}

}  // namespace
}  // namespace scrivette
