#include <algorithm>
#include <memory>
#include <vector>

#include "secrets/rule_table.h"
#include "secrets/text_classes.h"
#include "secrets/vador_avaza.h"

namespace scrivette::secrets {

// Hits of one scan's anchor pass, and their index by anchor. Kept per thread
// and reused, so that a scan allocates only while its hits outgrow what the
// thread's earlier scans needed.
struct HitScratch {
  std::vector<size_t> positions;
  std::vector<uint16_t> anchors;
  std::vector<size_t> by_anchor;            // positions grouped by anchor
  std::vector<uint32_t> offsets;            // kAnchorCount + 1 group starts
  bool indexed = false;

  void Clear() {
    positions.clear();
    anchors.clear();
    indexed = false;
  }
};

namespace {

// A thread's free scratch objects: a scan takes one and gives it back, so
// that scans nested on one thread (a test's sink beside a scan) never share.
std::vector<std::unique_ptr<HitScratch>>& FreeScratch() {
  thread_local std::vector<std::unique_ptr<HitScratch>> pool;
  return pool;
}

}  // namespace

ScanFacts::ScanFacts(std::string_view text) : text_(text) {
  auto& pool = FreeScratch();
  if (pool.empty()) {
    hits_ = new HitScratch;
  } else {
    hits_ = pool.back().release();
    pool.pop_back();
  }
  hits_->Clear();
}

ScanFacts::~ScanFacts() { FreeScratch().emplace_back(hits_); }

bool ScanFacts::HasNonAsciiWord() {
  if (non_ascii_word_ < 0) {
    non_ascii_word_ = 0;
    for (size_t i = 0; i < text_.size();) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      CodePoint cp = DecodeAt(text_, i);
      if (IsWordCodePoint(cp.value)) {
        non_ascii_word_ = 1;
        break;
      }
      i += cp.length;
    }
  }
  return non_ascii_word_ == 1;
}

bool ScanFacts::HasAsciiCaseFolds() {
  if (case_folds_ < 0) {
    case_folds_ = text_.find("\xC5\xBF") != std::string_view::npos ||
                  text_.find("\xE2\x84\xAA") != std::string_view::npos;
  }
  return case_folds_ == 1;
}

void ScanFacts::RecordHit(size_t position, int anchor) {
  hits_->positions.push_back(position);
  hits_->anchors.push_back(static_cast<uint16_t>(anchor));
  hits_->indexed = false;
}

const size_t* ScanFacts::HitsOf(int anchor, size_t* count) {
  HitScratch& h = *hits_;
  if (!h.indexed) {
    // Counting sort by anchor; positions stay ascending within an anchor.
    h.offsets.assign(kAnchorCount + 1, 0);
    for (uint16_t a : h.anchors) ++h.offsets[a + 1];
    for (int a = 0; a < kAnchorCount; ++a) h.offsets[a + 1] += h.offsets[a];
    h.by_anchor.resize(h.positions.size());
    std::vector<uint32_t>& next = h.offsets;  // advanced below, restored after
    for (size_t i = 0; i < h.positions.size(); ++i) h.by_anchor[next[h.anchors[i]]++] = h.positions[i];
    // Each group's cursor now stands at the next group's start: shift back.
    for (int a = kAnchorCount; a > 0; --a) next[a] = next[a - 1];
    next[0] = 0;
    h.indexed = true;
  }
  *count = h.offsets[anchor + 1] - h.offsets[anchor];
  return h.by_anchor.data() + h.offsets[anchor];
}

}  // namespace scrivette::secrets
