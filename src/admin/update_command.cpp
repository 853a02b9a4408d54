/*
 * Decides whether the installed program needs replacing and carries the replacement out. RunUpdate
 * detects the channel, fetches the latest release and compares versions, then asks for consent
 * before anything is changed. A package-managed installation is handed to its package manager
 * unless force is set; otherwise the release archive is downloaded, verified and extracted in a
 * private temporary directory. The installation itself is touched only as the last step.
 */
#include "admin/update_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "admin/build_info.h"
#include "admin/install_channel.h"
#include "admin/release.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/text.h"
#include "platform/paths.h"

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;

// The working directory of one update: private to the user, removed when
// the update ends however it ends.
class WorkingDirectory {
 public:
  // mkdir fails if the name already exists, so an existing directory is never taken over. A throw
  // here also means the destructor does not run, and that directory is left alone.
  WorkingDirectory() : path_(platform::TempDirectory() / ("scrivette-update-" + NewHexId())) {
    if (::mkdir(path_.c_str(), 0700) != 0) {
      throw IoError("Unable to create " + path_.string() + ": " + std::strerror(errno));
    }
  }
  ~WorkingDirectory() { TryDeleteDirectory(path_); }
  // A copy would delete the same directory a second time, possibly while the other object still
  // uses it.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int UpdateFailed(UpdateConsole& console, const char* message) {
  console.err << "Update failed: " << message << "\n";
  console.err.flush();
  return 1;
}

}  // namespace

int RunUpdate(const AppOptions& options, UpdateConsole& console, std::stop_token stop) {
  const InstallChannelInfo channel = DetectInstallChannel(stop);
  const ReleaseInfo release = GetLatestRelease(stop);
  const std::string current(VersionWithoutBuild(InformationalVersion()));

  // This comes before the force option is looked at, so force does not reinstall the current
  // version.
  if (IsUpToDate(current, release.version)) {
    console.out << "Already up to date (" << current << ").\n";
    console.out.flush();
    return 0;
  }
  // The exit code is 0 here as well as when up to date; only the printed text tells the two apart.
  if (options.update_check_only) {
    console.out << "Update available: " << current << " -> " << release.version << "\n";
    console.out.flush();
    return 0;
  }
  // The warning precedes the question so that the user can still decline.
  if (options.update_force && channel.is_package_managed) {
    console.err << "Warning: replacing files owned by " << channel.name
                << " will desynchronize its package database.\n";
    console.err.flush();
  }
  if (!options.update_yes) {
    if (console.input_redirected) {
      console.err << "Confirmation is required. Re-run with --yes in a non-interactive environment.\n";
      console.err.flush();
      return 1;
    }
    console.out << "Update scrivette from " << current << " to " << release.version << "? [y/N] ";
    console.out.flush();
    std::string answer;
    // End of input counts as an empty answer, which declines. Only a single y or Y accepts: "yes"
    // cancels too, with exit code 0.
    if (!std::getline(console.in, answer)) answer.clear();
    std::string_view trimmed = text::Trim(answer);
    if (trimmed != "y" && trimmed != "Y") {
      console.out << "Update cancelled.\n";
      console.out.flush();
      return 0;
    }
  }
  if (channel.is_package_managed && !options.update_force) {
    try {
      // The package manager's result becomes the exit code, and the archive steps below are not
      // reached.
      return RunPackageUpdate(channel, console.out, console.err, stop);
    } catch (const IoError& e) {
      console.err << "Package update failed: " << e.what() << "\n";
      console.err.flush();
      return 1;
    }
  }

  const fs::path install = GetInstallDirectory();
  // Checked before the download, so an unwritable installation fails without fetching the archive.
  if (!CanWriteDirectory(install)) {
    console.err << "Installation directory is not writable: " << install.string() << "\n";
    console.err.flush();
    return 1;
  }
  const std::string archive_name = GetArchiveName();
  const ReleaseAsset* asset = nullptr;
  for (const ReleaseAsset& candidate : release.assets) {
    if (candidate.name == archive_name) {
      // Points into release.assets, so release has to stay alive and unchanged until the download
      // and verification are done.
      asset = &candidate;
      break;
    }
  }
  if (asset == nullptr) {
    console.err << "Release asset not found: " << archive_name << "\n";
    console.err.flush();
    return 1;
  }

  // Declared before the try block, so the directory outlives the handlers and is removed on each
  // way out of the function.
  WorkingDirectory working;
  try {
    const fs::path archive = working.path() / asset->name;
    DownloadFile(asset->download_url, archive, console.err, stop);
    // The digest is checked before extraction, so nothing is unpacked from an archive that fails
    // it.
    VerifyDigest(*asset, archive);
    const fs::path extracted = working.path() / "extracted";
    if (::mkdir(extracted.c_str(), 0700) != 0) {
      throw IoError("Unable to create " + extracted.string() + ": " + std::strerror(errno));
    }
    ExtractArchive(archive, extracted, stop);
    // Last look at the stop request: ReplaceInstallation takes no token, so a replacement that has
    // begun is not cancelled halfway.
    if (stop.stop_requested()) throw OperationCanceled();
    // The running program keeps its open files; each new file takes the
    // place of the old one by a rename inside the installation directory.
    ReplaceInstallation(extracted, install);
  } catch (const HttpError& e) {
    return UpdateFailed(console, e.what());
  } catch (const IoError& e) {
    return UpdateFailed(console, e.what());
  } catch (const fs::filesystem_error& e) {
    return UpdateFailed(console, e.what());
  } catch (const InvalidDataError& e) {
    return UpdateFailed(console, e.what());
  } catch (const InvalidOperationError& e) {
    return UpdateFailed(console, e.what());
  }
  console.out << "Updated scrivette from " << current << " to " << release.version << ".\n";
  console.out.flush();
  return 0;
}

int RunUpdate(const AppOptions& options, std::stop_token stop) {
  // The console holds references to the standard streams. Input that is not a terminal counts as
  // redirected, which makes RunUpdate refuse to prompt.
  UpdateConsole console{std::cout, std::cerr, std::cin, !isatty(STDIN_FILENO)};
  return RunUpdate(options, console, stop);
}

}  // namespace scrivette::admin
