// Text files as they arrive: UTF-8 unless a byte-order mark at the start
// names UTF-16 or UTF-32 (either byte order), turned into the UTF-8 text the
// rest of the system works on. The mark itself is not part of the text;
// malformed sequences become U+FFFD.
#pragma once

#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

namespace scrivette::text {

enum class TextEncoding { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };

// The encoding the mark at the start of `bytes` selects and the mark's
// length (UTF-8 and 0 without a mark). FF FE 00 00 is UTF-32 little endian.
std::pair<TextEncoding, size_t> DetectByteOrderMark(std::string_view bytes);

// A whole file's bytes as UTF-8 text, the mark removed. UTF-8 bytes are
// handed on as they are (valid or not).
std::string DecodeText(std::string_view bytes);

// Reads another stream and hands out its text as UTF-8, chunk by chunk, so
// that a large file is never held whole.
class Utf8DecodingStreambuf : public std::streambuf {
 public:
  explicit Utf8DecodingStreambuf(std::istream& source) : source_(source) {}

 protected:
  int_type underflow() override;

 private:
  bool Fill();
  void DecodeUnits(bool at_end);

  std::istream& source_;
  bool started_ = false;
  bool ended_ = false;
  TextEncoding encoding_ = TextEncoding::kUtf8;
  std::string raw_;      // bytes read but not decoded yet
  std::string decoded_;  // what the reader is handed
  char32_t high_surrogate_ = 0;
};

}  // namespace scrivette::text
