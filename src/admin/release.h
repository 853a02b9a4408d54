// The release feed and the standalone update route: the latest-release
// document, version comparison, the archive of this build, its download with
// a progress line, its SHA-256 check, its extraction and the replacement of
// the installed files.
//
// Every request goes over https with certificate and host verification, or
// over plain http to a loopback host only (the address tests point the feed
// at); redirects must stay on https. The feed's base address is
// "https://api.github.com" unless SCRIVETTE_RELEASE_FEED_URL names another.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <locale>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::admin {

struct ReleaseAsset {
  std::string name;
  std::string download_url;
  std::optional<std::string> digest;  // normally "sha256:" + 64 hex digits
  bool operator==(const ReleaseAsset&) const = default;
};

struct ReleaseInfo {
  std::string version;  // the tag without its leading lower-case v letters
  std::vector<ReleaseAsset> assets;
  bool operator==(const ReleaseInfo&) const = default;
};

inline constexpr std::string_view kDefaultReleaseFeedUrl = "https://api.github.com";
inline constexpr std::string_view kReleaseFeedVariable = "SCRIVETTE_RELEASE_FEED_URL";
inline constexpr std::string_view kLatestReleasePath = "/repos/quillmoor/scrivette/releases/latest";

// The feed's base address: the variable's value when set and not blank, else
// the default; a trailing "/" is dropped.
std::string ReleaseFeedBaseUrl();
// Throws HttpError unless the URL is https, or http to localhost, 127.0.0.0/8
// or ::1.
void CheckTransportAllowed(const std::string& url);

// Reads GitHub's latest-release document. Throws JsonError for text that is
// not JSON or lacks tag_name, assets, a name or a browser_download_url, or
// holds another type where a string (or null) belongs.
ReleaseInfo ParseReleaseDocument(std::string_view json);

// Version numbers: two to four components, each an optional sign and decimal
// digits with optional surrounding white space, from 0 to 2147483647. A
// missing component is -1, so 1.2.3 is older than 1.2.3.0.
std::optional<std::array<int, 4>> ParseVersion(std::string_view text);
// True when both texts are versions and `release` is not newer than
// `current`; false otherwise (an unparsable version counts as an update).
bool IsUpToDate(std::string_view current, std::string_view release);

// The User-Agent of every update request: "scrivette/" + the informational
// version.
std::string UpdateUserAgent();
// Fetches the latest-release document of the feed. Throws HttpError for a
// refused address, a failed request or a status outside 200-299.
ReleaseInfo GetLatestRelease(std::stop_token stop = {});
ReleaseInfo GetLatestRelease(const std::string& base_url, std::stop_token stop);

// Streams `url` into `destination` (created or truncated) with a progress
// line on `err` after every chunk and an empty line at the end. Throws
// HttpError, IoError, OperationCanceled.
void DownloadFile(const std::string& url, const std::filesystem::path& destination, std::ostream& err,
                  std::stop_token stop = {});
// "\rDownloading <file>: <percent>%" with a known length, else
// "\rDownloading <file>: <count> bytes"; numbers in the user's locale.
std::string FormatProgress(const std::string& file_name, uint64_t received, int64_t total,
                           const std::locale& locale);

// 64 upper-case hexadecimal digits of the file's SHA-256. Throws IoError.
std::string Sha256Hex(const std::filesystem::path& file);
// Throws InvalidDataError when the asset has no digest or the file does not
// match it ("SHA-256 verification failed for <name>.").
void VerifyDigest(const ReleaseAsset& asset, const std::filesystem::path& archive);

// Unpacks a gzip-compressed tar (or zip) archive into an existing directory:
// only regular files and directories, none outside the destination, none
// over an existing file. Throws InvalidDataError for a damaged archive or a
// link entry, IoError for an escaping or clashing entry.
void ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    std::stop_token stop = {});

// Puts every file below `source` at the same place below `install`: all new
// files are first written next to their targets, then renamed over them
// one by one; when anything fails, every target already replaced gets its
// old file back, nothing staged stays behind and the failure is thrown
// (IoError).
void ReplaceInstallation(const std::filesystem::path& source, const std::filesystem::path& install);

enum class OperatingSystem { kLinux, kMacOs, kWindows };
#if defined(_WIN32)
inline constexpr OperatingSystem kCurrentOperatingSystem = OperatingSystem::kWindows;
#elif defined(__APPLE__)
inline constexpr OperatingSystem kCurrentOperatingSystem = OperatingSystem::kMacOs;
#else
inline constexpr OperatingSystem kCurrentOperatingSystem = OperatingSystem::kLinux;
#endif

// "x64", "x86", "arm64", "arm" (the machine's name otherwise).
std::string GetArchitectureSuffix();
// "scrivette-linux-x64.tar.gz", "scrivette-osx-arm64.tar.gz",
// "scrivette-win-x64.zip".
std::string GetArchiveName(OperatingSystem os, std::string_view architecture);
std::string GetArchiveName();

// The directory of the running executable's final link target.
std::filesystem::path GetInstallDirectory();
std::filesystem::path GetInstallDirectory(const std::optional<std::string>& executable_path);
// Creates the directory when missing, then a probe file in it, and deletes
// the probe; false on any failure.
bool CanWriteDirectory(const std::filesystem::path& directory);
// Deletes a directory tree without following links; failures are ignored.
void TryDeleteDirectory(const std::filesystem::path& directory);

// PowerShell's literal quoting: single quotes, inner quotes doubled.
std::string QuotePowerShell(std::string_view text);
// The one-line script that waits for process `pid` to end, copies the
// unpacked release over the installation and deletes the working directory.
std::string BuildWindowsReplacementScript(long pid, const std::string& source, const std::string& install,
                                          const std::string& working);
// Hands the replacement to a hidden PowerShell on Windows; elsewhere it
// throws InvalidOperationError, since there is none.
void StartWindowsReplacement(const std::string& source, const std::string& install, const std::string& working);

}  // namespace scrivette::admin
