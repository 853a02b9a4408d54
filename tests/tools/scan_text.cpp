// scan_text [--early] [--list-rules] [FILE]
//
// Scans FILE (or stdin) with the built-in secret rules and prints one line
// per finding: "ruleId start end", the offsets in UTF-16 code units of the
// text, end exclusive, in the order the scanner reported them. --early scans
// in early mode. --list-rules prints the rule table instead: one line per
// rule index, "index id".
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.h"
#include "secrets/vador_avaza.h"

int main(int argc, char** argv) {
  using scrivette::VadorAvaza;
  bool early = false;
  bool list = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--early") {
      early = true;
    } else if (arg == "--list-rules") {
      list = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      std::cerr << "usage: scan_text [--early] [--list-rules] [FILE]\n";
      return 2;
    } else {
      path = arg;
    }
  }
  if (list) {
    for (int i = 0; i < VadorAvaza::kRuleCount; ++i) {
      std::cout << i << ' ' << VadorAvaza::GetRuleId(static_cast<uint16_t>(i)) << '\n';
    }
    return 0;
  }
  std::string text;
  if (path.empty() || path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "scan_text: cannot read " << path << '\n';
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<scrivette::VadorAvazaFinding> findings;
  VadorAvaza::Scan(text, &findings,
                   early ? scrivette::VadorAvazaScanMode::kEarly : scrivette::VadorAvazaScanMode::kNormal);
  // Offsets are written in UTF-16 units, the unit a finding is counted in
  // outside the scanner; an invalid byte counts as one unit (U+FFFD).
  std::vector<size_t> units(text.size() + 1, 0);
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = 0;
    scrivette::text::NextCodePoint(text, pos, cp);
    for (size_t i = start; i < pos; ++i) units[i] = count;
    count += scrivette::text::Utf16Units(cp);
  }
  units[text.size()] = count;
  for (const auto& f : findings) {
    std::cout << f.rule_id << ' ' << units[f.start] << ' ' << units[f.end] << '\n';
  }
  return 0;
}
