// Builds gzip-compressed tar (or zip) archives in memory for the update
// tests, keeping file modes.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace scrivette::test {

struct ArchiveFile {
  std::string name;
  std::string data;
  // Permission bits only; the type of the entry comes from kind.
  int mode = 0644;
  // data is the content of a file or the target of a link.
  enum Kind { kFile, kDirectory, kSymlink, kHardlink } kind = kFile;
};

// format: "tar.gz" or "zip".
inline std::string MakeArchive(const std::vector<ArchiveFile>& files, const std::string& format = "tar.gz") {
  std::string out;
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // libarchive passes finished output to the callback, which appends it to out. Returning n
  // reports that all of it was taken.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ArchiveFile& f : files) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, f.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(f.mode));
    if (f.kind == ArchiveFile::kDirectory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (f.kind == ArchiveFile::kSymlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, f.data.c_str());
    } else if (f.kind == ArchiveFile::kHardlink) {
      // A hard link is an ordinary file entry that names an earlier one. It gets no size because
      // no content follows it.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, f.data.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // Tar stores the size in the header, ahead of the content, so it must be set before the
      // header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(f.data.size()));
    }
    archive_write_header(a, entry);
    // For links data is the target, already in the header, and must not be written as content.
    if (f.kind == ArchiveFile::kFile && !f.data.empty()) archive_write_data(a, f.data.data(), f.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and the compressor's remaining bytes into out, so it has
  // to come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace scrivette::test
