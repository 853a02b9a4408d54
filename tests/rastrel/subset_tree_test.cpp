// The subset reader: value syntax, the style cascade, references and the
// refusals that send a document to the general renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "rastrel/font_database.h"
#include "rastrel/subset_draw.h"
#include "rastrel/subset_syntax.h"
#include "rastrel/subset_tree.h"

namespace scrivette::rastrel::subset {
namespace {

// Works up from single values to whole documents: tables of literal inputs go straight to the
// parsers, and later tests hand complete documents to ReadDocument and inspect the node tree it
// returns. A refusal is an ordinary result here, seen as an empty optional or a false return, and
// is tested as closely as success. Doc wraps a style and a body in a fixed svg element, and
// EndPoints reduces a parsed path to pen positions, which keeps the expectations short. The last
// test damages real files with a seeded generator and carries what is still accepted through
// layout and drawing.
TEST(SubsetSyntaxTest, Numbers) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Outer spaces, a leading sign and a point with digits on only one side are all fine: " -.5e2 "
  // is -0.5 times 100, so -50. The whole text must be used up, so a unit or a second number
  // refuses it. "1e999" does not fit a double and must be refused rather than become infinity.
  const Case cases[] = {
      {"12", 12.0},    {" -.5e2 ", -50.0}, {"+3", 3.0},  {"1.", 1.0},
      {"1e", std::nullopt}, {"", std::nullopt}, {"1px", std::nullopt}, {"1 2", std::nullopt},
      {"nan", std::nullopt}, {"1e999", std::nullopt},
  };
  // Comparing the optionals themselves covers both outcomes, since two empty optionals are equal.
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text), c.expected) << c.text;
}

TEST(SubsetSyntaxTest, Colours) {
  struct Case {
    const char* text;
    std::optional<Rgba> expected;
  };
  // Channels are scaled to the range 0 to 1: 51 becomes 51 / 255 = 0.2, and the hex alpha 80 is
  // 128, so 128 / 255. Names ignore case. The hsl() form and papayawhip are valid CSS, yet the
  // subset refuses them.
  const Case cases[] = {
      {"#fff", Rgba{1, 1, 1, 1}},
      {"#FF0000", Rgba{1, 0, 0, 1}},
      {"#00ff0080", Rgba{0, 1, 0, 128 / 255.0}},
      {"rgb(255, 0, 51)", Rgba{1, 0, 0.2, 1}},
      {"rgb(100%,0%,0%)", Rgba{1, 0, 0, 1}},
      {"rgba(0,0,255,0.5)", Rgba{0, 0, 1, 0.5}},
      {"transparent", Rgba{0, 0, 0, 0}},
      {"White", Rgba{1, 1, 1, 1}},
      {"#ggg", std::nullopt},
      {"#12345", std::nullopt},
      {"rgb(1,2)", std::nullopt},
      {"hsl(0,0%,0%)", std::nullopt},
      {"papayawhip", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Rgba> color = ParseColor(c.text);
    // Both sides must agree on having a value before either is dereferenced below; when both are
    // empty, the case is finished.
    ASSERT_EQ(color.has_value(), c.expected.has_value()) << c.text;
    if (!color) continue;
    EXPECT_NEAR(color->r, c.expected->r, 1e-9) << c.text;
    EXPECT_NEAR(color->g, c.expected->g, 1e-9) << c.text;
    EXPECT_NEAR(color->b, c.expected->b, 1e-9) << c.text;
    EXPECT_NEAR(color->a, c.expected->a, 1e-9) << c.text;
  }
}

TEST(SubsetSyntaxTest, Transforms) {
  struct Case {
    const char* text;
    double x, y;  // where (1, 2) goes
  };
  // Missing arguments have defaults: translate(5) leaves y alone and scale(2) scales both axes.
  // rotate(90) sends (x, y) to (-y, x), so (1, 2) lands on (-2, 1). With the centre (1, 1), the
  // offset (0, 1) turns into (-1, 0), which gives (0, 1).
  const Case cases[] = {
      {"translate(8 8)", 9, 10},
      {"translate(5)", 6, 2},
      {"scale(2)", 2, 4},
      {"scale(2,3)", 2, 6},
      {"matrix(1 0 0 1 10 20)", 11, 22},
      // The rightmost transform applies first.
      {"translate(10,0) scale(2)", 12, 4},
      {"scale(2) translate(10,0)", 22, 4},
      {"rotate(90)", -2, 1},
      {"rotate(90 1 1)", 0, 1},
  };
  for (const Case& c : cases) {
    cairo_matrix_t matrix;
    ASSERT_TRUE(ParseTransform(c.text, &matrix)) << c.text;
    double x = 1, y = 2;
    cairo_matrix_transform_point(&matrix, &x, &y);
    EXPECT_NEAR(x, c.x, 1e-9) << c.text;
    EXPECT_NEAR(y, c.y, 1e-9) << c.text;
  }
  cairo_matrix_t matrix;
  // A wrong argument count, an unknown function name and an unclosed list must each fail. The
  // matrix is not read after a refusal, so nothing here depends on what is left in it.
  for (const char* bad : {"translate(1 2 3)", "skew(3)", "scale(", "matrix(1 0 0 1 0)"}) {
    EXPECT_FALSE(ParseTransform(bad, &matrix)) << bad;
  }
}

// The end point of every segment, to check where commands leave the pen.
std::vector<std::pair<double, double>> EndPoints(const PathData& path) {
  std::vector<std::pair<double, double>> points;
  std::size_t at = 0;
  for (const PathOp op : path.ops) {
    // A close has no coordinates of its own, so it must be skipped before the index moves.
    if (op == PathOp::kClose) continue;
    // Points lie in one flat array of x and y values. A curve takes three points, six numbers, and
    // the other operations one point. After a move and a curve the index is 8, so the curve ends
    // at points[6] and points[7].
    at += op == PathOp::kCurve ? 6 : 2;
    points.emplace_back(path.points[at - 2], path.points[at - 1]);
  }
  return points;
}

TEST(SubsetSyntaxTest, PathData) {
  using Points = std::vector<std::pair<double, double>>;
  struct Case {
    const char* d;
    Points ends;
  };
  // In the third path, the pairs after the first m are relative lines, giving (3,1) and (3,3). The
  // z returns the pen to (1,1), so the next m1 0 starts at (2,1). In "M10-5l.5.5" a minus sign or
  // a second decimal point is enough to separate two numbers.
  const Case cases[] = {
      {"M0 62H16.8V64H0Z", {{0, 62}, {16.8, 62}, {16.8, 64}, {0, 64}}},
      {"M-2,2 L2,-2 M0,8 L8,0", {{-2, 2}, {2, -2}, {0, 8}, {8, 0}}},
      {"m1 1 2 0 0 2z m1 0 1 1", {{1, 1}, {3, 1}, {3, 3}, {2, 1}, {3, 2}}},
      {"M10-5l.5.5", {{10, -5}, {10.5, -4.5}}},
      {"M 8,35 Q 8,6 13,6 T 20 20", {{8, 35}, {13, 6}, {20, 20}}},
      {"M0 0C1 1 2 2 3 3S5 5 6 6", {{0, 0}, {3, 3}, {6, 6}}},
      {"M50.4 9Q46.2 9 46.2 18", {{50.4, 9}, {46.2, 18}}},
  };
  for (const Case& c : cases) {
    PathData path;
    ASSERT_TRUE(ParsePathData(c.d, &path)) << c.d;
    const Points ends = EndPoints(path);
    // The sizes must match before the loop below indexes both lists.
    ASSERT_EQ(ends.size(), c.ends.size()) << c.d;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_NEAR(ends[i].first, c.ends[i].first, 1e-9) << c.d << " #" << i;
      EXPECT_NEAR(ends[i].second, c.ends[i].second, 1e-9) << c.d << " #" << i;
    }
  }
  // A path has to start with a move, coordinates come in pairs, numbers may not follow a close
  // without a new command, and an arc flag is only 0 or 1.
  for (const char* bad : {"L1 1", "M1", "M1 1 X", "M1 1 z 2 2", "M0 0 A1 1 0 2 0 3 3"}) {
    PathData path;
    EXPECT_FALSE(ParsePathData(bad, &path)) << bad;
  }
}

TEST(SubsetSyntaxTest, ArcsEndOnTheirEndPointAndStayOnTheEllipse) {
  // A half circle of radius 10 from (0,0) to (20,0), both sweeps, written
  // with compact flags.
  for (const char* d : {"M0 0A10 10 0 0 1 20 0", "M0 0a10,10,0,1,0,20,0", "M0 0A10 10 0 0120 0"}) {
    PathData path;
    ASSERT_TRUE(ParsePathData(d, &path)) << d;
    // One move and at least two segments, so that the loop below also checks a point between the
    // two ends of the arc.
    ASSERT_GE(path.ops.size(), 3u) << d;
    const auto ends = EndPoints(path);
    EXPECT_NEAR(ends.back().first, 20, 1e-9) << d;
    EXPECT_NEAR(ends.back().second, 0, 1e-9) << d;
    for (std::size_t i = 1; i < ends.size(); ++i) {
      // The end points are 20 apart, exactly the diameter, so the centre is (10, 0) for either
      // sweep and each joint must lie 10 away from it.
      EXPECT_NEAR(std::hypot(ends[i].first - 10, ends[i].second), 10, 1e-6) << d;
    }
  }
  // Radii too small for the end points are scaled up to reach them.
  PathData path;
  // The end points are 20 apart and need a radius of at least 10, so the radius of 1 has to grow
  // tenfold.
  ASSERT_TRUE(ParsePathData("M0 0A1 1 0 0 1 20 0", &path));
  EXPECT_NEAR(EndPoints(path).back().first, 20, 1e-9);
}

TEST(SubsetSyntaxTest, FontFamilies) {
  // Quotes and the spaces around commas are dropped, and the names are joined again with bare
  // commas.
  EXPECT_EQ(ParseFontFamilies("\"JetBrains Mono\",'Cascadia Mono', Menlo ,monospace"),
            "JetBrains Mono,Cascadia Mono,Menlo,monospace");
  // Runs of spaces inside an unquoted name shrink to one.
  EXPECT_EQ(ParseFontFamilies("DejaVu  Sans   Mono"), "DejaVu Sans Mono");
  for (const char* bad : {"", "a,,b", "\"open", "a;b", "a,"}) {
    EXPECT_EQ(ParseFontFamilies(bad), std::nullopt) << bad;
  }
}

TEST(SubsetSyntaxTest, StyleSheets) {
  std::vector<CssRule> rules;
  // The semicolon inside the quoted name must not end the declaration, and the last declaration of
  // a block may omit its own.
  ASSERT_TRUE(ParseStyleSheet(
      "/* c */ .kx.c { font-family: \"A;B\", monospace; font-size: 14px; }\n"
      ".kx text, .q{white-space:pre}\ntext{fill:#fff}",
      &rules));
  // A selector list is split into one rule per selector: .kx.c, .kx text, .q and text.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].parts.size(), 1u);
  // Classes written together stay in one part, because a single element must carry them all. A
  // space starts a new part, with the ancestor first and the element itself last.
  EXPECT_EQ(rules[0].parts[0].classes, (std::vector<std::string>{"kx", "c"}));
  EXPECT_EQ(rules[0].declarations[0].value, "\"A;B\", monospace");
  EXPECT_EQ(rules[1].parts.size(), 2u);
  EXPECT_EQ(rules[1].parts[1].type, "text");
  EXPECT_GT(rules[0].specificity, rules[1].specificity);  // two classes beat class + type
  EXPECT_GT(rules[1].specificity, rules[3].specificity);
  // One unsupported construct refuses the whole sheet instead of being skipped as a browser would
  // do, since dropping a rule could change the picture unnoticed.
  for (const char* bad : {"@keyframes k { 50% { opacity: 0 } }", ".a > .b{fill:red}",
                          ".a:hover{fill:red}", "#id{fill:red}", "[x]{fill:red}",
                          ".a{fill:red !important}", ".a{fill red}", ".a{fill:red"}) {
    std::vector<CssRule> refused;
    EXPECT_FALSE(ParseStyleSheet(bad, &refused)) << bad;
  }
}

// Both strings are pasted in unescaped, so callers pass ready markup. An empty style still
// produces an empty style element, which the reader has to accept.
std::string Doc(const std::string& style, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "width=\"100\" height=\"50\"><style>" + style + "</style>" + body + "</svg>";
}

TEST(SubsetReaderTest, CascadeOrder) {
  // Presentation attribute < rules by specificity, then order < style attribute.
  struct Case {
    const char* name;
    std::string style, body;
    Rgba fill;
  };
  const Rgba red{1, 0, 0, 1}, lime{0, 1, 0, 1}, blue{0, 0, 1, 1};
  // For "later rule of equal weight wins", the class attribute lists b before a, so the result can
  // only come from the order in the sheet. For the more specific rule, .g .a counts two classes
  // against one and wins although it comes first.
  const Case cases[] = {
      {"attribute alone", "", "<rect width=\"1\" height=\"1\" fill=\"#f00\"/>", red},
      {"rule beats attribute", "rect{fill:#0f0}", "<rect width=\"1\" height=\"1\" fill=\"#f00\"/>", lime},
      {"style attribute beats rule", ".a{fill:#0f0}",
       "<rect class=\"a\" width=\"1\" height=\"1\" style=\"fill:#00f\"/>", blue},
      {"later rule of equal weight wins", ".a{fill:#f00}.b{fill:#0f0}",
       "<rect class=\"b a\" width=\"1\" height=\"1\"/>", lime},
      {"more specific rule wins over a later one", ".g .a{fill:#00f}.a{fill:#f00}",
       "<g class=\"g\"><rect class=\"a\" width=\"1\" height=\"1\"/></g>", blue},
      {"descendant rule needs the ancestor", ".g .a{fill:#00f}",
       "<g><rect class=\"a\" width=\"1\" height=\"1\" fill=\"#f00\"/></g>", red},
      {"compound needs both classes", ".a.b{fill:#00f}",
       "<rect class=\"a\" width=\"1\" height=\"1\" fill=\"#0f0\"/>", lime},
      {"inherited from the group", "", "<g fill=\"#0f0\"><rect width=\"1\" height=\"1\"/></g>", lime},
      {"currentColor", "", "<g color=\"#00f\"><rect width=\"1\" height=\"1\" fill=\"currentColor\"/></g>", blue},
  };
  for (const Case& c : cases) {
    const std::optional<Document> document = ReadDocument(Doc(c.style, c.body));
    ASSERT_TRUE(document.has_value()) << c.name;
    // The rect may sit inside groups, so the loop goes down through first children until it
    // reaches a shape. at() throws on an empty list, which fails the test instead of reading past
    // the end.
    const Node* node = &document->children.at(0);
    while (node->kind == Node::Kind::kGroup) node = &node->children.at(0);
    // The colour is only worth comparing once the paint is known to be a plain colour.
    ASSERT_EQ(node->shape.fill.kind, Paint::Kind::kColor) << c.name;
    EXPECT_EQ(node->shape.fill.color, c.fill) << c.name;
  }
}

TEST(SubsetReaderTest, RulesOfSeveralStyleElementsKeepTheirValues) {
  // Short values, held inside the rule objects, must survive the rules of
  // a later style element being added.
  std::string sheets;
  // No element uses these forty classes. They only add rules between .a and .b, after the value of
  // .a has been stored.
  for (int i = 0; i < 40; ++i) sheets += "<style>.c" + std::to_string(i) + "{fill:#00f}</style>";
  const std::optional<Document> document = ReadDocument(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
      "<style>.a{fill:#f00}</style>" + sheets +
      "<style>.b{fill:#0f0}</style><rect class=\"a\" width=\"1\" height=\"1\"/>"
      "<rect class=\"b\" width=\"1\" height=\"1\"/></svg>");
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->children.size(), 2u);
  EXPECT_EQ(document->children[0].shape.fill.color, (Rgba{1, 0, 0, 1}));
  EXPECT_EQ(document->children[1].shape.fill.color, (Rgba{0, 1, 0, 1}));
}

TEST(SubsetReaderTest, SizesUnitsAndReferences) {
  const std::optional<Document> document = ReadDocument(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"200\" height=\"100\" viewBox=\"-10 0 100 50\">"
      "<defs><rect id=\"r\" width=\"50%\" height=\"10\"/></defs>"
      "<use xlink:href=\"#r\" x=\"3\" y=\"4\"/><rect display=\"none\" width=\"1\" height=\"1\"/>"
      "</svg>");
  ASSERT_TRUE(document.has_value());
  // The document size comes from width and height, not from the view box.
  EXPECT_FLOAT_EQ(document->size.width, 200);
  EXPECT_FLOAT_EQ(document->size.height, 100);
  // View box -10 0 100 50 into 200 x 100: scale 2, shifted by 20.
  EXPECT_DOUBLE_EQ(document->view_transform.xx, 2);
  // Both axes give the same scale, 200 / 100 and 100 / 50. The left edge at -10 must land on 0, so
  // the shift is 10 times 2.
  EXPECT_DOUBLE_EQ(document->view_transform.x0, 20);
  ASSERT_EQ(document->children.size(), 1u) << "defs and display:none draw nothing";
  // A use becomes a node with the referenced shape as its child, and its x and y turn into a
  // translation.
  const Node& use = document->children[0];
  ASSERT_TRUE(use.has_transform);
  EXPECT_DOUBLE_EQ(use.transform.x0, 3);
  EXPECT_DOUBLE_EQ(use.transform.y0, 4);
  const Node& rect = use.children.at(0);
  // 50% of the view box width.
  EXPECT_DOUBLE_EQ(rect.path.points[2], 50);
}

TEST(SubsetReaderTest, TextWhiteSpace) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  // With preserve, a tab and a newline each become one space and nothing is dropped, so "a\t\nb"
  // has two spaces between the letters. The default joins any run into one space and trims both
  // ends.
  const Case cases[] = {
      {"default collapses and trims", "<text>  a \n\t b  </text>", "a b"},
      {"preserve keeps every space", "<text xml:space=\"preserve\"> a\t\nb  </text>", " a  b  "},
      {"preserve inherited from a group", "<g xml:space=\"preserve\"><text>a  b</text></g>", "a  b"},
      {"white-space alone does not preserve", "<text style=\"white-space:pre\">a  b</text>", "a b"},
      {"entities", "<text>&lt;&amp;&gt;</text>", "<&>"},
  };
  for (const Case& c : cases) {
    const std::optional<Document> document = ReadDocument(Doc("", c.body));
    ASSERT_TRUE(document.has_value()) << c.name;
    const Node* node = &document->children.at(0);
    while (node->kind == Node::Kind::kGroup) node = &node->children.at(0);
    EXPECT_EQ(node->text, c.text) << c.name;
  }
}

TEST(SubsetReaderTest, MetadataIsNeverLookedInto) {
  // scrivette embeds recordings and logs this way.
  EXPECT_TRUE(ReadDocument(Doc("", "<metadata id=\"scrivette-logs\" data-format=\"text/plain\">"
                                   "<x:y xmlns:x=\"urn:x\"/>abc</metadata>"))
                  .has_value());
}

TEST(SubsetReaderTest, DeclaredEncodingIsHonoured) {
  // UTF-8 bytes of "é" read as Latin-1 are two characters.
  const std::optional<Document> document = ReadDocument(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
      "<text>\xC3\xA9</text></svg>");
  ASSERT_TRUE(document.has_value());
  // The bytes C3 and A9 are read as U+00C3 and U+00E9's Latin-1 neighbour U+00A9, and each takes
  // two bytes when the node text is stored as UTF-8.
  EXPECT_EQ(document->children.at(0).text, "\xC3\x83\xC2\xA9");
}

TEST(SubsetReaderTest, RefusesWhatItCannotDraw) {
  // The tag is left open on purpose, so that each case can append its attributes and then close
  // it.
  const std::string rect = "<rect width=\"1\" height=\"1\"";
  // Some cases are about references rather than syntax: a use inside its own target, a pattern
  // painted with itself, an id that does not exist, and an id that names a gradient where a clip
  // path is needed. The svg without a namespace is refused as well.
  const std::string refused[] = {
      Doc("", rect + " onclick=\"x()\"/>"),
      Doc("", rect + " stroke-dasharray=\"2\"/>"),
      Doc("", rect + " fill=\"url(#none)\"/>"),
      Doc("", "<g id=\"a\"><use href=\"#a\"/></g>"),
      Doc("", "<text><tspan>a</tspan></text>"),
      Doc("", "<text x=\"10%\">a</text>"),
      Doc("", "<text text-anchor=\"middle\">a</text>"),
      Doc("", "<text stroke=\"#fff\">a</text>"),
      Doc("", "<pattern id=\"p\" width=\"8\" height=\"8\"/>" + rect + " fill=\"url(#p)\"/>"),
      Doc("", "<pattern id=\"p\" patternUnits=\"userSpaceOnUse\" width=\"8\" height=\"8\">" + rect +
                  " fill=\"url(#p)\"/></pattern>" + rect + " fill=\"url(#p)\"/>"),
      "<svg xmlns=\"http://www.w3.org/2000/svg\" preserveAspectRatio=\"none\"/>",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10vw\"/>",
      "<svg width=\"10\" height=\"10\"/>",
      // Clip paths: rectangles in user space on groups only.
      Doc("", "<clipPath id=\"c\" clipPathUnits=\"objectBoundingBox\">" + rect +
                  "/></clipPath><g clip-path=\"url(#c)\"/>"),
      Doc("", "<clipPath id=\"c\"><circle r=\"1\"/></clipPath><g clip-path=\"url(#c)\"/>"),
      Doc("", "<clipPath id=\"c\">" + rect + " transform=\"scale(2)\"/></clipPath>"
                  "<g clip-path=\"url(#c)\"/>"),
      Doc("", "<clipPath id=\"c\" transform=\"scale(2)\">" + rect +
                  "/></clipPath><g clip-path=\"url(#c)\"/>"),
      Doc("", "<clipPath id=\"c\">" + rect + "/></clipPath>" + rect + " clip-path=\"url(#c)\"/>"),
      Doc("", "<g clip-path=\"url(#missing)\"/>"),
      Doc("", "<linearGradient id=\"c\"/><g clip-path=\"url(#c)\"/>"),
  };
  for (const std::string& svg : refused) EXPECT_FALSE(ReadDocument(svg).has_value()) << svg;
}

TEST(SubsetReaderTest, UseExpansionIsBounded) {
  // Ten levels of ten copies: far beyond any screen, refused before any
  // drawing rather than expanded.
  std::string defs = "<rect id=\"l0\" width=\"1\" height=\"1\"/>";
  // Each level holds ten uses of the level below, so #l3 expands to 1,000 rectangles and #l6 to
  // 1,000,000.
  for (int level = 1; level <= 6; ++level) {
    defs += "<g id=\"l" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) defs += "<use href=\"#l" + std::to_string(level - 1) + "\"/>";
    defs += "</g>";
  }
  EXPECT_FALSE(ReadDocument(Doc("", "<defs>" + defs + "</defs><use href=\"#l6\"/>")).has_value());
  // The definitions are the same as above, which shows that the limit counts what is expanded and
  // not what is defined.
  EXPECT_TRUE(ReadDocument(Doc("", "<defs>" + defs + "</defs><use href=\"#l3\"/>")).has_value());
}

std::string ReadData(const std::string& file) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, which the caller has to check.
  std::ifstream in(std::string(SCRIVETTE_TEST_DATA) + "/" + file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SubsetReaderTest, DamagedDocumentsAreReadOrRefusedAndDrawnSafely) {
  // Seeded damage to real stills: bytes dropped, repeated or replaced by
  // characters that matter to the syntaxes. Whatever is accepted must lay
  // out and draw without touching memory it does not own (run under the
  // sanitizers).
  static constexpr char kInteresting[] = "<>\"'#;:{}()., -.0123456789e%/=aAzZ\n";
  const std::string sources[] = {ReadData("svg/golden/box_and_blocks.svg"),
                                 ReadData("svg/golden/mask_and_crop.svg"),
                                 ReadData("rastrel/chrome_windows.svg")};
  // The fixed seed makes a failure repeatable. The raw output is reduced with % because the
  // standard fixes the sequence of mt19937 but not the results of the distribution classes.
  std::mt19937 random(20261217);
  std::size_t accepted = 0;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 48, 32);
  for (const std::string& source : sources) {
    ASSERT_FALSE(source.empty());
    for (int round = 0; round < 400; ++round) {
      std::string damaged = source;
      const int edits = 1 + static_cast<int>(random() % 2);
      // The first edit can erase everything that is left, and the next would then take a remainder
      // by zero.
      for (int e = 0; e < edits && !damaged.empty(); ++e) {
        const std::size_t at = random() % damaged.size();
        // Between 1 and 8 bytes, cut short at the end of the text: 3 bytes before the end, a draw
        // of 8 becomes 3.
        const std::size_t span = std::min<std::size_t>(1 + random() % 8, damaged.size() - at);
        switch (random() % 3) {
          case 0: damaged.erase(at, span); break;
          case 1: damaged.insert(at, damaged.substr(at, span)); break;
          // The size of the array includes the closing null, which is left out of the choice.
          default: damaged[at] = kInteresting[random() % (sizeof(kInteresting) - 1)]; break;
        }
      }
      const std::optional<Document> document = ReadDocument(damaged);
      if (!document) continue;
      // Counts documents that were read, including those that the layout below then declines.
      ++accepted;
      LaidOutText text;
      if (!text.LayOut(*document, SharedFontDatabase())) continue;
      // Each document gets a new context, because a cairo error or a changed transform stays with
      // its context.
      cairo_t* cr = cairo_create(surface);
      // Fits the document to the small surface whatever size it declares; a 480 by 320 document is
      // scaled by 0.1 on both axes.
      cairo_scale(cr, 48.0 / document->size.width, 32.0 / document->size.height);
      DrawDocument(cr, *document, text);
      cairo_destroy(cr);
    }
  }
  cairo_surface_destroy(surface);
  // Enough damage leaves a readable document for the drawing to be tried.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace scrivette::rastrel::subset
