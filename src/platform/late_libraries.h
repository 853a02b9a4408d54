// Libraries that only a few commands need (HTTP, archive reading, SHA-256)
// are opened on first use by their run-time names, not linked: each pulls a
// long chain of its own dependencies (TLS, HTTP/2, SSH, LDAP, Kerberos, XML,
// ICU) that every start of the program would otherwise load and relocate.
//
// Each library is a table of the functions the program calls, typed from the
// library's own public header, so a call through the table is checked by the
// compiler exactly like a direct call.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <string>

#include "common/errors.h"

namespace scrivette::platform {

// A library, or a function in it, that cannot be loaded. The message names
// the library, what needs it and the loader's own reason.
class MissingLibraryError : public InvalidOperationError {
 public:
  using InvalidOperationError::InvalidOperationError;
};

// One shared library opened by its run-time name (soname). The handle is
// never closed: the tables keep pointers into it for the life of the process.
class LateLibrary {
 public:
  // `purpose` completes "needed for ...", e.g. "HTTP downloads". Throws
  // MissingLibraryError when the library cannot be opened.
  LateLibrary(std::string soname, std::string purpose);

  // The address of `name`; throws MissingLibraryError when the library has
  // no such function.
  void* Symbol(const char* name) const;

  template <typename Function>
  void Bind(Function& slot, const char* name) const {
    slot = reinterpret_cast<Function>(Symbol(name));
  }

  const std::string& soname() const { return soname_; }

 private:
  std::string soname_;
  std::string purpose_;
  void* handle_ = nullptr;
};

// (member, function) pairs of each table. Members are short names because
// some library functions are also macros (curl_easy_setopt checks its
// argument types through one), and `table.curl_easy_setopt(...)` would expand.
#define SCRIVETTE_CURL_FUNCTIONS(X)                      \
  X(global_init, curl_global_init)                       \
  X(easy_init, curl_easy_init)                           \
  X(easy_cleanup, curl_easy_cleanup)                     \
  X(easy_setopt, curl_easy_setopt)                       \
  X(easy_getinfo, curl_easy_getinfo)                     \
  X(easy_perform, curl_easy_perform)                     \
  X(easy_strerror, curl_easy_strerror)                   \
  X(slist_append, curl_slist_append)                     \
  X(slist_free_all, curl_slist_free_all)                 \
  X(url, curl_url)                                       \
  X(url_cleanup, curl_url_cleanup)                       \
  X(url_set, curl_url_set)                               \
  X(url_get, curl_url_get)                               \
  X(free, curl_free)

#define SCRIVETTE_ARCHIVE_FUNCTIONS(X)                          \
  X(read_new, archive_read_new)                                 \
  X(read_free, archive_read_free)                               \
  X(read_support_filter_gzip, archive_read_support_filter_gzip) \
  X(read_support_format_tar, archive_read_support_format_tar)   \
  X(read_support_format_gnutar, archive_read_support_format_gnutar) \
  X(read_support_format_zip, archive_read_support_format_zip)   \
  X(read_open_memory, archive_read_open_memory)                 \
  X(read_open_filename, archive_read_open_filename)             \
  X(read_next_header, archive_read_next_header)                 \
  X(read_data, archive_read_data)                               \
  X(read_data_block, archive_read_data_block)                   \
  X(error_string, archive_error_string)                         \
  X(entry_pathname, archive_entry_pathname)                     \
  X(entry_filetype, archive_entry_filetype)                     \
  X(entry_hardlink, archive_entry_hardlink)                     \
  X(entry_perm, archive_entry_perm)

#define SCRIVETTE_CRYPTO_FUNCTIONS(X)        \
  X(md_ctx_new, EVP_MD_CTX_new)              \
  X(md_ctx_free, EVP_MD_CTX_free)            \
  X(sha256, EVP_sha256)                      \
  X(digest_init_ex, EVP_DigestInit_ex)       \
  X(digest_update, EVP_DigestUpdate)         \
  X(digest_final_ex, EVP_DigestFinal_ex)

#define SCRIVETTE_LATE_MEMBER(member, function) decltype(&::function) member = nullptr;

// libcurl, initialised (curl_global_init) before the table is handed out.
struct CurlLibrary {
  SCRIVETTE_CURL_FUNCTIONS(SCRIVETTE_LATE_MEMBER)
};
// libarchive, for reading only: the program writes entries with its own code.
struct ArchiveLibrary {
  SCRIVETTE_ARCHIVE_FUNCTIONS(SCRIVETTE_LATE_MEMBER)
};
// libcrypto's message digests.
struct CryptoLibrary {
  SCRIVETTE_CRYPTO_FUNCTIONS(SCRIVETTE_LATE_MEMBER)
};

#undef SCRIVETTE_LATE_MEMBER

// Each table is loaded on its first use and kept; a load that fails throws
// MissingLibraryError and is tried again by the next call.
const CurlLibrary& Curl();
const ArchiveLibrary& Archive();
const CryptoLibrary& Crypto();

}  // namespace scrivette::platform
