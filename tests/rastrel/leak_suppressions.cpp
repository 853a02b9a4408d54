// Leak-checker suppressions for the sanitizer build of the rastrel tests.
// pango keeps per-thread font caches of fontconfig patterns that are never
// torn down, and fontconfig's configuration parser (driven by expat) drops
// a few small tables while reading the system configuration. Leaks whose
// stacks do not pass through these libraries still show up.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libexpat.so\n";
}

// Those libraries are built without frame pointers; only the slow unwinder
// sees past them to the frames the suppressions name.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
