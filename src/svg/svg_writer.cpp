/*
 * Collects SVG text in a buffer and formats numbers and escaped text into it. The buffer is either
 * the caller's string, which then simply grows, or an internal one that is passed on to a stream.
 * Stream users should call Flush at the end, because only that reports a failed final write.
 */
#include "svg/svg_writer.h"

#include <charconv>
#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"

namespace scrivette::svg {

SvgWriter::SvgWriter(std::string& out) : buf_(&out) {}

// Room beyond the flush threshold lets an append cross it without growing the buffer at once.
SvgWriter::SvgWriter(std::ostream& out) : buf_(&own_), sink_(&out) {
  own_.reserve(kFlushThreshold + 4096);
}

SvgWriter::~SvgWriter() {
  if (sink_ == nullptr) return;
  try {
    Flush();
  } catch (...) {
    // A destructor must not throw; callers that care call Flush themselves.
  }
}

void SvgWriter::Flush() {
  if (sink_ == nullptr || own_.empty()) return;
  sink_->write(own_.data(), static_cast<std::streamsize>(own_.size()));
  // Cleared before the check, so that the destructor does not write the same bytes again after a
  // failure.
  own_.clear();
  if (!*sink_) throw IoError("Failed to write the SVG output.");
}

SvgWriter& SvgWriter::Append(double value) { return Append(value, 3); }

SvgWriter& SvgWriter::Append(double value, int max_decimals) {
  // Whole numbers are the common case (cell multiples at integral font
  // sizes) and print the same in every format; skip the general path.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    if (value == 0) {
      buf_->push_back('0');
      MaybeFlush();
      return *this;
    }
    return AppendInteger(static_cast<int64_t>(value));
  }
  numbers::AppendMaxDecimals(*buf_, value, max_decimals);
  MaybeFlush();
  return *this;
}

SvgWriter& SvgWriter::AppendInteger(int64_t value) {
  // The longest int64_t value takes 20 characters, sign included.
  char tmp[24];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, value);
  if (ec != std::errc()) {
    throw InvalidOperationError("Unable to format SVG integer value.");
  }
  buf_->append(tmp, end);
  MaybeFlush();
  return *this;
}

SvgWriter& SvgWriter::AppendEscaped(std::string_view text) {
  svg::AppendEscaped(*buf_, text);
  MaybeFlush();
  return *this;
}

// Copies unchanged stretches in one piece and breaks them only where something is replaced. For
// "a<b" it appends "a", then "&lt;", then "b". Both quote characters are escaped, so the result
// fits attributes as well as text.
void AppendEscaped(std::string& out, std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  size_t plain_start = 0;
  auto flush_plain = [&](size_t upto) {
    if (upto > plain_start) out.append(s.data() + plain_start, upto - plain_start);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* entity = nullptr;
      switch (c) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default:
          // XML 1.0 forbids the other control characters even as references, so they become
          // U+FFFD.
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            entity = kReplacement.data();
          }
      }
      if (entity != nullptr) {
        flush_plain(i);
        out.append(entity);
        plain_start = i + 1;
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = 0;
    text::NextCodePoint(s, i, cp);
    // U+FFFE and U+FFFF are not XML characters. A decoded U+FFFD whose bytes differ from the real
    // one marks malformed UTF-8; a genuine one stays in the plain stretch.
    bool bad = cp == 0xFFFE || cp == 0xFFFF ||
               (cp == text::kReplacementChar &&
                std::string_view(s.data() + start, i - start) != kReplacement);
    if (bad) {
      flush_plain(start);
      out.append(kReplacement);
      plain_start = i;
    }
  }
  // Appends what follows the last replacement, or the whole text if there was none.
  flush_plain(s.size());
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string Format(double value) {
  std::string out;
  SvgWriter w(out);
  w.Append(value);
  return out;
}

}  // namespace scrivette::svg
