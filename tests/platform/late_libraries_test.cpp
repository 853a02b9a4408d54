/*
 * Checks libraries that are opened on demand instead of at program start. LateLibrary opens one
 * library by name and looks up its functions, reporting failures as MissingLibraryError. Curl,
 * Archive and Crypto hand out tables of bound functions, and two of these are put to real work
 * here. The last test traces the built program to confirm that such libraries stay out of its
 * startup.
 */
#include "platform/late_libraries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/archive_builder.h"
#include "platform/process.h"

namespace scrivette::platform {
namespace {

TEST(LateLibraryTest, MissingLibraryNamesItsPurposeAndTheLoadersReason) {
  try {
    // The constructor itself must throw. Putting the opening off until the first Symbol call would
    // reach the FAIL below.
    LateLibrary library("libscrivette-absent.so.7", "testing the loader");
    FAIL() << "a library that does not exist was opened";
  } catch (const MissingLibraryError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("libscrivette-absent.so.7"), std::string::npos) << message;
    EXPECT_NE(message.find("needed for testing the loader"), std::string::npos) << message;
    // This wording comes from the system's dynamic loader, so the error has to carry the loader's
    // text along with its own.
    EXPECT_NE(message.find("cannot open shared object file"), std::string::npos) << message;
  }
}

TEST(LateLibraryTest, MissingFunctionNamesTheFunctionAndTheLibrary) {
  LateLibrary library("libc.so.6", "testing the loader");
  // The looked-up address has no type, so the cast must match strlen's real signature. Calling it
  // shows that the address is the right one.
  auto length = reinterpret_cast<size_t (*)(const char*)>(library.Symbol("strlen"));
  EXPECT_EQ(length("four"), 4u);
  try {
    library.Symbol("scrivette_no_such_function");
    FAIL() << "a function that does not exist was found";
  } catch (const MissingLibraryError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("scrivette_no_such_function"), std::string::npos) << message;
    EXPECT_NE(message.find("libc.so.6"), std::string::npos) << message;
  }
}

// Passed to the function-list macros, which apply it to each member and function pair. It refers
// to a variable called table, so each block below must give its reference that name. The semicolon
// is part of the macro because the lists put none between entries.
#define SCRIVETTE_EXPECT_BOUND(member, function) EXPECT_NE(table.member, nullptr) << #function;

TEST(LateLibraryTest, EveryTableResolvesInFull) {
  {
    const CurlLibrary& table = Curl();
    SCRIVETTE_CURL_FUNCTIONS(SCRIVETTE_EXPECT_BOUND)
  }
  {
    const ArchiveLibrary& table = Archive();
    SCRIVETTE_ARCHIVE_FUNCTIONS(SCRIVETTE_EXPECT_BOUND)
  }
  {
    const CryptoLibrary& table = Crypto();
    SCRIVETTE_CRYPTO_FUNCTIONS(SCRIVETTE_EXPECT_BOUND)
  }
  // The same table every time: the library is opened once.
  EXPECT_EQ(&Curl(), &Curl());
}

#undef SCRIVETTE_EXPECT_BOUND

TEST(LateLibraryTest, CryptoTableComputesSha256) {
  // The "abc" example of the SHA-256 standard.
  const CryptoLibrary& crypto = Crypto();
  EVP_MD_CTX* ctx = crypto.md_ctx_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(crypto.digest_init_ex(ctx, crypto.sha256(), nullptr), 1);
  ASSERT_EQ(crypto.digest_update(ctx, "abc", 3), 1);
  // EVP_MAX_MD_SIZE has room for the digests OpenSSL supports; the final call sets length to the
  // bytes really written, 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(crypto.digest_final_ex(ctx, digest, &length), 1);
  crypto.md_ctx_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte comes first, so 0xba becomes "b" and then "a".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LateLibraryTest, ArchiveTableReadsEntriesAndData) {
  const std::vector<test::ArchiveFile> files = {
      {"top/", "", 0755, test::ArchiveFile::kDirectory},
      {"top/a.txt", "alpha", 0644},
      {"top/run.sh", "#!/bin/sh\n", 0755},
  };
  const std::string tar_gz = test::MakeArchive(files);
  const ArchiveLibrary& libarchive = Archive();
  struct archive* a = libarchive.read_new();
  ASSERT_NE(a, nullptr);
  libarchive.read_support_filter_gzip(a);
  libarchive.read_support_format_tar(a);
  // libarchive reads straight from this buffer without copying it, so tar_gz must live until
  // read_free.
  ASSERT_EQ(libarchive.read_open_memory(a, tar_gz.data(), tar_gz.size()), ARCHIVE_OK);
  std::vector<test::ArchiveFile> read;
  struct archive_entry* entry = nullptr;
  // The entry belongs to the archive handle and is reused for the next header, so its details are
  // taken within the same round. The loop stops at the end of the archive and on an error alike;
  // the size comparison below catches a listing cut short.
  while (libarchive.read_next_header(a, &entry) == ARCHIVE_OK) {
    test::ArchiveFile file{libarchive.entry_pathname(entry), "", static_cast<int>(libarchive.entry_perm(entry))};
    if (libarchive.entry_filetype(entry) == AE_IFDIR) file.kind = test::ArchiveFile::kDirectory;
    char buffer[256];
    // A return of 0 ends the entry and a negative one is an error; both leave the loop. Longer
    // entries would take several rounds of 256 bytes.
    for (la_ssize_t n; (n = libarchive.read_data(a, buffer, sizeof buffer)) > 0;)
      file.data.append(buffer, static_cast<size_t>(n));
    read.push_back(file);
  }
  libarchive.read_free(a);
  ASSERT_EQ(read.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read[i].name, files[i].name);
    EXPECT_EQ(read[i].data, files[i].data) << files[i].name;
    EXPECT_EQ(read[i].mode, files[i].mode) << files[i].name;
    EXPECT_EQ(read[i].kind, files[i].kind) << files[i].name;
  }
}

TEST(LateLibraryTest, TheProgramStartsWithoutTheLateLibraries) {
  // The loader's own trace lists every library the program loads at start,
  // dependencies of dependencies included.
  ProcessOptions options;
  options.file = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";
  // With this variable set, the loader prints the libraries and exits without running the
  // program's main.
  options.env_overrides["LD_TRACE_LOADED_OBJECTS"] = "1";
  options.capture_stdout = true;
  options.capture_stderr = true;
  ProcessResult result = RunProcess(options);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  const std::string& loaded = result.stdout_text;
  // Guards the loop below: an empty trace would otherwise pass every check for absence.
  ASSERT_NE(loaded.find("libc.so.6"), std::string::npos) << loaded;
  // The names carry no version suffix, so any version of a library is matched.
  for (const char* late : {"libcurl", "libarchive", "libcrypto", "libssl", "libxml2", "libicu", "libnghttp2",
                           "libssh", "libldap", "libgssapi", "libgnutls"}) {
    EXPECT_EQ(loaded.find(late), std::string::npos) << late << " is loaded at start:\n" << loaded;
  }
}

}  // namespace
}  // namespace scrivette::platform
