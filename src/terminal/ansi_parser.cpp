#include "terminal/ansi_parser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/text.h"
#include "terminal/printing.h"

namespace scrivette {
namespace {

using State = AnsiParser::State;

// What a byte does in a state; together with the next state one entry of
// the transition table.
enum class Action : uint8_t {
  kIgnore,
  kEscDispatch,      // a one-character ESC sequence (ESC 7, ESC D, ...)
  kEscIntermediate,  // an intermediate of an ESC sequence (ESC ( , ESC SP, ...)
  kConsumeChar,      // the character that completes an ESC sequence
  kCsiStart,
  kCsiMarker,
  kCsiParam,
  kCsiDispatch,
  kOscStart,
  kOscPut,
  kOscEnd,
  kOscEndReprocess,  // an ESC ended the OSC: dispatch, then read ESC's follower
  kStringStart,      // DCS, SOS, PM, APC
  kStringByte,
  kReprocess,        // handle the byte again in the next state
};

struct Transition {
  Action action = Action::kIgnore;
  State next = State::kGround;
};

constexpr size_t kStates = static_cast<size_t>(State::kCount);
using Table = std::array<std::array<Transition, 256>, kStates>;

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;

// Reads like the state diagram: for each state, the default for every byte,
// then the bytes that differ. Ground is handled by the bulk scanner.
//
// In every state but ground an ESC abandons what is being read and starts a
// new sequence, and CAN and SUB abandon it for plain output: a sequence
// left unfinished by a program must not swallow what it prints next.
constexpr Table BuildTable() {
  Table t{};
  auto on = [&t](State s, uint8_t b, Action a, State next) {
    t[static_cast<size_t>(s)][b] = Transition{a, next};
  };
  auto all = [&t](State s, Action a, State next) {
    for (auto& e : t[static_cast<size_t>(s)]) e = Transition{a, next};
  };
  auto range = [&on](State s, uint8_t lo, uint8_t hi, Action a, State next) {
    for (int b = lo; b <= hi; ++b) on(s, static_cast<uint8_t>(b), a, next);
  };
  auto aborts = [&on](State s) {
    on(s, kEsc, Action::kIgnore, State::kEscape);
    on(s, kCan, Action::kIgnore, State::kGround);
    on(s, kSub, Action::kIgnore, State::kGround);
  };

  // After ESC: any character not listed is consumed and ignored.
  all(State::kEscape, Action::kConsumeChar, State::kGround);
  range(State::kEscape, 0x20, 0x2F, Action::kEscIntermediate, State::kEscIntermediate);
  for (uint8_t b : {'7', '8', '=', '>', 'D', 'E', 'H', 'M', 'c'}) {
    on(State::kEscape, b, Action::kEscDispatch, State::kGround);
  }
  for (uint8_t b : {'P', 'X', '^', '_'}) {
    on(State::kEscape, b, Action::kStringStart, State::kSt);
  }
  on(State::kEscape, '[', Action::kCsiStart, State::kCsiEntry);
  on(State::kEscape, ']', Action::kOscStart, State::kOsc);
  aborts(State::kEscape);

  // ESC ( 0, ESC SP F, ESC # 8, ESC $ ( B ...: intermediates, then one
  // final character, which completes the sequence whatever it is.
  all(State::kEscIntermediate, Action::kConsumeChar, State::kGround);
  range(State::kEscIntermediate, 0x20, 0x2F, Action::kIgnore, State::kEscIntermediate);
  aborts(State::kEscIntermediate);

  // CSI: an optional private marker, then parameter text (anything but the
  // three above, other C0 controls included) up to the final byte.
  all(State::kCsiEntry, Action::kReprocess, State::kCsiParam);
  for (uint8_t b : {'<', '=', '>', '?'}) {
    on(State::kCsiEntry, b, Action::kCsiMarker, State::kCsiParam);
  }
  aborts(State::kCsiEntry);
  all(State::kCsiParam, Action::kCsiParam, State::kCsiParam);
  range(State::kCsiParam, 0x40, 0x7E, Action::kCsiDispatch, State::kGround);
  aborts(State::kCsiParam);

  // OSC: ends at BEL or ST (ESC backslash); any other ESC ends it too and
  // starts the next sequence.
  all(State::kOsc, Action::kOscPut, State::kOsc);
  on(State::kOsc, kBel, Action::kOscEnd, State::kGround);
  aborts(State::kOsc);
  on(State::kOsc, kEsc, Action::kIgnore, State::kOscEsc);
  all(State::kOscEsc, Action::kOscEndReprocess, State::kEscape);
  on(State::kOscEsc, '\\', Action::kOscEnd, State::kGround);

  // DCS, SOS, PM, APC: skipped up to ST or another ESC (BEL does not end
  // them).
  all(State::kSt, Action::kStringByte, State::kSt);
  aborts(State::kSt);
  on(State::kSt, kEsc, Action::kIgnore, State::kStEsc);
  all(State::kStEsc, Action::kReprocess, State::kEscape);
  on(State::kStEsc, '\\', Action::kIgnore, State::kGround);

  // The tail of a UTF-8 character: continuation bytes are dropped (the
  // count is checked in code), anything else starts over in ground.
  all(State::kSkipUtf8Tail, Action::kReprocess, State::kGround);
  range(State::kSkipUtf8Tail, 0x80, 0xBF, Action::kIgnore, State::kSkipUtf8Tail);
  return t;
}

constexpr Table kTable = BuildTable();

// Bytes that ground hands to the screen as a run: printable ASCII except
// '^', which may open a caret-notation OSC.
constexpr std::array<bool, 256> BuildPlain() {
  std::array<bool, 256> p{};
  for (int b = 0x20; b < 0x7F; ++b) p[b] = b != '^';
  return p;
}
constexpr std::array<bool, 256> kPlain = BuildPlain();

// Sixteen bytes of ones then sixteen of zeros: the sixteen from 16 - k on
// keep the first k bytes of a word and clear the others.
constexpr std::array<unsigned char, 32> kKeyWindow = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Length of the run of plain bytes (kPlain) at the start of bytes[0..n).
inline size_t PlainRunLength(const unsigned char* bytes, size_t n) {
  size_t j = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step: plain is above 0x1F as a signed byte (which
  // leaves out 0x80 and up), not DEL and not '^'.
  const __m128i controls = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i caret = _mm_set1_epi8('^');
  for (; j + 16 <= n; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
    const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, caret));
    const __m128i plain = _mm_andnot_si128(other, _mm_cmpgt_epi8(v, controls));
    const auto stop = static_cast<uint32_t>(~_mm_movemask_epi8(plain)) & 0xFFFFu;
    if (stop != 0) return j + static_cast<size_t>(std::countr_zero(stop));
  }
#endif
  // Eight bytes per step while all are plain: no byte below 0x20, none
  // from 0x7F up, no '^' (each test is exact about whether any byte
  // matches, which is all the loop needs).
  while (j + 8 <= n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t w;
    std::memcpy(&w, bytes + j, 8);
    const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    const uint64_t upper = ((w + kOnes) | w) & kHigh;
    const uint64_t x = w ^ (kOnes * '^');
    const uint64_t caret = (x - kOnes) & ~x & kHigh;
    if ((control | upper | caret) != 0) break;
    j += 8;
  }
  while (j < n && kPlain[bytes[j]]) ++j;
  return j;
}

// Where a run of plain bytes that stopped at the '^' at `j` ends when each
// '^' that opens no caret OSC is taken as text like its neighbours (a log
// underlines with "^~~~"): one run instead of two and a character on its
// own. Out of line: most runs stop elsewhere.
[[gnu::noinline]] size_t PastCarets(const unsigned char* bytes, size_t j, size_t n) {
  // The tests of the ground loop: "^[]" whole in the chunk may open one,
  // and a '^' that ends the chunk is printed by the loop itself.
  while (j + 1 < n && bytes[j] == '^' && !(bytes[j + 1] == '[' && j + 2 < n && bytes[j + 2] == ']')) {
    ++j;
    j += PlainRunLength(bytes + j, n - j);
  }
  return j;
}

// Length of a UTF-8 sequence from its lead byte (0 for a byte that cannot
// start one).
int Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether bytes[0..len) is a proper prefix of a well-formed sequence, i.e.
// worth keeping for the next chunk.
bool IsUtf8Prefix(const unsigned char* bytes, size_t len) {
  const int need = Utf8Length(bytes[0]);
  if (need <= 1 || len >= static_cast<size_t>(need)) return false;
  for (size_t k = 1; k < len; ++k) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      switch (bytes[0]) {
        case 0xE0: lo = 0xA0; break;
        case 0xED: hi = 0x9F; break;
        case 0xF0: lo = 0x90; break;
        case 0xF4: hi = 0x8F; break;
        default: break;
      }
    }
    if (bytes[k] < lo || bytes[k] > hi) return false;
  }
  return true;
}

// Decodes one complete, well-formed multi-byte sequence at `bytes`;
// returns its length, or 0 for anything else (cut, malformed), which the
// general decoder then handles.
inline size_t DecodeWellFormed(const unsigned char* bytes, size_t avail,
                               char32_t& cp, uint32_t& packed) {
  const unsigned char b0 = bytes[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail < 2 || (bytes[1] & 0xC0) != 0x80) return 0;
    cp = (char32_t{b0 & 0x1Fu} << 6) | (bytes[1] & 0x3Fu);
    packed = b0 | uint32_t{bytes[1]} << 8;
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (bytes[1] < lo || bytes[1] > hi || (bytes[2] & 0xC0) != 0x80) return 0;
    cp = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{bytes[1] & 0x3Fu} << 6) |
         (bytes[2] & 0x3Fu);
    packed = b0 | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (bytes[1] < lo || bytes[1] > hi || (bytes[2] & 0xC0) != 0x80 ||
        (bytes[3] & 0xC0) != 0x80) {
      return 0;
    }
    cp = (char32_t{b0 & 0x07u} << 18) | (char32_t{bytes[1] & 0x3Fu} << 12) |
         (char32_t{bytes[2] & 0x3Fu} << 6) | (bytes[3] & 0x3Fu);
    packed = b0 | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
             uint32_t{bytes[3]} << 24;
    return 4;
  }
  return 0;
}

// The two upper-case hex digits of each byte value, the first in the low
// byte.
constexpr std::array<uint16_t, 256> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<uint16_t, 256> pairs{};
  for (int v = 0; v < 256; ++v) {
    pairs[v] = static_cast<uint16_t>(static_cast<unsigned char>(kDigits[v >> 4]) |
                                     static_cast<unsigned char>(kDigits[v & 0xF]) << 8);
  }
  return pairs;
}();

// "#RRGGBB" of the colour 0xRRGGBB as a little-endian word, its eighth byte
// zero.
uint64_t RgbWord(uint32_t rgb) {
  return uint64_t{'#'} | uint64_t{kHexPairs[(rgb >> 16) & 0xFF]} << 8 |
         uint64_t{kHexPairs[(rgb >> 8) & 0xFF]} << 24 | uint64_t{kHexPairs[rgb & 0xFF]} << 40;
}

// "#RRGGBB" of the colour 0xRRGGBB.
std::array<char, 7> RgbText(uint32_t rgb) {
  const uint64_t word = RgbWord(rgb);
  std::array<char, 7> text;
  std::memcpy(text.data(), &word, text.size());
  return text;
}

}  // namespace

AnsiParser::AnsiParser(ScreenBuffer& buffer, const Theme& theme,
                       TerminalInputModes* modes)
    : buffer_(buffer), theme_(theme) {
  if (modes == nullptr) {
    owned_modes_ = std::make_unique<TerminalInputModes>();
    modes = owned_modes_.get();
  }
  modes_ = modes;
  rendition_ = DefaultRendition();
  reset_cell_style_ = RefreshCellStyle();
}

AnsiParser::~AnsiParser() = default;

bool AnsiParser::HasPendingInput() const {
  return state_ != State::kGround || utf8_pending_len_ != 0;
}

AnsiParser::Rendition AnsiParser::DefaultRendition() {
  Rendition r;
  r.foreground = kThemeForeground;
  r.background = kThemeBackground;
  return r;
}

const TextStyle& AnsiParser::CurrentStyle() const { return BuildCurrentStyle(); }

inline const TextStyle& AnsiParser::BuildCurrentStyle() const {
  if (!current_style_valid_) {
    // Into the strings it holds already: a new colour costs no string made
    // and dropped, and a colour the style holds already costs nothing (a
    // new true colour on the theme's background rewrites one string).
    if (current_style_codes_.foreground != rendition_.foreground) {
      SetColor(current_style_.foreground, rendition_.foreground);
      current_style_codes_.foreground = rendition_.foreground;
    }
    if (current_style_codes_.background != rendition_.background) {
      SetColor(current_style_.background, rendition_.background);
      current_style_codes_.background = rendition_.background;
    }
    if (current_style_codes_.underline_color != rendition_.underline_color) {
      SetColor(current_style_.underline_color, rendition_.underline_color);
      current_style_codes_.underline_color = rendition_.underline_color;
    }
    if (current_style_codes_.attributes != rendition_.attributes) {
      SetAttributes(current_style_, rendition_.attributes);
      current_style_codes_.attributes = rendition_.attributes;
    }
    current_style_valid_ = true;
  }
  return current_style_;
}

const std::shared_ptr<const CellStyle>& AnsiParser::RefreshCellStyle() {
  current_style_valid_ = false;
  const Rendition& r = rendition_;
  const uint64_t key = MixSignature(
      (uint64_t{r.foreground} * 0x9E3779B97F4A7C15ULL) ^
      (uint64_t{r.background} * 0xC2B2AE3D27D4EB4FULL) ^
      (uint64_t{r.underline_color} << 21) ^ r.attributes);
  CachedRendition& slot = rendition_cache_[key % kRenditionCacheSlots];
  if (slot.style == nullptr || !(slot.rendition == r)) {
    // A rendition not seen lately: interned by the screen like any style.
    // Its signature from the colours' codes: a true colour's hash is made
    // from its digits at once, the others' are kept.
    slot.rendition = r;
    const TextStyle& style = BuildCurrentStyle();
    const uint64_t signature = CellStyle::CreateVisualSignature(
        ColorSignatureOf(r.foreground, style.foreground),
        ColorSignatureOf(r.background, style.background),
        ColorSignatureOf(r.underline_color, style.underline_color),
        static_cast<TextStyleAttributes>(r.attributes));
    slot.style = buffer_.ResolveCellStyle(style, signature);
  }
  current_cell_style_ = slot.style.get();
  return slot.style;
}

inline bool AnsiParser::ApplyCachedSgr(uint64_t text0, uint64_t text1, size_t size) {
  if (sgr_cache_ == nullptr) [[unlikely]] {
    sgr_cache_ = std::make_unique<std::array<CachedSgr, kSgrCacheSlots>>();
  }
  const Rendition& r = rendition_;
  // Four products side by side, the high bits of each depending on every
  // bit of its word: the lookup is on the path of every SGR.
  const uint64_t colors = uint64_t{r.foreground} | uint64_t{r.background} << 32;
  const uint64_t rest =
      uint64_t{r.underline_color} | uint64_t{r.attributes} << 32 | uint64_t{size} << 48;
  const uint64_t x = (colors * 0x9E3779B97F4A7C15ULL) ^ (rest * 0xC2B2AE3D27D4EB4FULL) ^
                     (text0 * 0x27D4EB2F165667C5ULL) ^ (text1 * 0x94D049BB133111EBULL);
  CachedSgr& slot = (*sgr_cache_)[x >> (64 - std::countr_zero(kSgrCacheSlots))];
  static_assert(std::has_single_bit(kSgrCacheSlots));
  if (slot.size == size && slot.text[0] == text0 && slot.text[1] == text1 && slot.from == r) {
    rendition_ = slot.to;
    current_style_valid_ = false;
    current_cell_style_ = slot.style.get();
    return true;
  }
  sgr_miss_ = &slot;
  CachedSgr& key = sgr_miss_key_;
  key.from = r;
  key.text[0] = text0;
  key.text[1] = text1;
  key.size = size;
  return false;
}

void AnsiParser::RememberSgr(const std::shared_ptr<const CellStyle>& style) {
  // The slot is refilled now that its new style is the current one: the
  // style the slot held may be the current no longer.
  CachedSgr& slot = *sgr_miss_;
  sgr_miss_ = nullptr;
  slot.from = sgr_miss_key_.from;
  slot.text[0] = sgr_miss_key_.text[0];
  slot.text[1] = sgr_miss_key_.text[1];
  slot.size = sgr_miss_key_.size;
  slot.to = rendition_;
  slot.style = style;
}

ColorString AnsiParser::ColorOf(uint32_t code) const {
  if (code == kNoColor) return std::nullopt;
  if (code == kThemeForeground) return buffer_.DefaultStyle().foreground;
  if (code == kThemeBackground) return buffer_.DefaultStyle().background;
  if ((code & kRgbColor) != 0) {
    const std::array<char, 7> text = RgbText(code);
    return std::string(text.data(), text.size());
  }
  const auto& palette = theme_.AnsiPalette();
  if (code >= kIndexedColor) {
    const size_t index = code - kIndexedColor;
    return index < palette.size() ? palette[index] : std::string();
  }
  const size_t index = code - kPaletteColor;
  if (index < palette.size()) return palette[index];
  return std::nullopt;
}

inline uint64_t AnsiParser::ColorSignatureOf(uint32_t code, const ColorString& color) const {
  if ((code & kRgbColor) != 0) {
    // The seven bytes SetColor wrote and the string's terminating zero.
    uint64_t word;
    std::memcpy(&word, color->data(), sizeof word);
    return CellStyle::ShortColorSignature(word, 7);
  }
  const uint32_t at = code < kPaletteColor   ? code
                      : code < kIndexedColor ? 3 + (code - kPaletteColor)
                                             : 3 + kPaletteCodes + (code - kIndexedColor);
  if (at >= color_signatures_.size()) [[unlikely]] return CellStyle::ColorSignature(color);
  const uint64_t bit = uint64_t{1} << at;
  if ((known_color_signatures_ & bit) == 0) [[unlikely]] {
    color_signatures_[at] = CellStyle::ColorSignature(color);
    known_color_signatures_ |= bit;
  }
  return color_signatures_[at];
}

inline void AnsiParser::SetColor(ColorString& out, uint32_t code) const {
  if ((code & kRgbColor) != 0 && out && out->size() == 7) {
    // A true colour over another: the same seven bytes rewritten, without
    // the general steps of an assignment, with the terminating zero after
    // them in one store.
    const uint64_t word = RgbWord(code);
    std::memcpy(out->data(), &word, sizeof word);
    return;
  }
  SetColorSlow(out, code);
}

void AnsiParser::SetColorSlow(ColorString& out, uint32_t code) const {
  if ((code & kRgbColor) == 0) {
    if (code == kNoColor) {
      out.reset();
    } else if (code == kThemeForeground) {
      out = buffer_.DefaultStyle().foreground;
    } else if (code == kThemeBackground) {
      out = buffer_.DefaultStyle().background;
    } else {
      out = ColorOf(code);
    }
    return;
  }
  const std::array<char, 7> text = RgbText(code);
  if (out) {
    out->assign(text.data(), text.size());
  } else {
    out.emplace(text.data(), text.size());
  }
}

void AnsiParser::SetAttributes(TextStyle& s, uint16_t attributes) {
  const auto a = static_cast<TextStyleAttributes>(attributes);
  s.bold = HasFlag(a, TextStyleAttributes::kBold);
  s.italic = HasFlag(a, TextStyleAttributes::kItalic);
  s.underline = HasFlag(a, TextStyleAttributes::kUnderline);
  s.reversed = HasFlag(a, TextStyleAttributes::kReversed);
  s.faint = HasFlag(a, TextStyleAttributes::kFaint);
  s.hidden = HasFlag(a, TextStyleAttributes::kHidden);
  s.strikethrough = HasFlag(a, TextStyleAttributes::kStrikethrough);
  s.overline = HasFlag(a, TextStyleAttributes::kOverline);
  s.blink = HasFlag(a, TextStyleAttributes::kBlink);
}

void AnsiParser::Process(std::string_view chunk) {
  const size_t n = chunk.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
  size_t i = 0;
  while (i < n) {
    if (state_ == State::kGround) {
      i = ProcessGround(chunk, i);
      continue;
    }
    if (state_ == State::kCsiParam) {
      // Digits and separators, the bulk of every CSI, without the table.
      CsiParameterRun(bytes, i, n);
      if (i == n) break;
    } else if (state_ == State::kOsc || state_ == State::kSt) {
      i = ProcessStringRun(bytes, i, n);
      if (i == n) break;
      if (state_ == State::kGround) continue;  // ran past the bound
    }
    const uint8_t b = bytes[i];
    const Transition t = kTable[static_cast<size_t>(state_)][b];
    const State from = state_;
    state_ = t.next;
    switch (t.action) {
      case Action::kIgnore:
        if (from == State::kSkipUtf8Tail && --utf8_skip_ <= 0) {
          state_ = State::kGround;
        }
        break;
      case Action::kReprocess:
        continue;  // same byte, next state
      case Action::kEscDispatch:
        EscDispatch(b);
        break;
      case Action::kEscIntermediate:
        esc_intermediate_ = b;
        break;
      case Action::kConsumeChar:
        if (from == State::kEscIntermediate) EscIntermediateDispatch(b);
        // The consumed character may be a whole UTF-8 sequence.
        if (const int len = Utf8Length(b); len > 1) {
          utf8_skip_ = len - 1;
          state_ = State::kSkipUtf8Tail;
        }
        break;
      case Action::kCsiStart:
        ResetCsi();
        break;
      case Action::kCsiMarker:
        csi_marker_ = static_cast<char>(b);
        break;
      case Action::kCsiParam:
        CsiParamByte(b);
        break;
      case Action::kCsiDispatch:
        CsiDispatch(b);
        break;
      case Action::kOscStart:
        osc_payload_.clear();
        osc_overflow_ = false;
        string_length_ = 0;
        break;
      case Action::kStringStart:
        string_length_ = 0;
        break;
      case Action::kOscPut:
      case Action::kStringByte:
        // Only reached for bytes ProcessStringRun leaves to the table.
        break;
      case Action::kOscEnd:
        OscDispatch();
        osc_payload_.clear();
        break;
      case Action::kOscEndReprocess:
        OscDispatch();
        osc_payload_.clear();
        continue;  // the byte after the ESC, read in the escape state
    }
    ++i;
  }
}

size_t AnsiParser::ProcessStringRun(const unsigned char* bytes, size_t i,
                                    size_t n) {
  const bool osc = state_ == State::kOsc;
  // Past the bound the string is over and the byte is output again.
  const size_t room = kMaxControlString - std::min(string_length_, kMaxControlString);
  const size_t limit = i + std::min(n - i, room);
  size_t j = i;
  while (j < limit) {
    const unsigned char b = bytes[j];
    if (b == kEsc || b == kCan || b == kSub || (osc && b == kBel)) break;
    ++j;
  }
  if (osc && j > i) {
    const size_t keep = std::min(j - i, kMaxOscPayload - std::min(osc_payload_.size(), kMaxOscPayload));
    osc_payload_.append(reinterpret_cast<const char*>(bytes + i), keep);
    if (keep < j - i) osc_overflow_ = true;
  }
  string_length_ += j - i;
  if (j == limit && limit < n) {
    // The bound: nothing of the string is acted on.
    osc_payload_.clear();
    state_ = State::kGround;
  }
  return j;
}

inline int64_t AnsiParser::AbsoluteRow(int64_t p) const {
  // Absolute rows count from the region's top in origin mode and stay
  // inside the region.
  if (!buffer_.OriginMode()) return p - 1;
  return std::min<int64_t>(p - 1 + buffer_.ScrollTop(), buffer_.ScrollBottom());
}

inline int64_t AnsiParser::NextPositionParameter(const unsigned char*& p,
                                                 const unsigned char* end) {
  // As SetPlainParameters reads it and CsiDispatch takes it: missing (empty
  // or past the 32-bit range) is one, and so is zero. At most kSgrKeyBytes
  // digits cannot overflow the sum.
  const unsigned char* const first = p;
  int64_t value = 0;
  for (; p != end && *p != ';'; ++p) value = value * 10 + (*p - '0');
  const bool missing = p == first || value > INT32_MAX;
  if (p != end) ++p;  // the semicolon
  return missing || value < 1 ? 1 : value;
}

size_t AnsiParser::ProcessGround(std::string_view chunk, size_t i) {
  const size_t n = chunk.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());

  // A character split at the end of the last chunk.
  if (utf8_pending_len_ != 0) {
    unsigned char tmp[4];
    std::memcpy(tmp, utf8_pending_, utf8_pending_len_);
    size_t len = utf8_pending_len_;
    size_t taken = 0;
    while (len < 4 && i + taken < n && IsUtf8Prefix(tmp, len)) {
      tmp[len++] = bytes[i + taken++];
    }
    if (IsUtf8Prefix(tmp, len)) {  // still incomplete: the chunk ended
      std::memcpy(utf8_pending_, tmp, len);
      utf8_pending_len_ = len;
      return n;
    }
    utf8_pending_len_ = 0;
    size_t pos = 0;
    char32_t cp;
    text::NextCodePoint(std::string_view(reinterpret_cast<char*>(tmp), len), pos, cp);
    PrintCodePoint(cp);
    // Bytes of the new chunk beyond the decoded sequence are read again.
    const size_t from_chunk = pos > len - taken ? pos - (len - taken) : 0;
    return i + from_chunk;
  }

  const CharacterSet active = shift_out_ ? g1_ : g0_;
  while (i < n) {
    // A sequence right after another (a log resets its colour and sets the
    // next, or erases after it) has no text before it to look for.
    size_t j = bytes[i] == kEsc ? i : i + PlainRunLength(bytes + i, n - i);
    if (j < n && bytes[j] == '^') [[unlikely]] j = PastCarets(bytes, j, n);
    if (j > i) {
      if (active == CharacterSet::kAscii) {
        // Not substr: the run is inside the chunk, with nothing to check.
        buffer_.PutAsciiRun(std::string_view(chunk.data() + i, j - i), current_cell_style_,
                            current_link_.get());
      } else {
        for (size_t k = i; k < j; ++k) {
          buffer_.PutChar(TranslateCharacterSet(bytes[k]),
                          current_cell_style_, current_link_.get());
        }
      }
      i = j;
      if (i == n) break;
    }
    const unsigned char b = bytes[i];
    if (b == kEsc) {
      if (i + 1 < n && bytes[i + 1] == '[') {
        // An SGR of digits and semicolons only, whole in the chunk: most
        // likely one applied lately.
        const size_t start = i + 2;
        // Up to kSgrKeyBytes of digits and semicolons, and those bytes as
        // the key of the SGR cache: two words, the bytes past them zero.
        size_t end = start;
        uint64_t text0 = 0;
        uint64_t text1 = 0;
        static_assert(kSgrKeyBytes == 16);
#if defined(__SSE2__)
        if (n - start >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + start));
          // '0' to ';' (the byte less '0' at most 11, unsigned) but ':'.
          const __m128i from_zero = _mm_sub_epi8(v, _mm_set1_epi8('0'));
          const __m128i in_range =
              _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(';' - '0')), from_zero);
          const __m128i taken = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), in_range);
          const auto stop = static_cast<uint32_t>(~_mm_movemask_epi8(taken)) | 0x10000u;
          const size_t size = static_cast<size_t>(std::countr_zero(stop));
          end = start + size;
          // The bytes past the text cleared by a mask of `size` ones read
          // from a sliding window, without a branch on the size.
          const __m128i key = _mm_and_si128(
              v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeyWindow.data() + 16 - size)));
          text0 = static_cast<uint64_t>(_mm_cvtsi128_si64(key));
          text1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)));
        } else
#endif
        {
          const size_t limit = std::min(n, start + kSgrKeyBytes);
          while (end < limit &&
                 (static_cast<unsigned>(bytes[end] - '0') <= 9 || bytes[end] == ';')) {
            // Not through a reference: the words would live in memory.
            const uint64_t byte = uint64_t{bytes[end]} << (8 * ((end - start) % 8));
            if (end - start < 8) {
              text0 |= byte;
            } else {
              text1 |= byte;
            }
            ++end;
          }
        }
        if (end < n && bytes[end] == 'm') {
          // No parameter or a single 0: a key of zero or of '0' alone, as
          // a longer text has a second byte, never zero.
          if ((text0 | '0') == '0') {
            // A reset, whatever came before: no parameters to read, and
            // no cache slot taken by it after every new colour. Field by
            // field: a copy of a whole Rendition made elsewhere is read
            // back before its stores have landed.
            rendition_.foreground = kThemeForeground;
            rendition_.background = kThemeBackground;
            rendition_.underline_color = kNoColor;
            rendition_.attributes = 0;
            current_style_valid_ = false;
            current_cell_style_ = reset_cell_style_.get();
            i = end + 1;
            continue;
          }
          if (ApplyCachedSgr(text0, text1, end - start)) {
            i = end + 1;
            continue;
          }
          SetPlainParameters(bytes + start, end - start);
          ApplySgr();
          RememberSgr(RefreshCellStyle());
          i = end + 1;
          continue;
        }
        if (end < n && bytes[end] >= 0x40 && bytes[end] <= 0x7E) {
          if (end == start && bytes[end] == 'K') {
            // An erase to the end of the line, which a coloured log sends
            // after nearly every change of colour: nothing to read first.
            buffer_.ClearLine(0, current_cell_style_);
            i = end + 1;
            continue;
          }
          if (bytes[end] == 'H' || bytes[end] == 'f') {
            // A cursor position, which a full-screen program sends before
            // nearly every piece it redraws: its two parameters read
            // straight from the bytes, the others ignored as they are.
            const unsigned char* p = bytes + start;
            const unsigned char* const stop = bytes + end;
            const int64_t row = NextPositionParameter(p, stop);
            const int64_t column = NextPositionParameter(p, stop);
            buffer_.MoveCursorTo(AbsoluteRow(row), column - 1);
            i = end + 1;
            continue;
          }
          // Any other CSI of digits and semicolons only, whole in the
          // chunk (cursor moves, erases): its parameters read from the
          // bytes just scanned.
          SetPlainParameters(bytes + start, end - start);
          CsiDispatch(bytes[end]);
          i = end + 1;
          continue;
        }
        // A CSI, the commonest sequence by far, read without leaving the
        // ground loop when it is whole: the same steps as the table's (CSI
        // start, optional marker, parameters, final byte).
        ResetCsi();
        i += 2;
        if (i == n) {
          state_ = State::kCsiEntry;
          return n;
        }
        if (bytes[i] >= '<' && bytes[i] <= '?') csi_marker_ = static_cast<char>(bytes[i++]);
        CsiParameterRun(bytes, i, n);
        if (i < n && bytes[i] >= 0x40 && bytes[i] <= 0x7E) {
          CsiDispatch(bytes[i]);
          ++i;
          continue;
        }
        state_ = State::kCsiParam;
        return i;
      }
      state_ = State::kEscape;
      return i + 1;
    }
    if (b == '^') {
      if (i + 2 < n && bytes[i + 1] == '[' && bytes[i + 2] == ']') {
        if (const size_t end = FindCaretOscEnd(bytes, i + 3, n); end != 0) {
          i = end;
          continue;
        }
      }
      buffer_.PutChar(TranslateCharacterSet('^'), current_cell_style_,
                      current_link_.get());
      ++i;
      continue;
    }
    if (b == 0x0E || b == 0x0F) {
      shift_out_ = b == 0x0E;
      return i + 1;  // the active character set changed
    }
    if (b == '\r' || b == '\n' || b == '\v' || b == '\f') {
      // Line ends come in runs (blank lines, CR LF pairs): the run moves
      // the cursor down by its line feeds and ends on column 0 when it holds
      // a CR, whatever the order, as nothing is written in between.
      size_t line_feeds = 0;
      bool carriage_return = false;
#if defined(__SSE2__)
      // Blank lines come by the thousand: sixteen line feeds per step.
      const __m128i line_feed = _mm_set1_epi8('\n');
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, line_feed)) != 0xFFFF) break;
        line_feeds += 16;
        i += 16;
      }
#endif
      for (; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (c == '\r') {
          carriage_return = true;
        } else if (c == '\n' || c == '\v' || c == '\f') {
          ++line_feeds;
        } else {
          break;
        }
      }
      buffer_.LineFeeds(line_feeds);
      if (carriage_return) buffer_.CarriageReturn();
      continue;
    }
    if (b < 0x80) {
      buffer_.PutChar(b, current_cell_style_, current_link_.get());
      ++i;
      continue;
    }
    // Non-ASCII: text with it comes in runs, of any script and mixed with
    // ASCII. Decoded and classified here, placed by the screen in batches.
    if (active == CharacterSet::kAscii) {
      const size_t taken = buffer_.PutText(chunk.data() + i, n - i, current_cell_style_,
                                           current_link_.get());
      if (taken != 0) {
        i += taken;
        continue;
      }
    }
    // One UTF-8 character, kept for the next chunk when cut.
    const size_t avail = n - i;
    char32_t cp = 0;
    uint32_t packed = 0;
    if (const size_t len = DecodeWellFormed(bytes + i, avail, cp, packed); len != 0) {
      // The input bytes are the character's UTF-8: printed as they are.
      PrintNonAscii(cp, chunk.substr(i, len));
      i += len;
      continue;
    }
    if (IsUtf8Prefix(bytes + i, avail)) {
      std::memcpy(utf8_pending_, bytes + i, avail);
      utf8_pending_len_ = avail;
      return n;
    }
    size_t pos = i;
    text::NextCodePoint(chunk, pos, cp);
    PrintCodePoint(cp);
    i = pos;
  }
  return i;
}

size_t AnsiParser::FindCaretOscEnd(const unsigned char* bytes, size_t i,
                                   size_t n) {
  const size_t limit = std::min(n, i + kMaxCaretOsc);
  for (size_t j = i; j < limit; ++j) {
    const unsigned char b = bytes[j];
    if (b == kBel) return j + 1;
    if (b == '^' && j + 2 < n && bytes[j + 1] == '[' && bytes[j + 2] == '\\') {
      return j + 3;
    }
    if (b == kEsc) return j + 1 < n && bytes[j + 1] == '\\' ? j + 2 : 0;
    // A line end or any other control: the text was not an echoed OSC.
    if (b < 0x20 || b == 0x7F) return 0;
  }
  return 0;
}

bool AnsiParser::IsZeroWidthChar(char32_t cp) { return IsZeroWidthCharacter(cp); }

void AnsiParser::PrintCodePoint(char32_t cp) {
  if (cp < 0x80) {
    buffer_.PutChar(TranslateCharacterSet(cp), current_cell_style_,
                    current_link_.get());
    return;
  }
  char utf8[4];
  size_t len = 0;
  if (cp < 0x800) {
    utf8[len++] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    utf8[len++] = static_cast<char>(0xE0 | (cp >> 12));
    utf8[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    utf8[len++] = static_cast<char>(0xF0 | (cp >> 18));
    utf8[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    utf8[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  utf8[len++] = static_cast<char>(0x80 | (cp & 0x3F));
  PrintNonAscii(cp, std::string_view(utf8, len));
}

inline void AnsiParser::PrintNonAscii(char32_t cp, std::string_view utf8) {
  switch (PrintingTable::Get().Lookup(cp)) {
    case Printing::kNothing:
      break;
    case Printing::kJoin:
      buffer_.AppendToPreviousCell(cp);
      break;
    case Printing::kNarrow:
      buffer_.PutGrapheme(utf8, false, current_cell_style_,
                          current_link_.get());
      break;
    case Printing::kWide:
      buffer_.PutGrapheme(utf8, true, current_cell_style_,
                          current_link_.get());
      break;
  }
}

char32_t AnsiParser::TranslateCharacterSet(char32_t c) const {
  const CharacterSet active = shift_out_ ? g1_ : g0_;
  if (active != CharacterSet::kDecSpecialGraphics) return c;
  switch (c) {
    case '`': return 0x25C6;
    case 'a': return 0x2592;
    case 'f': return 0x00B0;
    case 'g': return 0x00B1;
    case 'j': return 0x2518;
    case 'k': return 0x2510;
    case 'l': return 0x250C;
    case 'm': return 0x2514;
    case 'n': return 0x253C;
    case 'q': return 0x2500;
    case 't': return 0x251C;
    case 'u': return 0x2524;
    case 'v': return 0x2534;
    case 'w': return 0x252C;
    case 'x': return 0x2502;
    case 'y': return 0x2264;
    case 'z': return 0x2265;
    case '{': return 0x03C0;
    case '|': return 0x2260;
    case '}': return 0x00A3;
    case '~': return 0x00B7;
    default: return c;
  }
}

// --- ESC ------------------------------------------------------------------------

void AnsiParser::EscDispatch(uint8_t final_byte) {
  switch (final_byte) {
    case '7':  // DECSC
      buffer_.SetSavedCursor(buffer_.CursorRow(), buffer_.CursorColumn());
      saved_.rendition = rendition_;
      saved_.g0 = g0_;
      saved_.g1 = g1_;
      saved_.shift_out = shift_out_;
      saved_.link = current_link_;
      saved_.origin_mode = buffer_.OriginMode();
      break;
    case '8':  // DECRC
      rendition_ = saved_.rendition;
      g0_ = saved_.g0;
      g1_ = saved_.g1;
      shift_out_ = saved_.shift_out;
      current_link_ = saved_.link;
      buffer_.SetOriginMode(saved_.origin_mode);
      buffer_.MoveCursorTo(buffer_.OriginMode() ? buffer_.ScrollTop() : 0, 0);
      buffer_.MoveCursorTo(buffer_.SavedCursorRow(), buffer_.SavedCursorColumn());
      RefreshCellStyle();
      break;
    case '=':  // DECKPAM
      modes_->application_keypad = true;
      break;
    case '>':  // DECKPNM
      modes_->application_keypad = false;
      break;
    case 'D':  // IND
      buffer_.Index();
      break;
    case 'E':  // NEL
      buffer_.CarriageReturn();
      buffer_.Index();
      break;
    case 'H':  // HTS
      buffer_.TabStops().insert(buffer_.CursorColumn());
      break;
    case 'M':  // RI
      buffer_.ReverseIndex();
      break;
    case 'c':  // RIS, partial: screen, cursor, modes, rendition, link
      buffer_.ClearDisplay(2);
      buffer_.MoveCursorTo(0, 0);
      buffer_.SetAutowrap(true);
      modes_->Reset();
      rendition_ = DefaultRendition();
      current_link_.reset();
      RefreshCellStyle();
      break;
    default:
      break;
  }
}

void AnsiParser::EscIntermediateDispatch(uint8_t final_byte) {
  // Only the designations of G0 and G1 change anything; ESC SP F, ESC # 8,
  // ESC % G, ESC $ ( B and the like are read whole and ignored.
  const CharacterSet set =
      final_byte == '0' ? CharacterSet::kDecSpecialGraphics : CharacterSet::kAscii;
  if (esc_intermediate_ == '(') g0_ = set;
  if (esc_intermediate_ == ')') g1_ = set;
}

// --- CSI ------------------------------------------------------------------------

void AnsiParser::ResetCsi() {
  csi_marker_ = 0;
  param_count_ = 0;
  sub_parameters_ = 0;
  param_text_ = false;
  piece_after_colon_ = false;
  piece_phase_ = 0;
  piece_negative_ = false;
  piece_invalid_ = false;
  piece_value_ = 0;
}

void AnsiParser::SetPlainParameters(const unsigned char* text, size_t size) {
  static_assert(kSgrKeyBytes < kMaxCsiParameters, "every parameter of such a text is kept");
  ResetCsi();
  if (size == 0) {
    param_count_ = 0;
    return;
  }
  // The rules of CsiParameterRun for digits and semicolons: an empty
  // parameter or one past the 32-bit range is missing. At most
  // kSgrKeyBytes digits cannot overflow the 64-bit sum.
  const unsigned char* p = text;
  const unsigned char* const end = text + size;
  int32_t* out = params_.data();
  while (true) {
    const unsigned char* const first = p;
    int64_t value = 0;
    for (; p != end && *p != ';'; ++p) value = value * 10 + (*p - '0');
    *out++ = p != first && value <= INT32_MAX ? static_cast<int32_t>(value) : kMissingParameter;
    if (p == end) break;
    ++p;  // the semicolon
  }
  param_count_ = static_cast<size_t>(out - params_.data());
}

void AnsiParser::FinishCsiParameter() {
  int32_t value = kMissingParameter;
  if (!piece_invalid_ && piece_phase_ >= 2) {
    const int64_t v = piece_negative_ ? -piece_value_ : piece_value_;
    if (v >= INT32_MIN && v <= INT32_MAX) value = static_cast<int32_t>(v);
  }
  if (param_count_ < kMaxCsiParameters) {
    params_[param_count_] = value;
    if (piece_after_colon_) sub_parameters_ |= uint32_t{1} << param_count_;
  }
  // Counted even when dropped, so that GetParameter can tell a dropped
  // parameter from one that was never there; dropped ones read as missing.
  if (param_count_ < SIZE_MAX) ++param_count_;
  piece_phase_ = 0;
  piece_negative_ = false;
  piece_invalid_ = false;
  piece_value_ = 0;
}

void AnsiParser::CsiParamByte(uint8_t b) {
  param_text_ = true;
  if (b == ';' || b == ':') {
    FinishCsiParameter();
    piece_after_colon_ = b == ':';
    return;
  }
  if (piece_invalid_) return;
  const bool blank = b == ' ' || (b >= 0x09 && b <= 0x0D);
  if (blank) {
    if (piece_phase_ == 1) piece_invalid_ = true;
    else if (piece_phase_ == 2) piece_phase_ = 3;
  } else if (b == '+' || b == '-') {
    if (piece_phase_ == 0) {
      piece_phase_ = 1;
      piece_negative_ = b == '-';
    } else {
      piece_invalid_ = true;
    }
  } else if (b >= '0' && b <= '9') {
    if (piece_phase_ == 3) {
      piece_invalid_ = true;
    } else {
      piece_phase_ = 2;
      piece_value_ = piece_value_ * 10 + (b - '0');
      // Past the 32-bit range: missing, whatever digits follow.
      if (piece_value_ > int64_t{1} << 32) piece_invalid_ = true;
    }
  } else {
    piece_invalid_ = true;
  }
}

void AnsiParser::CsiParameterRun(const unsigned char* bytes, size_t& i,
                                 size_t n) {
  // The piece and the parameter list in locals (a store to a member may
  // alias the input bytes); the same rules as CsiParamByte and
  // FinishCsiParameter for digits and separators.
  size_t j = i;
  int64_t value = piece_value_;
  uint8_t phase = piece_phase_;
  bool invalid = piece_invalid_;
  bool negative = piece_negative_;
  bool after_colon = piece_after_colon_;
  bool text = param_text_;
  size_t count = param_count_;
  uint32_t subs = sub_parameters_;
  int32_t* const params = params_.data();
  for (; j < n; ++j) {
    const unsigned char b = bytes[j];
    const unsigned digit = static_cast<unsigned>(b) - '0';
    if (digit <= 9) {
      text = true;
      if (phase == 3) invalid = true;
      phase = 2;
      value = value * 10 + digit;
      // Past the 32-bit range: missing, whatever digits follow.
      if (value > int64_t{1} << 32) {
        invalid = true;
        value = int64_t{1} << 32;
      }
      continue;
    }
    if (b != ';' && b != ':') break;
    text = true;
    int32_t finished = kMissingParameter;
    if (!invalid && phase >= 2) {
      const int64_t v = negative ? -value : value;
      if (v >= INT32_MIN && v <= INT32_MAX) finished = static_cast<int32_t>(v);
    }
    if (count < kMaxCsiParameters) {
      params[count] = finished;
      if (after_colon) subs |= uint32_t{1} << count;
    }
    if (count < SIZE_MAX) ++count;
    after_colon = b == ':';
    value = 0;
    phase = 0;
    invalid = false;
    negative = false;
  }
  piece_value_ = value;
  piece_phase_ = phase;
  piece_invalid_ = invalid;
  piece_negative_ = negative;
  piece_after_colon_ = after_colon;
  param_text_ = text;
  param_count_ = count;
  sub_parameters_ = subs;
  i = j;
}

void AnsiParser::FlattenParameterGroups() {
  const size_t count = std::min(param_count_, kMaxCsiParameters);
  size_t out = 0;
  for (size_t i = 0; i < count;) {
    size_t end = i + 1;
    while (end < count && IsSubParameter(end)) ++end;
    params_[out++] = end == i + 1 ? params_[i] : kMissingParameter;
    i = end;
  }
  // Groups cut off by the parameter bound count as the one they began.
  param_count_ = param_count_ > kMaxCsiParameters ? param_count_ - (count - out) : out;
  sub_parameters_ = 0;
}

void AnsiParser::CsiDispatch(uint8_t final_byte) {
  if (param_text_) FinishCsiParameter();
  // Only SGR gives sub-parameters a meaning; elsewhere a colon group is one
  // parameter that reads as missing.
  if (sub_parameters_ != 0 && (final_byte != 'm' || csi_marker_ != 0)) {
    FlattenParameterGroups();
  }
  if (csi_marker_ == '?') {
    if (param_count_ > 0 && (final_byte == 'h' || final_byte == 'l')) {
      DecPrivateMode(final_byte == 'h');
    }
    return;
  }
  if (csi_marker_ != 0) return;

  ScreenBuffer& b = buffer_;
  const int64_t n = std::max<int32_t>(GetParameter(0, 1), 1);
  const int64_t row = b.CursorRow();
  const int64_t col = b.CursorColumn();
  auto at_least_one = [this](size_t i, int32_t def) {
    return static_cast<int64_t>(std::max<int32_t>(GetParameter(i, def), 1));
  };
  // Vertical moves stop at the region's margin on their side when they
  // start inside the region (or beyond its other margin), at the screen's
  // edge otherwise.
  const int64_t up_limit = row >= b.ScrollTop() ? b.ScrollTop() : 0;
  const int64_t down_limit = row <= b.ScrollBottom() ? b.ScrollBottom() : b.Height() - 1;
  auto up = [&] { return std::max(row - n, up_limit); };
  auto down = [&] { return std::min(row + n, down_limit); };
  switch (final_byte) {
    case '@': b.InsertBlankCharacters(n, current_cell_style_); break;  // ICH
    case 'A': b.MoveCursorTo(up(), col); break;                    // CUU
    case 'B': case 'e': b.MoveCursorTo(down(), col); break;        // CUD, VPR
    case 'C': case 'a': b.MoveCursorTo(row, col + n); break;       // CUF, HPR
    case 'D': b.MoveCursorTo(row, col - n); break;                 // CUB
    case 'E':                                                      // CNL
      b.MoveCursorTo(down(), col);
      b.CarriageReturn();
      break;
    case 'F':                                                      // CPL
      b.MoveCursorTo(up(), col);
      b.CarriageReturn();
      break;
    case 'G': case '`':                                            // CHA, HPA
      b.MoveCursorTo(row, at_least_one(0, 1) - 1);
      break;
    case 'H': case 'f':                                            // CUP, HVP
      b.MoveCursorTo(AbsoluteRow(at_least_one(0, 1)), at_least_one(1, 1) - 1);
      break;
    case 'I': b.TabForward(n); break;                              // CHT
    case 'J': b.ClearDisplay(GetParameter(0, 0), current_cell_style_); break;  // ED
    case 'K': b.ClearLine(GetParameter(0, 0), current_cell_style_); break;     // EL
    case 'L': b.InsertLines(n); break;                             // IL
    case 'M': b.DeleteLines(n); break;                             // DL
    case 'P': b.DeleteCharacters(n, current_cell_style_); break;       // DCH
    case 'S': b.ScrollUpLines(n); break;                           // SU
    case 'T': b.ScrollRegionDown(b.ScrollTop(), b.ScrollBottom(), n); break;  // SD
    case 'X': b.EraseChars(n, current_cell_style_); break;             // ECH
    case 'Z': b.TabBackward(n); break;                             // CBT
    case 'b': b.RepeatPreviousCharacter(n); break;                 // REP
    case 'd':                                                      // VPA
      b.MoveCursorTo(AbsoluteRow(at_least_one(0, 1)), col);
      break;
    case 'g':                                                      // TBC
      if (GetParameter(0, 0) == 3) {
        b.TabStops().clear();
      } else {
        b.TabStops().erase(b.CursorColumn());
      }
      break;
    case 'h':                                                      // SM (IRM)
      if (GetParameter(0, 0) == 4) b.SetInsertMode(true);
      break;
    case 'l':                                                      // RM (IRM)
      if (GetParameter(0, 0) == 4) b.SetInsertMode(false);
      break;
    case 'm':                                                      // SGR
      ApplySgr();
      RefreshCellStyle();
      break;
    case 'r':                                                      // DECSTBM
      b.SetScrollRegion(static_cast<int>(at_least_one(0, 1) - 1),
                        static_cast<int>(at_least_one(1, b.Height()) - 1));
      break;
    case 's':                                                      // SCOSC
      b.SetSavedCursor(b.CursorRow(), b.CursorColumn());
      break;
    case 'u':                                                      // SCORC
      b.MoveCursorTo(b.SavedCursorRow(), b.SavedCursorColumn());
      break;
    default:
      // Queries (DA, DSR, window ops, ...) get no answer: there is no
      // channel back to the program.
      break;
  }
}

void AnsiParser::DecPrivateMode(bool set) {
  const size_t count = std::min(param_count_, kMaxCsiParameters);
  for (size_t i = 0; i < count; ++i) {
    const int32_t mode = params_[i];
    if (mode == kMissingParameter) continue;
    switch (mode) {
      case 6:  // DECOM
        buffer_.SetOriginMode(set);
        buffer_.MoveCursorTo(set ? buffer_.ScrollTop() : 0, 0);
        break;
      case 7:  // DECAWM
        buffer_.SetAutowrap(set);
        break;
      case 25:  // DECTCEM
        buffer_.SetCursorVisible(set);
        break;
      case 47: case 1047:
        buffer_.SetAlternateScreen(set, false);
        break;
      case 1049:  // the same, saving the cursor on entry and restoring it
        buffer_.SetAlternateScreen(set, true);
        break;
      default:
        break;
    }
    modes_->SetDecPrivateMode(mode, set);
  }
}

// --- SGR ------------------------------------------------------------------------

uint32_t AnsiParser::Ansi256Code(int n) {
  n = std::clamp(n, 0, 255);
  if (n < 16) return kIndexedColor + static_cast<uint32_t>(n);
  auto rgb = [](uint32_t r, uint32_t g, uint32_t b) {
    return kRgbColor | (r << 16) | (g << 8) | b;
  };
  if (n < 232) {
    const int m = n - 16;
    auto level = [](int v) { return static_cast<uint32_t>(v == 0 ? 0 : 55 + 40 * v); };
    return rgb(level(m / 36), level((m % 36) / 6), level(m % 6));
  }
  const auto grey = static_cast<uint32_t>(8 + 10 * (n - 232));
  return rgb(grey, grey, grey);
}

std::string AnsiParser::FromAnsi256(int n) const {
  // Never absent: an index the palette lacks gives the empty string.
  return *ColorOf(Ansi256Code(n));
}

void AnsiParser::ApplyExtendedColor(size_t& i, uint32_t& target) {
  const size_t count = std::min(param_count_, kMaxCsiParameters);
  if (i + 1 >= count) return;
  const int32_t kind = GetParameter(i + 1, 0);
  if (kind == 5 && i + 2 < count) {
    target = Ansi256Code(GetParameter(i + 2, 0));
    i += 2;
    return;
  }
  if (kind == 2) {
    size_t k = i + 2;
    // An empty colour-space field (38;2;;r;g;b, 38:2::r:g:b) is skipped.
    if (k < count && params_[k] == kMissingParameter) k = i + 3;
    if (k + 2 < count) {
      auto component = [this](size_t at) {
        return static_cast<uint32_t>(std::clamp<int32_t>(GetParameter(at, 0), 0, 255));
      };
      target = kRgbColor | (component(k) << 16) | (component(k + 1) << 8) |
               component(k + 2);
      i = k + 2;
    }
  }
}

void AnsiParser::ApplySgr() {
  Rendition& s = rendition_;
  const size_t count = std::min(param_count_, kMaxCsiParameters);
  if (count == 0) {
    s = DefaultRendition();
    return;
  }
  auto set = [&s](TextStyleAttributes flag) { s.attributes |= static_cast<uint16_t>(flag); };
  auto clear = [&s](TextStyleAttributes flag) {
    s.attributes &= static_cast<uint16_t>(~static_cast<uint16_t>(flag));
  };
  using A = TextStyleAttributes;
  for (size_t i = 0; i < count; ++i) {
    if (sub_parameters_ != 0 && IsSubParameter(i + 1)) {
      size_t end = i + 2;
      while (end < count && IsSubParameter(end)) ++end;
      ApplySgrGroup(i, end);
      i = end - 1;
      continue;
    }
    const int32_t code = GetParameter(i, 0);
    switch (code) {
      case 0: s = DefaultRendition(); break;
      case 1: set(A::kBold); clear(A::kFaint); break;
      case 2: set(A::kFaint); clear(A::kBold); break;
      case 3: set(A::kItalic); break;
      case 4: case 21: set(A::kUnderline); break;
      case 5: case 6: set(A::kBlink); break;
      case 7: set(A::kReversed); break;
      case 8: set(A::kHidden); break;
      case 9: set(A::kStrikethrough); break;
      case 22: clear(A::kBold); clear(A::kFaint); break;
      case 23: clear(A::kItalic); break;
      case 24: clear(A::kUnderline); break;
      case 25: clear(A::kBlink); break;
      case 27: clear(A::kReversed); break;
      case 28: clear(A::kHidden); break;
      case 29: clear(A::kStrikethrough); break;
      case 38: ApplyExtendedColor(i, s.foreground); break;
      case 39: s.foreground = kThemeForeground; break;
      case 48: ApplyExtendedColor(i, s.background); break;
      case 49: s.background = kThemeBackground; break;
      case 53: set(A::kOverline); break;
      case 55: clear(A::kOverline); break;
      case 58: ApplyExtendedColor(i, s.underline_color); break;
      case 59: s.underline_color = kNoColor; break;
      default:
        if (code >= 30 && code <= 37) {
          s.foreground = kPaletteColor + static_cast<uint32_t>(code - 30);
        } else if (code >= 40 && code <= 47) {
          s.background = kPaletteColor + static_cast<uint32_t>(code - 40);
        } else if (code >= 90 && code <= 97) {
          s.foreground = kPaletteColor + static_cast<uint32_t>(code - 82);
        } else if (code >= 100 && code <= 107) {
          s.background = kPaletteColor + static_cast<uint32_t>(code - 92);
        }
        break;
    }
  }
}

void AnsiParser::ApplySgrGroup(size_t i, size_t end) {
  Rendition& s = rendition_;
  const size_t subs = end - i - 1;
  uint32_t* target = nullptr;
  switch (GetParameter(i, 0)) {
    case 4: {
      // 4:0 no underline; 4:1 to 4:5 single, double, curly, dotted and
      // dashed, all drawn as an underline; anything else changes nothing.
      const int32_t style = GetParameter(i + 1, 0);
      const auto flag = static_cast<uint16_t>(TextStyleAttributes::kUnderline);
      if (style == 0) s.attributes &= static_cast<uint16_t>(~flag);
      if (style >= 1 && style <= 5) s.attributes |= flag;
      return;
    }
    case 38: target = &s.foreground; break;
    case 48: target = &s.background; break;
    case 58: target = &s.underline_color; break;
    default:
      return;  // no other code takes sub-parameters
  }
  const int32_t kind = GetParameter(i + 1, 0);
  if (kind == 5 && subs >= 2) {
    *target = Ansi256Code(GetParameter(i + 2, 0));
  } else if (kind == 2 && subs >= 4) {
    // 38:2:r:g:b, or 38:2:cs:r:g:b with a colour-space id (empty or not).
    const size_t red = subs >= 5 ? i + 3 : i + 2;
    auto component = [this](size_t at) {
      return static_cast<uint32_t>(std::clamp<int32_t>(GetParameter(at, 0), 0, 255));
    };
    *target = kRgbColor | (component(red) << 16) | (component(red + 1) << 8) |
              component(red + 2);
  }
}

// --- OSC ------------------------------------------------------------------------

bool AnsiParser::IsSafeHttpUri(std::string_view uri) {
  return text::StartsWithIgnoreCase(uri, "http://") ||
         text::StartsWithIgnoreCase(uri, "https://");
}

void AnsiParser::OscDispatch() {
  if (osc_overflow_) return;  // too long to be a link we would keep
  const std::string_view p = osc_payload_;
  if (p.size() < 2 || p[0] != '8' || p[1] != ';') return;  // OSC 8 only
  const size_t semi = p.find(';', 2);
  if (semi == std::string_view::npos) return;
  const std::string_view uri = p.substr(semi + 1);
  if (!uri.empty() && IsSafeHttpUri(uri)) {
    current_link_ = std::make_shared<const std::string>(uri);
  } else {
    current_link_.reset();
  }
}

}  // namespace scrivette
