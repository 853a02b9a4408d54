/*
 * Turns the bytes of a text file into UTF-8, in one call or through a stream buffer. Both ways let
 * the mark at the start choose the encoding and share one decoder for 16- and 32-bit units; input
 * taken as UTF-8 is passed on unchecked. In the stream buffer, underflow calls Fill, which appends
 * chunks to raw_ and has DecodeUnits move them to decoded_, the get area. A unit or surrogate pair
 * cut by a chunk border waits in raw_ or high_surrogate_ for the next chunk.
 */
#include "common/text_decoding.h"

#include "common/text.h"

namespace scrivette::text {
namespace {

constexpr size_t kChunk = 64 * 1024;

size_t UnitSize(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf16Le:
    case TextEncoding::kUtf16Be:
      return 2;
    case TextEncoding::kUtf32Le:
    case TextEncoding::kUtf32Be:
      return 4;
    default:
      return 1;
  }
}

uint32_t ReadUnit(const unsigned char* p, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf16Le:
      return p[0] | (p[1] << 8);
    case TextEncoding::kUtf16Be:
      return (p[0] << 8) | p[1];
    case TextEncoding::kUtf32Le:
      // The top byte is widened to unsigned first: a promoted int shifted by 24 would run into the
      // sign bit for bytes from 0x80 up.
      return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    case TextEncoding::kUtf32Be:
      return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    default:
      return p[0];
  }
}

// Decodes the whole units of `bytes` (UTF-16 or UTF-32) into `out`; returns
// how many bytes were used. A high surrogate waiting for its pair is kept in
// `high`.
size_t DecodeWideUnits(std::string_view bytes, TextEncoding encoding, char32_t& high,
                       std::string& out) {
  const size_t unit = UnitSize(encoding);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t used = 0;
  // Stops before a partial unit: 5 bytes of UTF-16 give used = 4, and the caller decides about the
  // last byte.
  for (; used + unit <= bytes.size(); used += unit) {
    uint32_t value = ReadUnit(p + used, encoding);
    if (unit == 4) {
      AppendUtf8(out, value);  // surrogates and values past U+10FFFF become U+FFFD
      continue;
    }
    if (value >= 0xD800 && value <= 0xDBFF) {
      if (high != 0) AppendUtf8(out, kReplacementChar);
      high = value;
      continue;
    }
    if (value >= 0xDC00 && value <= 0xDFFF) {
      if (high != 0) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (value - 0xDC00));
        high = 0;
      } else {
        AppendUtf8(out, kReplacementChar);
      }
      continue;
    }
    if (high != 0) {
      AppendUtf8(out, kReplacementChar);
      high = 0;
    }
    AppendUtf8(out, value);
  }
  return used;
}

}  // namespace

std::pair<TextEncoding, size_t> DetectByteOrderMark(std::string_view bytes) {
  // Must come before the UTF-16 test, since FF FE begins both marks. The explicit length keeps the
  // two zero bytes, at which a plain literal would end.
  if (bytes.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4)) return {TextEncoding::kUtf32Le, 4};
  if (bytes.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) return {TextEncoding::kUtf32Be, 4};
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {TextEncoding::kUtf8, 3};
  if (bytes.substr(0, 2) == "\xFF\xFE") return {TextEncoding::kUtf16Le, 2};
  if (bytes.substr(0, 2) == "\xFE\xFF") return {TextEncoding::kUtf16Be, 2};
  return {TextEncoding::kUtf8, 0};
}

std::string DecodeText(std::string_view bytes) {
  auto [encoding, mark] = DetectByteOrderMark(bytes);
  bytes.remove_prefix(mark);
  if (encoding == TextEncoding::kUtf8) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  char32_t high = 0;
  size_t used = DecodeWideUnits(bytes, encoding, high, out);
  // A cut-off end yields one U+FFFD, even when a high surrogate and a stray byte are both left.
  if (high != 0 || used < bytes.size()) AppendUtf8(out, kReplacementChar);
  return out;
}

bool Utf8DecodingStreambuf::Fill() {
  decoded_.clear();
  // A chunk may decode to nothing, such as a mark alone or a lone high surrogate, and underflow
  // reads *gptr() after a true result, so the loop runs until there is text or the source has
  // ended.
  while (decoded_.empty()) {
    if (ended_) return false;
    char chunk[kChunk];
    source_.read(chunk, sizeof chunk);
    std::streamsize got = source_.gcount();
    raw_.append(chunk, static_cast<size_t>(got));
    bool at_end = got < static_cast<std::streamsize>(sizeof chunk);
    if (!started_) {
      // Four bytes tell every mark apart (FF FE starts two of them).
      if (raw_.size() < 4 && !at_end) continue;
      auto [encoding, mark] = DetectByteOrderMark(raw_);
      encoding_ = encoding;
      raw_.erase(0, mark);
      started_ = true;
    }
    DecodeUnits(at_end);
    if (at_end) ended_ = true;
  }
  // The get area points into decoded_, which must stay untouched until the reader has used it up.
  setg(decoded_.data(), decoded_.data(), decoded_.data() + decoded_.size());
  return true;
}

void Utf8DecodingStreambuf::DecodeUnits(bool at_end) {
  if (encoding_ == TextEncoding::kUtf8) {
    decoded_.swap(raw_);
    raw_.clear();
    return;
  }
  size_t used = DecodeWideUnits(raw_, encoding_, high_surrogate_, decoded_);
  raw_.erase(0, used);
  if (at_end && (high_surrogate_ != 0 || !raw_.empty())) {
    AppendUtf8(decoded_, kReplacementChar);
    high_surrogate_ = 0;
    raw_.clear();
  }
}

Utf8DecodingStreambuf::int_type Utf8DecodingStreambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!Fill()) return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

}  // namespace scrivette::text
