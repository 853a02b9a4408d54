/*
 * Works out which package manager installed the running program and runs that manager's update.
 * Detection resolves the executable's path, then tries npm, dpkg, rpm and winget in turn, and
 * falls back to standalone. An update turns the channel's name into a list of commands, starts
 * them one after another on the user's terminal and stops at the first that fails. A stop request
 * surfaces as OperationCanceled, both from the ownership queries and from the wait for a running
 * command.
 */
#include "admin/install_channel.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/process.h"

extern char** environ;

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  return text::AsciiLower(haystack).find(text::AsciiLower(needle)) != std::string::npos;
}

// Waits for `pid` without blocking a stop: the wait ends with
// OperationCanceled when `stop` fires, leaving the child alone.
int WaitForChild(pid_t pid, std::stop_token stop) {
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop looks again every 20
    // ms. The child is checked before the stop token, so a result that is already there wins over
    // a stop request.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Follows the shell's convention: a child ended by SIGINT (2) gives 130.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return 1;
    }
    // An interrupted call is simply tried again; other errors, such as having no such child, would
    // repeat forever.
    if (r < 0 && errno != EINTR) throw IoError(std::string("Unable to wait for a child: ") + std::strerror(errno));
    if (stop.stop_requested()) throw OperationCanceled();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

const InstallChannelInfo& InstallChannelInfo::Standalone() {
  static const InstallChannelInfo standalone{"standalone", "", false};
  return standalone;
}
InstallChannelInfo InstallChannelInfo::Npm() { return {"npm", "npm update -g scrivette", true}; }
InstallChannelInfo InstallChannelInfo::Winget() {
  return {"winget", "winget upgrade --id quillmoor.scrivette --exact", true};
}
InstallChannelInfo InstallChannelInfo::Deb() {
  return {"deb", "sudo apt-get update && sudo apt-get install --only-upgrade -y scrivette", true};
}
InstallChannelInfo InstallChannelInfo::Rpm() { return {"rpm", "sudo dnf upgrade -y scrivette", true}; }

// Joins the words without quoting, so the result is for messages; RunPackageCommand passes the
// arguments on separately.
std::string PackageCommand::DisplayName() const {
  std::string out = executable;
  for (const std::string& a : arguments) out += " " + a;
  return out;
}

std::optional<std::string> RunningExecutablePath() {
  std::string path = platform::ExecutablePath().string();
  if (text::IsBlank(path)) return std::nullopt;
  return path;
}

InstallChannelInfo DetectInstallChannel(std::stop_token stop) {
  return DetectInstallChannel(RunningExecutablePath(), stop);
}

InstallChannelInfo DetectInstallChannel(const std::optional<std::string>& executable_path,
                                        std::stop_token stop) {
  // Only the value "npm", in any case, is accepted from the environment. Any other value is
  // ignored and detection goes on from the path.
  if (const char* declared = std::getenv(std::string(kInstallChannelVariable).c_str());
      declared != nullptr && text::EqualsIgnoreCase(declared, "npm")) {
    return InstallChannelInfo::Npm();
  }
  if (!executable_path || text::IsBlank(*executable_path)) return InstallChannelInfo::Standalone();
  // Links are resolved first because a launcher link's own path need not show `node_modules`, and
  // package databases list the installed file. The npm test comes next as it only looks at the
  // path, while the two after it may start a process.
  const std::string resolved = ResolveExecutablePath(*executable_path);
  if (IsNpmManagedPath(resolved)) return InstallChannelInfo::Npm();
  if (IsOwnedByPackage("dpkg", "-S", resolved, stop)) return InstallChannelInfo::Deb();
  if (IsOwnedByPackage("rpm", "-qf", resolved, stop)) return InstallChannelInfo::Rpm();
  if (IsWingetInstallation(resolved, stop)) return InstallChannelInfo::Winget();
  return InstallChannelInfo::Standalone();
}

// Makes the path absolute and follows it only when its last component is a symbolic link; linked
// directories higher up stay as written. If a step fails, the best path found so far is returned
// instead of an error.
std::string ResolveExecutablePath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = fs::path(path);
  absolute = absolute.lexically_normal();
  if (!fs::is_symlink(absolute, ec)) return absolute.string();
  fs::path target = fs::canonical(absolute, ec);
  return ec ? absolute.string() : target.string();
}

// Both names are required, so a path inside some other npm package does not match.
bool IsNpmManagedPath(std::string_view path) {
  return ContainsIgnoreCase(path, "node_modules") && ContainsIgnoreCase(path, kPackageName);
}

bool IsLikelyWingetPath(std::string_view path) {
  constexpr char sep = fs::path::preferred_separator;
  const std::string packages = std::string("Microsoft") + sep + "WinGet" + sep + "Packages";
  const std::string links = std::string(1, sep) + "WinGet" + sep + "Packages" + sep;
  return ContainsIgnoreCase(path, packages) || ContainsIgnoreCase(path, links) ||
         ContainsIgnoreCase(path, "WindowsApps");
}

bool IsWingetInstallation(const std::string& path, std::stop_token stop) {
  // The path test comes first to avoid starting winget for a program that lies elsewhere.
  if (!IsLikelyWingetPath(path)) return false;
#if defined(_WIN32)
  auto winget = platform::FindExecutable("winget");
  if (!winget) return false;
  platform::ProcessOptions options;
  options.file = *winget;
  options.args = {"list", "--id", std::string(kWingetId), "--exact", "--accept-source-agreements"};
  try {
    platform::ProcessResult r = platform::RunProcess(options, {}, stop);
    if (r.canceled) throw OperationCanceled();
    return r.exit_code == 0 && ContainsIgnoreCase(r.stdout_text, kWingetId);
  } catch (const IoError&) {
    return false;
  } catch (const InvalidOperationError&) {
    return false;
  }
#else
  (void)stop;
  return false;
#endif
}

bool IsOwnedByPackage(std::string_view executable, std::string_view argument, const std::string& path,
                      std::stop_token stop) {
  auto program = platform::FindExecutable(executable);
  // A missing tool counts as "not the owner", so detection passes over dpkg on a system without
  // it. Failing to run the tool, caught below, counts the same.
  if (!program) return false;
  platform::ProcessOptions options;
  options.file = *program;
  options.args = {std::string(argument), path};
  try {
    platform::ProcessResult r = platform::RunProcess(options, {}, stop);
    // A canceled query says nothing about ownership, so its exit code must not be read as an
    // answer.
    if (r.canceled) throw OperationCanceled();
    return r.exit_code == 0;
  } catch (const IoError&) {
    return false;
  } catch (const InvalidOperationError&) {
    return false;
  }
}

// Keeps each executable apart from its arguments, since no shell is involved. The "&&" in the deb
// channel's text therefore becomes two entries, whose order matters: the package lists are
// refreshed before the upgrade. A channel without commands, such as standalone, throws.
std::vector<PackageCommand> PackageUpdateCommands(const InstallChannelInfo& channel) {
  const std::string package(kPackageName);
  if (channel.name == "npm") return {{"npm", {"update", "-g", package}}};
  if (channel.name == "winget") {
    return {{"winget",
             {"upgrade", "--id", std::string(kWingetId), "--exact", "--accept-source-agreements",
              "--accept-package-agreements"}}};
  }
  if (channel.name == "deb") {
    return {{"sudo", {"apt-get", "update"}},
            {"sudo", {"apt-get", "install", "--only-upgrade", "-y", package}}};
  }
  if (channel.name == "rpm") return {{"sudo", {"dnf", "upgrade", "-y", package}}};
  throw InvalidOperationError("Unsupported package channel: " + channel.name + ".");
}

int RunPackageUpdate(const InstallChannelInfo& channel, std::ostream& out, std::ostream& err,
                     std::stop_token stop) {
  for (const PackageCommand& command : PackageUpdateCommands(channel)) {
    int code = RunPackageCommand(command, err, stop);
    if (code != 0) {
      err << "Package update failed with exit code " << code << ": " << command.DisplayName() << "\n";
      err.flush();
      // Later commands are skipped: if `apt-get update` exits with 100, the install is not tried
      // and 100 is returned.
      return code;
    }
  }
  out << "Updated scrivette through " << channel.name << ".\n";
  out.flush();
  return 0;
}

// winget exists only on Windows; elsewhere a program of that name on PATH is
// not the package manager, so it is never run.
std::optional<std::string> FindPackageManager(const std::string& executable) {
#if !defined(_WIN32)
  if (executable == "winget") return std::nullopt;
#endif
  return platform::FindExecutable(executable);
}

int RunPackageCommand(const PackageCommand& command, std::ostream& err, std::stop_token stop) {
  err << "Running: " << command.DisplayName() << "\n";
  // Flushed before the start so that this line appears ahead of the child's own output.
  err.flush();
  auto program = FindPackageManager(command.executable);
  if (!program) {
    err << "Required package manager executable was not found: " << command.executable << ".\n";
    err.flush();
    // A missing program is reported as exit code 1, whereas a failed start throws IoError.
    return 1;
  }
  std::vector<std::string> words{command.executable};
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  // `argv` points into the strings of `words`, so `words` must be complete before this loop and
  // stay unchanged until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The package manager stays in this process's group on the user's
  // terminal: sudo reads its password there, and a group of its own would be
  // stopped by the terminal as soon as it reads. It gets default handling of
  // the signals this process blocks or ignores.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) throw IoError("Unable to start " + command.executable + ".");
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so they have to be reset by name.
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags, posix_spawn would disregard the mask and the defaults set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The path is already resolved, so PATH is not searched again. With no file actions, the child
  // inherits the standard streams. Errors come back as the return value, which is why `rc` and not
  // errno goes to strerror.
  int rc = posix_spawn(&pid, program->c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw IoError("Unable to start " + command.executable + ": " + std::strerror(rc));
  return WaitForChild(pid, stop);
}

}  // namespace scrivette::admin
