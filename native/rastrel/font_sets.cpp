#include "rastrel/font_sets.h"

#include <algorithm>
#include <condition_variable>

#include "rastrel/font_database.h"

namespace scrivette::rastrel {

std::unique_ptr<SortedFonts> SortedFonts::Sort(FcConfig* config, const FontRequest& wanted) {
  std::unique_ptr<SortedFonts> sorted(new SortedFonts());
  // The request the general renderer's text layout makes: the family list
  // in order (generic names expanded by the database's aliases), weight,
  // slant, normal width, language "en".
  sorted->request_.reset(FcPatternCreate());
  FcPattern* request = sorted->request_.get();
  if (request == nullptr) return nullptr;
  const std::string& families = wanted.families;
  std::size_t at = 0;
  while (at <= families.size()) {
    std::size_t end = families.find(',', at);
    if (end == std::string::npos) end = families.size();
    const std::string family = families.substr(at, end - at);
    if (!family.empty()) {
      FcPatternAddString(request, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    }
    at = end + 1;
  }
  FcPatternAddDouble(request, FC_WEIGHT, FcWeightFromOpenTypeDouble(wanted.weight));
  FcPatternAddInteger(request, FC_SLANT, wanted.slant);
  FcPatternAddInteger(request, FC_WIDTH, FC_WIDTH_NORMAL);
  FcPatternAddDouble(request, FC_PIXEL_SIZE, wanted.size);
  FcPatternAddDouble(request, FC_SIZE, wanted.size);
  FcPatternAddString(request, FC_LANG, reinterpret_cast<const FcChar8*>("en"));
  FcPatternAddBool(request, FC_HINTING, FcFalse);
  FcPatternAddBool(request, FC_ANTIALIAS, FcTrue);
  FcConfigSubstitute(config, request, FcMatchPattern);
  FcDefaultSubstitute(request);
  FcResult result = FcResultNoMatch;
  sorted->fonts_.reset(FcFontSort(config, request, FcFalse, nullptr, &result));
  sorted->covered_.reset(FcCharSetCreate());
  if (sorted->fonts_ == nullptr || sorted->covered_ == nullptr) return nullptr;
  const FcFontSet& fonts = *sorted->fonts_;
  sorted->entries_.reserve(static_cast<std::size_t>(fonts.nfont));
  for (int i = 0; i < fonts.nfont; ++i) {
    Entry entry;
    entry.font = fonts.fonts[i];
    // The trimmed sort passes over a font without a character set.
    if (FcPatternGetCharSet(entry.font, FC_CHARSET, 0, &entry.charset) != FcResultMatch) continue;
    FcBool color = FcFalse;
    entry.color = FcPatternGetBool(entry.font, FC_COLOR, 0, &color) == FcResultMatch && color;
    sorted->entries_.push_back(entry);
  }
  return sorted;
}

bool SortedFonts::Kept(std::size_t i) const {
  std::lock_guard lock(trim_mutex_);
  // As fontconfig trims: each font's characters join those of the fonts
  // before it, and it stays when it added some. (It also keeps the best
  // font when that adds none, which has no character to be looked up.)
  while (kept_.size() <= i) {
    FcBool added = FcFalse;
    if (!FcCharSetMerge(covered_.get(), entries_[kept_.size()].charset, &added)) added = FcFalse;
    kept_.push_back(added == FcTrue);
  }
  return kept_[i];
}

std::optional<std::size_t> SortedFonts::First(char32_t c) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (FcCharSetHasChar(entries_[i].charset, c)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> SortedFonts::FirstColor(char32_t c) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].color && FcCharSetHasChar(entries_[i].charset, c) && Kept(i)) return i;
  }
  return std::nullopt;
}

namespace {

// The sorts of the shared database: made once each, never released, like
// the database itself. A screen asks for a few.
struct SharedSorts {
  struct Entry {
    FontRequest request;
    bool making = false;
    bool made = false;
    std::unique_ptr<SortedFonts> sorted;
  };
  std::mutex mutex;
  std::condition_variable made;
  std::vector<std::unique_ptr<Entry>> entries;
  std::vector<FontRequest> asked;

  Entry* Find(const FontRequest& request) {
    for (const auto& entry : entries) {
      if (entry->request == request) return entry.get();
    }
    return nullptr;
  }
};

SharedSorts& Sorts() {
  static SharedSorts* const sorts = new SharedSorts();
  return *sorts;
}

// Sorts the claimed entry and hands it to any thread waiting for it. When
// the sort throws (memory ran out), the entry is left to the next caller.
void Make(SharedSorts& sorts, SharedSorts::Entry* entry) {
  std::unique_ptr<SortedFonts> sorted;
  try {
    if (FcConfig* database = SharedFontDatabase()) {
      sorted = SortedFonts::Sort(database, entry->request);
    }
  } catch (...) {
    {
      std::lock_guard lock(sorts.mutex);
      entry->making = false;
    }
    sorts.made.notify_all();
    throw;
  }
  {
    std::lock_guard lock(sorts.mutex);
    entry->sorted = std::move(sorted);
    entry->making = false;
    entry->made = true;
  }
  sorts.made.notify_all();
}

}  // namespace

const SortedFonts* SharedSortedFonts(const FontRequest& request) {
  SharedSorts& sorts = Sorts();
  SharedSorts::Entry* entry = nullptr;
  {
    std::unique_lock lock(sorts.mutex);
    entry = sorts.Find(request);
    if (entry == nullptr) {
      sorts.entries.push_back(std::make_unique<SharedSorts::Entry>());
      entry = sorts.entries.back().get();
      entry->request = request;
    }
    sorts.made.wait(lock, [entry] { return !entry->making; });
    if (entry->made) return entry->sorted.get();
    entry->making = true;
  }
  Make(sorts, entry);
  return entry->sorted.get();
}

void AskForSortedFonts(const std::vector<FontRequest>& requests) {
  SharedSorts& sorts = Sorts();
  std::lock_guard lock(sorts.mutex);
  for (const FontRequest& request : requests) {
    const SharedSorts::Entry* entry = sorts.Find(request);
    if (entry != nullptr && (entry->made || entry->making)) continue;
    if (std::find(sorts.asked.begin(), sorts.asked.end(), request) == sorts.asked.end()) {
      sorts.asked.push_back(request);
    }
  }
}

void AskForStillFonts() {
  static constexpr const char* kFamilies =
      "JetBrains Mono,Cascadia Mono,Segoe UI Mono,Noto Sans Mono,SFMono-Regular,Menlo,Consolas,"
      "DejaVu Sans Mono,Liberation Mono,monospace";
  // Bold is made first: sorts are taken from the back, and a render that
  // finds regular unmade makes it itself while bold is under way.
  AskForSortedFonts(
      {{kFamilies, 400, FC_SLANT_ROMAN, 14.0}, {kFamilies, 700, FC_SLANT_ROMAN, 14.0}});
}

void SortAskedFonts() {
  SharedSorts& sorts = Sorts();
  for (;;) {
    SharedSorts::Entry* entry = nullptr;
    {
      std::lock_guard lock(sorts.mutex);
      while (entry == nullptr && !sorts.asked.empty()) {
        const FontRequest request = sorts.asked.back();
        sorts.asked.pop_back();
        entry = sorts.Find(request);
        if (entry == nullptr) {
          sorts.entries.push_back(std::make_unique<SharedSorts::Entry>());
          entry = sorts.entries.back().get();
          entry->request = request;
        }
        if (entry->made || entry->making) {
          entry = nullptr;
        } else {
          entry->making = true;
        }
      }
    }
    if (entry == nullptr) return;
    Make(sorts, entry);
  }
}

}  // namespace scrivette::rastrel
