// The process-wide system-font database: fontconfig's configured font
// directories, scanned once, with the generic family names mapped to fixed
// faces. Built on the thread of the first caller; later callers wait for it.
#ifndef SCRIVETTE_NATIVE_RASTREL_FONT_DATABASE_H_
#define SCRIVETTE_NATIVE_RASTREL_FONT_DATABASE_H_

#include <fontconfig/fontconfig.h>

#include <string_view>

namespace scrivette::rastrel {

struct GenericFamily {
  std::string_view generic;
  std::string_view face;
};

// The face each generic CSS family resolves to first.
inline constexpr GenericFamily kGenericFamilies[] = {
    {"serif", "Times New Roman"},
    {"sans-serif", "Arial"},
    {"cursive", "Comic Sans MS"},
    {"fantasy", "Impact"},
    {"monospace", "Courier New"},
};

// Returns the shared database, building it first when no caller has. The
// database is never changed or released afterwards; it is also made
// fontconfig's current configuration so that the text layout of every
// thread uses it.
FcConfig* SharedFontDatabase();

// Builds a fresh database that nobody shares (the shared one is built by
// this too). Never fails: missing or unreadable folders and files only
// leave it with fewer faces.
FcConfig* BuildFontDatabase();

// How many times the shared database has been built in this process; lets
// tests observe the once-only rule without anything extra exported from the
// shared library.
int SharedFontDatabaseBuildCount();

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_FONT_DATABASE_H_
