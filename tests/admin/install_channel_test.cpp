/*
 * Checks how an executable path and one environment variable become an install channel, and how
 * that channel becomes package-manager commands that are then run. The detection tests build small
 * file trees and let fake dpkg and rpm scripts answer, while the update tests run fake managers
 * that append their arguments to a log. PATH and the environment belong to the whole process, so
 * the fixtures put the fakes in place in SetUp, before a test calls the code. Messages are
 * compared word for word, with progress and errors on one stream and the success line on the
 * other.
 */
#include "admin/install_channel.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "admin/fake_tools.h"
#include "common/errors.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;

// Holds one environment variable at a value, or unset, for the lifetime of the object and then
// puts back what was there. Nested objects for the same name unwind in reverse order, so an inner
// one hands back the state that the outer one had set.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned. An unset variable leaves old_ empty, which keeps it apart from one set to
    // an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The pointer is kept without a copy, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstallChannel, PathTests) {
  struct Case {
    const char* path;
    bool npm;
    bool winget;
  };
  // The paths are judged as text and need not exist. Letter case is ignored, and node_modules
  // alone is not enough: "/opt/node_modules/other/bin/tool" is no match, because the package after
  // it is a different one. "WinGet/PackagesX" shows that a folder name has to match as a whole.
  const Case cases[] = {
      {"/usr/lib/node_modules/scrivette/bin/scrivette", true, false},
      {"/home/u/.npm/lib/NODE_MODULES/@quillmoor/Scrivette-linux-x64/scrivette", true, false},
      {"C:\\tools\\node_modules\\scrivette-cli\\bin\\tool.exe", true, false},
      {"/opt/node_modules/other/bin/tool", false, false},
      {"/opt/scrivette/bin/scrivette", false, false},
      {"/home/u/AppData/Local/Microsoft/WinGet/Packages/x/scrivette", false, true},
      {"/links/winget/packages/scrivette", false, true},
      {"/Program Files/WindowsApps/scrivette", false, true},
      {"/home/u/WinGet/PackagesX/scrivette", false, false},
      {"/usr/local/bin/scrivette", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNpmManagedPath(c.path), c.npm) << c.path;
    EXPECT_EQ(IsLikelyWingetPath(c.path), c.winget) << c.path;
  }
}

TEST(InstallChannel, ChannelValues) {
  EXPECT_EQ(InstallChannelInfo::Standalone(), (InstallChannelInfo{"standalone", "", false}));
  // Equal addresses mean that a reference to one shared object is returned, not a new value per
  // call.
  EXPECT_EQ(&InstallChannelInfo::Standalone(), &InstallChannelInfo::Standalone());
  EXPECT_EQ(InstallChannelInfo::Npm(), (InstallChannelInfo{"npm", "npm update -g scrivette", true}));
  EXPECT_EQ(InstallChannelInfo::Winget().update_command, "winget upgrade --id quillmoor.scrivette --exact");
  EXPECT_EQ(InstallChannelInfo::Deb().update_command,
            "sudo apt-get update && sudo apt-get install --only-upgrade -y scrivette");
  EXPECT_EQ(InstallChannelInfo::Rpm(), (InstallChannelInfo{"rpm", "sudo dnf upgrade -y scrivette", true}));
}

// Starts each test from a plain binary that nothing claims: its path lies in no package folder,
// both databases say no and the channel variable is unset. The result is then "standalone", and a
// test changes one of these inputs to see another channel.
class DetectChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("dpkg", "exit 1");
    tools_.Add("rpm", "exit 1");
    tools_.UseOnlyFakes();
    fs::create_directories(tools_.root() / "prefix" / "bin");
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before detection looks at it.
    std::ofstream(Plain()) << "binary";
  }
  std::string Plain() const { return (tools_.root() / "prefix" / "bin" / "scrivette").string(); }

  test::FakeTools tools_;
  ScopedVariable channel_{"SCRIVETTE_INSTALL_CHANNEL", std::nullopt};
};

TEST_F(DetectChannelTest, TheVariableDeclaresOnlyNpm) {
  struct Case {
    const char* value;
    const char* channel;
  };
  // Letter case is ignored but white space is not trimmed, so "NPM" counts and " npm" does not.
  // Other channel names have no effect, and detection goes on with the path, which gives
  // "standalone" here.
  const Case cases[] = {{"npm", "npm"}, {"NPM", "npm"}, {" npm", "standalone"}, {"winget", "standalone"},
                        {"standalone", "standalone"}, {"deb", "standalone"}};
  for (const Case& c : cases) {
    ScopedVariable v("SCRIVETTE_INSTALL_CHANNEL", c.value);
    EXPECT_EQ(DetectInstallChannel(Plain()).name, c.channel) << c.value;
  }
  ScopedVariable v("SCRIVETTE_INSTALL_CHANNEL", "Npm");
  // The variable is enough by itself; no path is needed.
  EXPECT_EQ(DetectInstallChannel(std::nullopt), InstallChannelInfo::Npm());
}

TEST_F(DetectChannelTest, PathsAndLinksDecide) {
  EXPECT_EQ(DetectInstallChannel(std::nullopt).name, "standalone");
  EXPECT_EQ(DetectInstallChannel("  ").name, "standalone");
  EXPECT_EQ(DetectInstallChannel(Plain()).name, "standalone");

  const fs::path package = tools_.root() / "lib" / "node_modules" / "scrivette" / "bin" / "scrivette";
  fs::create_directories(package.parent_path());
  std::ofstream(package) << "binary";
  EXPECT_EQ(DetectInstallChannel(package.string()).name, "npm");
  // A link elsewhere into the npm package is judged by its target.
  const fs::path link = tools_.root() / "links" / "tool";
  fs::create_directories(link.parent_path());
  // The link's own path has no node_modules in it, so the npm answer below can come only from
  // following the link.
  fs::create_symlink(package, link);
  EXPECT_EQ(DetectInstallChannel(link.string()).name, "npm");
  EXPECT_EQ(ResolveExecutablePath(link.string()), package.string());
}

TEST_F(DetectChannelTest, PackageDatabasesAreAskedAboutTheResolvedPath) {
  const fs::path asked = tools_.root() / "asked";
  // Exit code 0 means that the package database knows the file. The script appends, so a second
  // question would show up as a second line.
  tools_.Add("dpkg", "echo \"$@\" >> '" + asked.string() + "'; exit 0");
  EXPECT_EQ(DetectInstallChannel(Plain()), InstallChannelInfo::Deb());
  EXPECT_EQ(platform::ReadFile(asked), "-S " + Plain() + "\n");

  // With dpkg refusing again, rpm is the one that claims the file. Its script overwrites the log,
  // which still holds the line from dpkg.
  tools_.Add("dpkg", "exit 1");
  tools_.Add("rpm", "echo \"$@\" > '" + asked.string() + "'; exit 0");
  EXPECT_EQ(DetectInstallChannel(Plain()), InstallChannelInfo::Rpm());
  EXPECT_EQ(platform::ReadFile(asked), "-qf " + Plain() + "\n");

  // A database that cannot be started or is missing does not apply.
  fs::remove(tools_.bin() / "rpm");
  std::ofstream(tools_.bin() / "dpkg") << "not executable";
  EXPECT_EQ(DetectInstallChannel(Plain()).name, "standalone");
  // The path has the winget folder in it, yet the answer is no: the text of a path is not proof of
  // an installation on this platform.
  EXPECT_FALSE(IsWingetInstallation("/x/Microsoft/WinGet/Packages/scrivette"));
}

TEST(PackageUpdate, CommandsPerChannel) {
  EXPECT_EQ(PackageUpdateCommands(InstallChannelInfo::Npm()),
            (std::vector<PackageCommand>{{"npm", {"update", "-g", "scrivette"}}}));
  // The command that is run carries two agreement flags that the shorter update_command text does
  // not have.
  EXPECT_EQ(PackageUpdateCommands(InstallChannelInfo::Winget())[0].DisplayName(),
            "winget upgrade --id quillmoor.scrivette --exact --accept-source-agreements --accept-package-agreements");
  EXPECT_EQ(PackageUpdateCommands(InstallChannelInfo::Deb()),
            (std::vector<PackageCommand>{{"sudo", {"apt-get", "update"}},
                                         {"sudo", {"apt-get", "install", "--only-upgrade", "-y", "scrivette"}}}));
  EXPECT_EQ(PackageUpdateCommands(InstallChannelInfo::Rpm())[0].DisplayName(), "sudo dnf upgrade -y scrivette");
  // Standalone has no package manager, and channel names are matched with their letter case, so
  // "Npm" is refused although "npm" is known.
  for (const InstallChannelInfo& channel :
       {InstallChannelInfo::Standalone(), InstallChannelInfo{"Npm", "", true}}) {
    try {
      PackageUpdateCommands(channel);
      ADD_FAILURE() << channel.name;
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.what(), "Unsupported package channel: " + channel.name + ".");
    }
  }
}

// No manager exists on PATH until a test adds one with Fake, so a test that adds none sees the
// missing-program case.
class PackageUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { tools_.UseOnlyFakes(); }
  // Each fake records its arguments in the log, one run per line.
  void Fake(const std::string& name, int code) {
    // The explicit exit comes last, so the script returns the given code and not that of echo.
    tools_.Add(name, "echo \"" + name + " $*\" >> '" + Log().string() + "'; exit " + std::to_string(code));
  }
  fs::path Log() const { return tools_.root() / "runs.log"; }
  // A log that was never created reads as empty, which lets a test compare with "" to show that
  // nothing ran.
  std::string Runs() const { return fs::exists(Log()) ? platform::ReadFile(Log()) : ""; }

  test::FakeTools tools_;
  std::ostringstream out_, err_;
};

TEST_F(PackageUpdateTest, SuccessRunsEveryCommand) {
  Fake("sudo", 0);
  EXPECT_EQ(RunPackageUpdate(InstallChannelInfo::Deb(), out_, err_), 0);
  EXPECT_EQ(Runs(), "sudo apt-get update\nsudo apt-get install --only-upgrade -y scrivette\n");
  EXPECT_EQ(err_.str(),
            "Running: sudo apt-get update\nRunning: sudo apt-get install --only-upgrade -y scrivette\n");
  EXPECT_EQ(out_.str(), "Updated scrivette through deb.\n");
}

TEST_F(PackageUpdateTest, TheFirstFailureEndsTheUpdateWithItsCode) {
  // The one fake serves both sudo commands, so the log is what tells whether the second was
  // started.
  Fake("sudo", 100);
  EXPECT_EQ(RunPackageUpdate(InstallChannelInfo::Deb(), out_, err_), 100);
  EXPECT_EQ(Runs(), "sudo apt-get update\n");  // the install is not run
  EXPECT_EQ(err_.str(), "Running: sudo apt-get update\nPackage update failed with exit code 100: sudo apt-get update\n");
  EXPECT_EQ(out_.str(), "");

  err_.str("");
  Fake("npm", 2);
  EXPECT_EQ(RunPackageUpdate(InstallChannelInfo::Npm(), out_, err_), 2);
  EXPECT_EQ(err_.str(), "Running: npm update -g scrivette\nPackage update failed with exit code 2: npm update -g scrivette\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PackageUpdateTest, WingetIsNotAvailableOutsideWindows) {
  // A program named winget on PATH is not the package manager here.
  Fake("winget", 0);
  // The fake would have returned 0 and left a log line; the result 1 and the empty log at the end
  // show that it was not started.
  EXPECT_EQ(RunPackageUpdate(InstallChannelInfo::Winget(), out_, err_), 1);
  const std::string display =
      "winget upgrade --id quillmoor.scrivette --exact --accept-source-agreements --accept-package-agreements";
  EXPECT_EQ(err_.str(), "Running: " + display +
                            "\nRequired package manager executable was not found: winget.\n"
                            "Package update failed with exit code 1: " + display + "\n");
  EXPECT_EQ(out_.str(), "");
  // Nor is it asked about a path with winget's package folder.
  EXPECT_FALSE(IsWingetInstallation("/opt/WinGet/Packages/scrivette"));
  EXPECT_EQ(Runs(), "");
}

TEST_F(PackageUpdateTest, AMissingPackageManagerIsReportedTwice) {
  // A missing program counts as exit code 1, so the ordinary failure line follows the line that
  // names the program.
  EXPECT_EQ(RunPackageUpdate(InstallChannelInfo::Npm(), out_, err_), 1);
  EXPECT_EQ(err_.str(),
            "Running: npm update -g scrivette\n"
            "Required package manager executable was not found: npm.\n"
            "Package update failed with exit code 1: npm update -g scrivette\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PackageUpdateTest, ACancelledWaitLeavesThePackageManagerRunning) {
  const fs::path done = tools_.root() / "done";
  tools_.Add("npm", "sleep 1; touch '" + done.string() + "'");
  // The script calls sleep and touch, which the fakes alone do not supply.
  tools_.UseOnlySystemPathAfter();
  std::stop_source stop;
  // Stop is requested before the call, so the wait is cancelled from the start; the command must
  // still have been started for the marker file to appear.
  stop.request_stop();
  EXPECT_THROW(RunPackageCommand({"npm", {"update"}}, err_, stop.get_token()), OperationCanceled);
  // Polls for at most 200 times 50 ms, or 10 seconds, and ends early once the script, which sleeps
  // for one second, has made the file. This also keeps the temporary folder in place until then.
  for (int i = 0; i < 200 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(done));
}

}  // namespace
}  // namespace scrivette::admin
