// How the running copy was installed, and updates through the package
// manager that owns it.
#pragma once

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::admin {

struct InstallChannelInfo {
  std::string name;
  // What a user would type to update through the channel; descriptive only.
  std::string update_command;
  bool is_package_managed = false;

  bool operator==(const InstallChannelInfo&) const = default;

  static const InstallChannelInfo& Standalone();
  static InstallChannelInfo Npm();
  static InstallChannelInfo Winget();
  static InstallChannelInfo Deb();
  static InstallChannelInfo Rpm();
};

struct PackageCommand {
  std::string executable;  // looked up on PATH when run
  std::vector<std::string> arguments;

  // The executable and the arguments joined by single spaces.
  std::string DisplayName() const;
  bool operator==(const PackageCommand&) const = default;
};

// The package name and the winget identifier of the program.
inline constexpr std::string_view kPackageName = "scrivette";
inline constexpr std::string_view kWingetId = "quillmoor.scrivette";

// The environment variable that declares an npm installation.
inline constexpr std::string_view kInstallChannelVariable = "SCRIVETTE_INSTALL_CHANNEL";

// The running executable's path as the system reports it; none when it
// cannot be read.
std::optional<std::string> RunningExecutablePath();

// First rule that applies: SCRIVETTE_INSTALL_CHANNEL equal to "npm" (any
// case, untrimmed); no executable path: standalone; an npm package path; a
// file the dpkg database owns (deb), then one the rpm database owns (rpm);
// a winget installation; otherwise standalone. `executable_path` stands for
// the running executable's path.
InstallChannelInfo DetectInstallChannel(const std::optional<std::string>& executable_path,
                                        std::stop_token stop = {});
InstallChannelInfo DetectInstallChannel(std::stop_token stop = {});

// The final target of a chain of symbolic links, else the absolute, normal
// form of the path; never fails.
std::string ResolveExecutablePath(const std::string& path);
// "node_modules" and "scrivette" both occur in the path (any case).
bool IsNpmManagedPath(std::string_view path);
// The path holds one of winget's package folder markers (any case).
bool IsLikelyWingetPath(std::string_view path);
// winget only exists on Windows: elsewhere this answers false without
// starting anything.
bool IsWingetInstallation(const std::string& path, std::stop_token stop = {});
// Runs `executable argument path` (looked up on PATH, stdin /dev/null,
// output discarded); true exactly when it exits with 0. A program that is
// missing or cannot start answers false.
bool IsOwnedByPackage(std::string_view executable, std::string_view argument,
                      const std::string& path, std::stop_token stop = {});

// The commands an update through the channel runs, in order. Throws
// InvalidOperationError "Unsupported package channel: <name>." for a channel
// without any.
std::vector<PackageCommand> PackageUpdateCommands(const InstallChannelInfo& channel);

// Runs the channel's commands; stops at the first one that fails and returns
// its exit code after a failure line on `err`, else writes "Updated scrivette
// through <channel>." on `out` and returns 0.
int RunPackageUpdate(const InstallChannelInfo& channel, std::ostream& out, std::ostream& err,
                     std::stop_token stop = {});
// Writes "Running: <command>" on `err`, then runs the command on the user's
// terminal (standard streams inherited, in this process's group so that sudo
// can ask for a password) and returns its exit code; 1 after a line on `err`
// when the program is not on PATH (winget, outside Windows, never is). A
// cancellation stops the wait, not the package manager.
int RunPackageCommand(const PackageCommand& command, std::ostream& err, std::stop_token stop = {});

}  // namespace scrivette::admin
