#include "secrets/anchor_searcher.h"

#include <deque>
#include <stdexcept>

#include "secrets/text_classes.h"

namespace scrivette::secrets {

// The generator of the rule table builds the same tables the same way
// (generate_rules.py, anchor_automaton); a test holds the two together.
AnchorSearcher::AnchorSearcher(const std::vector<std::string_view>& strings) {
  // Byte classes: every byte that occurs in some string gets its own class,
  // ASCII letters folded; all other bytes share class 0, which leads back
  // to the root from everywhere.
  byte_class_.assign(256, 0);
  size_t max_length = 0;
  size_t classes = 1;
  for (std::string_view s : strings) {
    if (s.empty() || s.size() > kMaxLength) {
      throw std::invalid_argument("search strings must be 1 to 63 bytes long");
    }
    max_length = std::max(max_length, s.size());
    for (char c : s) {
      auto folded = static_cast<unsigned char>(FoldAscii(c));
      if (byte_class_[folded] == 0) byte_class_[folded] = static_cast<uint8_t>(classes++);
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) byte_class_[c] = byte_class_[c + 32];
  if (classes > (size_t{1} << kClassBits)) throw std::invalid_argument("too many distinct bytes");

  // Trie.
  std::vector<std::vector<int>> child(1, std::vector<int>(classes, -1));
  depth_.assign(1, 0);
  string_at_.assign(1, -1);
  for (size_t k = 0; k < strings.size(); ++k) {
    int state = 0;
    for (char c : strings[k]) {
      int cls = byte_class_[static_cast<unsigned char>(c)];
      if (child[state][cls] < 0) {
        child[state][cls] = static_cast<int>(child.size());
        child.emplace_back(classes, -1);
        depth_.push_back(static_cast<uint8_t>(depth_[state] + 1));
        string_at_.push_back(-1);
      }
      state = child[state][cls];
    }
    string_at_[state] = static_cast<int16_t>(k);
  }
  if (child.size() > 65535) throw std::invalid_argument("too many search states");

  // Number the states breadth-first: the shallow states, where the search
  // spends nearly all its time, then share a few cache lines of the table.
  {
    std::vector<int> order;
    std::vector<int> renumber(child.size(), -1);
    order.push_back(0);
    renumber[0] = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      for (int c : child[order[k]]) {
        if (c >= 0 && renumber[c] < 0) {
          renumber[c] = static_cast<int>(order.size());
          order.push_back(c);
        }
      }
    }
    std::vector<std::vector<int>> child2(child.size());
    std::vector<uint8_t> depth2(child.size());
    std::vector<int16_t> string2(child.size());
    for (size_t old_id = 0; old_id < child.size(); ++old_id) {
      int id = renumber[old_id];
      child2[id] = child[old_id];
      for (int& c : child2[id]) {
        if (c >= 0) c = renumber[c];
      }
      depth2[id] = depth_[old_id];
      string2[id] = string_at_[old_id];
    }
    child.swap(child2);
    depth_.swap(depth2);
    string_at_.swap(string2);
  }

  // Breadth-first: fail links folded into a complete transition table, and
  // the lengths of all strings that end at a state through its suffixes.
  const size_t states = child.size();
  const size_t row = size_t{1} << kClassBits;
  next_.assign(states * row, 0);
  ends_.assign(states, 0);
  std::vector<int> fail(states, 0);
  std::deque<int> queue;
  for (size_t cls = 0; cls < classes; ++cls) {
    int c = child[0][cls];
    if (c > 0) {
      next_[cls] = static_cast<uint16_t>(c);  // row 0
      queue.push_back(c);
    }
  }
  while (!queue.empty()) {
    int s = queue.front();
    queue.pop_front();
    ends_[s] = ends_[fail[s]];
    if (string_at_[s] >= 0) ends_[s] |= uint64_t{1} << (depth_[s] - 1);
    for (size_t cls = 0; cls < classes; ++cls) {
      int c = child[s][cls];
      size_t slot = static_cast<size_t>(s) * row + cls;
      if (c >= 0) {
        fail[c] = next_[static_cast<size_t>(fail[s]) * row + cls];
        next_[slot] = static_cast<uint16_t>(c);
        queue.push_back(c);
      } else {
        next_[slot] = next_[static_cast<size_t>(fail[s]) * row + cls];
      }
    }
  }
  t_ = {max_length,        states,       byte_class_.data(), next_.data(),
        ends_.data(),      depth_.data(), string_at_.data()};
}

size_t AnchorSearcher::FindFirst(std::string_view text, size_t from) const {
  if (from >= text.size()) return std::string_view::npos;
  size_t found = std::string_view::npos;
  ForEachStart(text.substr(from), [&](size_t pos) {
    found = from + pos;
    return false;
  });
  return found;
}

}  // namespace scrivette::secrets
