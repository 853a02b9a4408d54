// Turns what a console program prints into changes of one ScreenBuffer.
// Output arrives as UTF-8 in chunks of any size; a control sequence or a
// UTF-8 character cut at the end of a chunk is completed by the next one.
// The parser never answers queries (it has no channel back to the program)
// and never fails: unknown sequences and stray bytes are ignored or printed.
//
// It is a byte-driven state machine (one table lookup per byte outside
// printable text); runs of printable ASCII are handed to the screen at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "terminal/cell.h"
#include "terminal/input_modes.h"
#include "terminal/screen_buffer.h"
#include "theme/theme.h"

namespace scrivette {

enum class CharacterSet : uint8_t { kAscii, kDecSpecialGraphics };

class AnsiParser {
 public:
  // An OSC payload longer than this is not buffered and the OSC is ignored:
  // the only OSC acted on is a hyperlink, and no sane URI is that long.
  static constexpr size_t kMaxOscPayload = 8192;
  // A control string (OSC, DCS, SOS, PM, APC) that runs this long without
  // its terminator is over: what follows is read as output again, so that a
  // string opened by mistake cannot swallow the rest of a run. Images sent
  // inline as one string stay well below it.
  static constexpr size_t kMaxControlString = size_t{1} << 20;
  // A caret-notation OSC (the echo of an OSC) is skipped only when its
  // terminator follows within this many bytes, on the same line and in the
  // same chunk; otherwise "^[]" and what follows are ordinary text.
  static constexpr size_t kMaxCaretOsc = 2048;
  // Parameters of one CSI kept; later ones are dropped. SGR, the longest
  // real user, needs at most 10 for one colour with its colour space.
  static constexpr size_t kMaxCsiParameters = 32;
  static_assert(kMaxCsiParameters <= 32, "sub-parameter flags are one 32-bit mask");
  // The marker of a missing (empty, malformed or out-of-range) parameter.
  static constexpr int32_t kMissingParameter = INT32_MIN;

  // modes may be null: the parser then owns a fresh TerminalInputModes.
  AnsiParser(ScreenBuffer& buffer, const Theme& theme,
             TerminalInputModes* modes = nullptr);
  ~AnsiParser();
  AnsiParser(const AnsiParser&) = delete;
  AnsiParser& operator=(const AnsiParser&) = delete;

  // Applies one chunk of output. An incomplete sequence at the end is kept
  // for the next call; there is no flush.
  void Process(std::string_view chunk);

  const TextStyle& CurrentStyle() const;
  const CellStyle* CurrentCellStyle() const { return current_cell_style_; }
  // Null when no hyperlink is open.
  const std::string* CurrentLink() const { return current_link_.get(); }
  CharacterSet G0() const { return g0_; }
  CharacterSet G1() const { return g1_; }
  bool ShiftOut() const { return shift_out_; }
  TerminalInputModes& InputModes() { return *modes_; }
  // True while a sequence or a UTF-8 character is held for the next chunk.
  bool HasPendingInput() const;

  // The colour of a 256-colour index: 0-15 from the theme's palette, then
  // the 6x6x6 cube and the grey ramp as "#RRGGBB".
  std::string FromAnsi256(int n) const;
  static bool IsSafeHttpUri(std::string_view uri);
  static bool IsZeroWidthChar(char32_t cp);
  char32_t TranslateCharacterSet(char32_t cp) const;

  // Parser states; public for the transition table only.
  enum class State : uint8_t {
    kGround,
    kEscape,           // after ESC
    kEscIntermediate,  // ESC and intermediates (SP to '/') before the final
    kCsiEntry,         // after ESC [, before a possible private marker
    kCsiParam,         // parameter text until the final byte
    kOsc,              // OSC payload
    kOscEsc,           // ESC inside an OSC
    kSt,               // DCS, SOS, PM, APC: skipped up to their end
    kStEsc,            // ESC inside one of those
    kSkipUtf8Tail,     // the rest of a UTF-8 character an ESC sequence consumed
    kCount,
  };

 private:
  // The graphic rendition as the parser keeps it: each colour as a small
  // code that says where its string comes from, so that an SGR is integer
  // work and one cache lookup; the TextStyle is made from it when asked for
  // or when the style is new.
  struct Rendition {
    uint32_t foreground = 0;
    uint32_t background = 0;
    uint32_t underline_color = 0;
    uint16_t attributes = 0;  // TextStyleAttributes

    bool operator==(const Rendition&) const = default;
  };
  // Rendition colour codes.
  static constexpr uint32_t kNoColor = 0;
  static constexpr uint32_t kThemeForeground = 1;
  static constexpr uint32_t kThemeBackground = 2;
  // + index: the palette entry, absent when the palette has none (SGR 30-37,
  // 40-47, 90-97, 100-107).
  static constexpr uint32_t kPaletteColor = 0x100;
  // + index below 16: the palette entry, empty when the palette has none
  // (SGR 38;5;n and the like).
  static constexpr uint32_t kIndexedColor = 0x200;
  // | 0xRRGGBB.
  static constexpr uint32_t kRgbColor = 0x1000000;
  // Palette codes of either kind: SGR reaches the first 16 entries.
  static constexpr uint32_t kPaletteCodes = 16;

  // Renditions resolved to cell styles, direct-mapped: output alternates
  // between a few styles, and as many slots as the 256-colour palette has
  // entries keep a log coloured from it from missing all the time.
  static constexpr size_t kRenditionCacheSlots = 256;

  struct SavedState {
    Rendition rendition;
    CharacterSet g0 = CharacterSet::kAscii;
    CharacterSet g1 = CharacterSet::kAscii;
    bool shift_out = false;
    std::shared_ptr<const std::string> link;
    bool origin_mode = false;
  };

  size_t ProcessGround(std::string_view chunk, size_t i);
  // Bytes of an OSC or other control string up to the next byte that can
  // end it; returns where that byte is (or the chunk's end).
  size_t ProcessStringRun(const unsigned char* bytes, size_t i, size_t n);
  // Where a caret-notation OSC whose "^[]" ends at `i` ends, or 0 when it
  // does not end within reach.
  static size_t FindCaretOscEnd(const unsigned char* bytes, size_t i, size_t n);
  void PrintCodePoint(char32_t cp);
  // A code point from U+0080 up, with its UTF-8 form.
  void PrintNonAscii(char32_t cp, std::string_view utf8);
  // Returns the owner of the new current_cell_style_.
  const std::shared_ptr<const CellStyle>& RefreshCellStyle();
  // CurrentStyle, inline where a new style is made.
  const TextStyle& BuildCurrentStyle() const;
  // An SGR whose parameters (digits and semicolons only, `size` bytes, at
  // most kSgrKeyBytes) are `text0` and `text1` (little-endian, the bytes
  // past them zero), from the transition cache: false when it is not
  // there. Otherwise notes the slot for RememberSgr.
  bool ApplyCachedSgr(uint64_t text0, uint64_t text1, size_t size);
  // Fills the slot ApplyCachedSgr noted with the SGR just applied.
  void RememberSgr(const std::shared_ptr<const CellStyle>& style);
  static Rendition DefaultRendition();
  ColorString ColorOf(uint32_t code) const;
  // CellStyle::ColorSignature of `color`, the current style's string for
  // colour code `code`.
  uint64_t ColorSignatureOf(uint32_t code, const ColorString& color) const;
  // ColorOf(code) and the attributes' flags, written into an existing style.
  void SetColor(ColorString& out, uint32_t code) const;
  // SetColor in every case but a true colour over another.
  void SetColorSlow(ColorString& out, uint32_t code) const;
  static void SetAttributes(TextStyle& style, uint16_t attributes);
  static uint32_t Ansi256Code(int n);
  void ApplyExtendedColor(size_t& i, uint32_t& target);
  void CsiParameterRun(const unsigned char* bytes, size_t& i, size_t n);
  void EscDispatch(uint8_t final_byte);
  void EscIntermediateDispatch(uint8_t final_byte);
  void CsiParamByte(uint8_t b);
  void CsiDispatch(uint8_t final_byte);
  void DecPrivateMode(bool set);
  void ApplySgr();
  // An SGR code with colon sub-parameters at params_[i..end).
  void ApplySgrGroup(size_t i, size_t end);
  // Turns every colon group into one parameter: its value when it has no
  // sub-parameters, missing otherwise. For the sequences other than SGR.
  void FlattenParameterGroups();
  bool IsSubParameter(size_t index) const {
    return index < kMaxCsiParameters && ((sub_parameters_ >> index) & 1u) != 0;
  }
  // Inline: every dispatch reads its parameters through it.
  int32_t GetParameter(size_t index, int32_t default_value) const {
    // Parameters past the kept ones read like absent ones.
    if (index >= param_count_ || index >= kMaxCsiParameters) return default_value;
    const int32_t v = params_[index];
    return v == kMissingParameter ? default_value : v;
  }
  void OscDispatch();
  // The screen row of CUP/VPA parameter `p` (at least one), origin mode
  // applied.
  int64_t AbsoluteRow(int64_t p) const;
  // The next parameter of a CUP's plain parameter text at `p` (before
  // `end`), as CsiDispatch takes it, and `p` moved past it and its
  // semicolon.
  static int64_t NextPositionParameter(const unsigned char*& p, const unsigned char* end);
  void ResetCsi();
  // Sets the parameters of a CSI without marker whose parameter text,
  // `size` bytes (at most kSgrKeyBytes), holds digits and semicolons only.
  void SetPlainParameters(const unsigned char* text, size_t size);
  void FinishCsiParameter();

  ScreenBuffer& buffer_;
  Theme theme_;
  std::unique_ptr<TerminalInputModes> owned_modes_;
  TerminalInputModes* modes_;

  State state_ = State::kGround;
  Rendition rendition_;
  // current_style_ is rendition_ as a TextStyle while current_style_valid_.
  mutable TextStyle current_style_;
  mutable bool current_style_valid_ = false;
  // The colour codes current_style_'s strings were made from (kUnbuilt
  // before the first) and the attributes of its flags, so that only what
  // changed is rewritten.
  static constexpr uint32_t kUnbuilt = UINT32_MAX;
  mutable Rendition current_style_codes_{kUnbuilt, kUnbuilt, kUnbuilt, 0};
  // ColorSignatureOf the codes other than true colours, by kNoColor, the
  // theme's two and the palette codes of both kinds, once each.
  mutable std::array<uint64_t, 3 + 2 * kPaletteCodes> color_signatures_{};
  mutable uint64_t known_color_signatures_ = 0;
  // Owned by the cache slot it was found in: a slot is refilled only when
  // its new rendition becomes the current one.
  const CellStyle* current_cell_style_ = nullptr;
  struct CachedRendition {
    Rendition rendition;
    std::shared_ptr<const CellStyle> style;
  };
  std::array<CachedRendition, kRenditionCacheSlots> rendition_cache_;
  // The style of the default rendition, which an SGR reset selects without
  // a lookup.
  std::shared_ptr<const CellStyle> reset_cell_style_;
  // SGRs applied lately: the rendition before and the parameter text give
  // the rendition after and its style, so that the SGRs a program repeats
  // (every line of a coloured log has the same few) are not parsed again.
  // Direct-mapped: enough slots that a log coloured from the 256-colour
  // palette, setting and resetting a colour per line, mostly finds both
  // (four slots for each of its 512 SGRs: with two, more than one in five
  // of them missed).
  static constexpr size_t kSgrKeyBytes = 16;
  static constexpr size_t kSgrCacheSlots = 2048;
  struct CachedSgr {
    Rendition from;
    uint64_t text[2] = {};
    size_t size = SIZE_MAX;  // of the parameter text; SIZE_MAX: empty slot
    Rendition to;
    std::shared_ptr<const CellStyle> style;
  };
  std::unique_ptr<std::array<CachedSgr, kSgrCacheSlots>> sgr_cache_;
  // The slot and key of the SGR being applied when it was not in the cache.
  CachedSgr* sgr_miss_ = nullptr;
  CachedSgr sgr_miss_key_;
  std::shared_ptr<const std::string> current_link_;
  CharacterSet g0_ = CharacterSet::kAscii;
  CharacterSet g1_ = CharacterSet::kAscii;
  bool shift_out_ = false;
  SavedState saved_;

  // A UTF-8 character split across chunks.
  unsigned char utf8_pending_[4] = {};
  size_t utf8_pending_len_ = 0;

  // The first intermediate of the ESC sequence being read.
  uint8_t esc_intermediate_ = 0;

  // The CSI being read.
  char csi_marker_ = 0;
  std::array<int32_t, kMaxCsiParameters> params_{};
  // Bit i: parameter i followed a ':' (a sub-parameter of the one before).
  uint32_t sub_parameters_ = 0;
  size_t param_count_ = 0;   // parameters stored
  bool param_text_ = false;  // any parameter text seen
  bool piece_after_colon_ = false;
  // The piece being read: phase 0 leading blanks, 1 sign seen, 2 digits,
  // 3 trailing blanks; invalid when anything else appears.
  uint8_t piece_phase_ = 0;
  bool piece_negative_ = false;
  bool piece_invalid_ = false;
  int64_t piece_value_ = 0;

  int utf8_skip_ = 0;  // continuation bytes still to skip

  std::string osc_payload_;
  bool osc_overflow_ = false;
  // Bytes of the control string being read, for kMaxControlString.
  size_t string_length_ = 0;
};

}  // namespace scrivette
