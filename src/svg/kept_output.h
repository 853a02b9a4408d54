// The output events of a recording kept for one replay from the start,
// compressed a block of whole events at a time. A still keeps them in case
// it has to draw an earlier screen than the last; a program's output repeats
// itself so much that a long run then costs a small part of its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace scrivette::svg {

class KeptOutput {
 public:
  KeptOutput();
  ~KeptOutput();
  KeptOutput(const KeptOutput&) = delete;
  KeptOutput& operator=(const KeptOutput&) = delete;

  void Add(std::string_view data);
  size_t size() const { return count_; }
  // Hands the first `count` events (all of them when there are fewer) to
  // `each`, in order, each whole as it was added.
  void Replay(size_t count, const std::function<void(std::string_view)>& each) const;
  // The bytes held: blocks, the open block and the compressor's scratch.
  size_t MemoryBytes() const;
  void clear();

 private:
  // Raw bytes of whole events after which the open block is sealed.
  static constexpr size_t kBlockBytes = size_t{256} << 10;

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t stored = 0;  // bytes held
    size_t size = 0;    // bytes of events they stand for
    size_t events = 0;
    bool compressed = false;
  };

  void Seal();

  // Each event as its length (7 bits a byte, low bits first) and its bytes.
  std::string open_;
  size_t open_events_ = 0;
  std::vector<Block> blocks_;
  size_t stored_ = 0;
  size_t count_ = 0;
  libdeflate_compressor* compressor_ = nullptr;
  std::unique_ptr<char[]> scratch_;
  size_t scratch_size_ = 0;
};

}  // namespace scrivette::svg
