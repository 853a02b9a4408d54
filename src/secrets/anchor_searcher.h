// ASCII case-insensitive multi-string search over UTF-8 text: one pass of an
// Aho-Corasick automaton that reports, in ascending order, every position at
// which at least one of the strings begins. Built once (or ahead of time, in
// constant tables); read by any number of threads; a search allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace scrivette::secrets {

class AnchorSearcher {
 public:
  // Longest string the start report supports: starts are confirmed once the
  // longest string beginning there could have ended.
  static constexpr size_t kMaxLength = 63;

  // `strings` are compared with ASCII letters folded; every other byte
  // (including every byte outside ASCII) must be equal. Each string is 1 to
  // kMaxLength bytes; strings need not be lower case.
  explicit AnchorSearcher(const std::vector<std::string_view>& strings);

  // The automaton's tables. `next` has `states` rows of 64 byte classes,
  // failure links folded in; bit L-1 of `ends` says that a string of length
  // L ends at a state; `depth` is a state's trie depth and `string_at` the
  // string that ends exactly at its trie node, or -1.
  struct Tables {
    size_t max_length = 0;
    size_t states = 0;
    const uint8_t* byte_class = nullptr;  // 256 entries
    const uint16_t* next = nullptr;
    const uint64_t* ends = nullptr;
    const uint8_t* depth = nullptr;
    const int16_t* string_at = nullptr;
  };
  // A searcher over tables built ahead of time (from the same strings by
  // the same construction), which must outlive it.
  explicit AnchorSearcher(const Tables& tables) : t_(tables) {}

  AnchorSearcher(const AnchorSearcher&) = delete;
  AnchorSearcher& operator=(const AnchorSearcher&) = delete;
  AnchorSearcher(AnchorSearcher&&) = default;

  const Tables& tables() const { return t_; }

  // Calls `on_start(pos)` for every position at which some string begins,
  // in ascending order; `on_start` returns false to stop the search.
  template <typename Fn>
  void ForEachStart(std::string_view text, Fn&& on_start) const;

  // The lowest position at or after `from` at which some string begins, or
  // npos.
  size_t FindFirst(std::string_view text, size_t from) const;

  // Calls `on_match(index)` for every string that matches at `pos`, longest
  // first (strings matching at one position are prefixes of one another).
  template <typename Fn>
  void ForEachMatchAt(std::string_view text, size_t pos, Fn&& on_match) const;

 private:
  int Next(int state, unsigned char byte) const {
    return t_.next[(static_cast<size_t>(state) << kClassBits) | t_.byte_class[byte]];
  }

  // Rows of the transition table are 64 classes wide, so that finding a row
  // is a shift rather than a multiplication on the search's critical path.
  static constexpr int kClassBits = 6;

  Tables t_;
  // The storage of tables built by the constructor from strings (moving a
  // vector keeps its buffer, so `t_` stays valid when the searcher moves).
  std::vector<uint8_t> byte_class_;
  std::vector<uint16_t> next_;
  std::vector<uint64_t> ends_;
  std::vector<uint8_t> depth_;
  std::vector<int16_t> string_at_;
};

template <typename Fn>
void AnchorSearcher::ForEachStart(std::string_view text, Fn&& on_start) const {
  // Bit d of `pending` stands for a string beginning d bytes before the
  // current one. A start is final once d reaches max_length - 1: no string
  // beginning there can still be under way.
  const size_t horizon = t_.max_length - 1;
  const uint64_t final_bit = uint64_t{1} << horizon;
  uint64_t pending = 0;
  size_t state = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // In locals: `on_start` could change memory the compiler cannot rule out,
  // and the tables would be reloaded after each call otherwise.
  const uint16_t* next = t_.next;
  const uint8_t* byte_class = t_.byte_class;
  const uint64_t* ends = t_.ends;
  for (size_t i = 0; i < n; ++i) {
    state = next[(state << kClassBits) | byte_class[bytes[i]]];
    pending = (pending << 1) | ends[state];
    if (pending & final_bit) {
      pending &= ~final_bit;
      if (!on_start(i - horizon)) return;
    }
  }
  // The text ended: every start still pending is final, oldest first.
  for (size_t d = horizon; d-- > 0;) {
    if ((pending >> d) & 1) {
      if (n < d + 1) continue;
      if (!on_start(n - 1 - d)) return;
    }
  }
}

template <typename Fn>
void AnchorSearcher::ForEachMatchAt(std::string_view text, size_t pos, Fn&& on_match) const {
  int found[kMaxLength];
  int count = 0;
  int state = 0;
  for (size_t i = pos; i < text.size() && i - pos < t_.max_length; ++i) {
    state = Next(state, static_cast<unsigned char>(text[i]));
    // Off the trie path: the automaton fell back to a shorter suffix.
    if (t_.depth[state] != i - pos + 1) break;
    if (t_.string_at[state] >= 0) found[count++] = t_.string_at[state];
  }
  while (count > 0) on_match(found[--count]);
}

}  // namespace scrivette::secrets
