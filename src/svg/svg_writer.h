// The one output path of the SVG renderers: text and numbers are appended
// to a buffer that is either the caller's string or flushed to a stream in
// large blocks. Numbers use the shared invariant formats ("0.###" for
// geometry, "0.######" for key times).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace scrivette::svg {

class SvgWriter {
 public:
  // Appends into `out` (the string form of a render).
  explicit SvgWriter(std::string& out);
  // Buffers and writes to `out` in blocks; the stream stays the caller's.
  explicit SvgWriter(std::ostream& out);
  ~SvgWriter();
  SvgWriter(const SvgWriter&) = delete;
  SvgWriter& operator=(const SvgWriter&) = delete;

  SvgWriter& Append(std::string_view text) {
    buf_->append(text);
    MaybeFlush();
    return *this;
  }
  SvgWriter& Append(const char* text) { return Append(std::string_view(text)); }
  SvgWriter& Append(char c) {
    buf_->push_back(c);
    return *this;
  }
  // "0.###".
  SvgWriter& Append(double value);
  // At most `max_decimals` decimals ("0.######" with 6).
  SvgWriter& Append(double value, int max_decimals);
  SvgWriter& Append(int value) { return AppendInteger(value); }
  SvgWriter& Append(int64_t value) { return AppendInteger(value); }
  SvgWriter& Append(size_t value) {
    return AppendInteger(static_cast<int64_t>(value));
  }
  // XML-escaped text (see AppendEscaped below).
  SvgWriter& AppendEscaped(std::string_view text);

  // Writes buffered text to the stream (no-op in string mode).
  void Flush();

 private:
  static constexpr size_t kFlushThreshold = 1 << 16;
  SvgWriter& AppendInteger(int64_t value);
  void MaybeFlush() {
    if (sink_ != nullptr && buf_->size() >= kFlushThreshold) Flush();
  }

  std::string own_;
  std::string* buf_;
  std::ostream* sink_ = nullptr;
};

// Appends `text` with & < > " ' escaped in that order's entities, and with
// every character XML 1.0 does not allow (C0 controls other than tab, LF and
// CR; U+FFFE, U+FFFF; invalid UTF-8) written as U+FFFD.
void AppendEscaped(std::string& out, std::string_view text);
std::string EscapeText(std::string_view text);

// The number formats on their own.
std::string Format(double value);

}  // namespace scrivette::svg
