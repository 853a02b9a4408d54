// Leak-checker suppressions for the sanitizer build of the rastrel tests.
// pango keeps per-thread font caches of fontconfig patterns that are never
// torn down, and fontconfig's configuration parser drops a few small
// tables while reading the system configuration. These libraries are built
// without frame pointers, so the checker's fast unwinder often stops at
// their first frame; the suppressions therefore name the libraries rather
// than our callers. A leak of our own that does not come from one of these
// libraries still shows up. librsvg drops the values of entities declared
// in a document's internal subset (a document the drawing tests send it on
// purpose); only that parser function is named, so a document scrivette's
// own reader forgets to free is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libexpat.so\n"
         "leak:xmlParseEntityValue\n";
}
