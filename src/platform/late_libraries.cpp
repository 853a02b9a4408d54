/*
 * Opens shared libraries with dlopen and fills the function tables through which the program calls
 * them. Curl, Archive and Crypto each build their table in the initialiser of a local static, so
 * concurrent first callers wait for one load, and an exception leaves the static unset for the
 * next call to retry. The LateLibrary used for binding goes away afterwards, but its handle stays
 * open, so the copied pointers remain valid.
 */
#include "platform/late_libraries.h"

#include <dlfcn.h>

#include <utility>

namespace scrivette::platform {
namespace {

// dlerror clears the message it returns, so this yields the reason only once per failure.
std::string LoaderReason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

LateLibrary::LateLibrary(std::string soname, std::string purpose)
    : soname_(std::move(soname)), purpose_(std::move(purpose)) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, where
  // they could bind a later library's references by accident.
  handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw MissingLibraryError("Unable to load the shared library " + soname_ + ", needed for " + purpose_ +
                              ": " + LoaderReason() + ". Install the system package that provides it.");
  }
}

// The first dlerror call discards any older message, so that LoaderReason reports on this lookup.
void* LateLibrary::Symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    throw MissingLibraryError("The shared library " + soname_ + ", needed for " + purpose_ +
                              ", has no function " + name + ": " + LoaderReason() +
                              ". Install a version of it this program was built for.");
  }
  return address;
}

// Expects locals named `library` and `table` where it is expanded: X(url, curl_url) becomes
// library.Bind(table.url, "curl_url").
#define SCRIVETTE_LATE_BIND(member, function) library.Bind(table.member, #function);

const CurlLibrary& Curl() {
  static const CurlLibrary table = [] {
    LateLibrary library(SCRIVETTE_CURL_SONAME, "HTTP downloads");
    CurlLibrary table;
    SCRIVETTE_CURL_FUNCTIONS(SCRIVETTE_LATE_BIND)
    // Once per process, before any other call into the library.
    CURLcode rc = table.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw MissingLibraryError("The shared library " + library.soname() +
                                " could not be initialised: " + table.easy_strerror(rc));
    }
    return table;
  }();
  return table;
}

const ArchiveLibrary& Archive() {
  static const ArchiveLibrary table = [] {
    LateLibrary library(SCRIVETTE_ARCHIVE_SONAME, "reading archives");
    ArchiveLibrary table;
    SCRIVETTE_ARCHIVE_FUNCTIONS(SCRIVETTE_LATE_BIND)
    return table;
  }();
  return table;
}

const CryptoLibrary& Crypto() {
  static const CryptoLibrary table = [] {
    LateLibrary library(SCRIVETTE_CRYPTO_SONAME, "SHA-256 digests");
    CryptoLibrary table;
    SCRIVETTE_CRYPTO_FUNCTIONS(SCRIVETTE_LATE_BIND)
    return table;
  }();
  return table;
}

#undef SCRIVETTE_LATE_BIND

}  // namespace scrivette::platform
