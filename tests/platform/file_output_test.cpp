/*
 * Checks how finished output reaches its path and what an interrupted write leaves behind. A path
 * is first classified as a target to replace or one to write in place. Replacing writers collect
 * their content apart from the target, which keeps its old bytes until Commit. Tool outputs work
 * the same way, except that an outside program fills the temporary file by path. Results are read
 * back from disk, and counting directory entries exposes leftovers.
 */
#include "platform/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/temp_dir.h"

namespace scrivette::platform {
namespace {

namespace fs = std::filesystem;
using Kind = OutputTarget::Kind;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names starting with a dot are counted too, which matters because the tool outputs' temporary
// names start with ".scv-". A directory holding just the target gives 1, and one forgotten
// temporary file makes it 2.
size_t EntryCount(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileOutputTest, TargetsAreClassifiedByWhatTheirLinksReach) {
  test::TempDir dir;
  const fs::path d = dir.path();
  Write(d / "regular", "x");
  ::chmod((d / "regular").c_str(), 0640);
  fs::create_symlink("regular", d / "to-regular");
  fs::create_symlink("missing", d / "dangling");
  fs::create_symlink("/proc/self/fd/1", d / "to-stdout");
  fs::create_symlink("to-stdout", d / "to-to-stdout");
  // The two links point at each other, so following them never reaches a file. The loop below
  // expects IoError for that.
  fs::create_symlink("loop-b", d / "loop-a");
  fs::create_symlink("loop-a", d / "loop-b");
  // Nothing has the FIFO open, so a classification that did a blocking open on it would hang here.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    Kind kind;
    int own_descriptor;
    // Set only when the links end at an existing regular file. "to-regular" therefore reports the
    // 0640 of "regular", while "dangling" and the in-place targets report none.
    std::optional<mode_t> mode;
  } cases[] = {
      {(d / "new.svg").string(), Kind::kReplace, -1, std::nullopt},
      {(d / "no" / "such" / "dir.svg").string(), Kind::kReplace, -1, std::nullopt},
      {(d / "regular").string(), Kind::kReplace, -1, 0640},
      {(d / "to-regular").string(), Kind::kReplace, -1, 0640},
      {(d / "dangling").string(), Kind::kReplace, -1, std::nullopt},
      {(d / "fifo").string(), Kind::kInPlace, -1, std::nullopt},
      {"/dev/null", Kind::kInPlace, -1, std::nullopt},
      {"/dev/stdout", Kind::kInPlace, 1, std::nullopt},
      {"/dev/fd/2", Kind::kInPlace, 2, std::nullopt},
      {"/proc/self/fd/1", Kind::kInPlace, 1, std::nullopt},
      {(d / "to-to-stdout").string(), Kind::kInPlace, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const OutputTarget target = ClassifyOutputTarget(c.path);
    EXPECT_EQ(target.kind, c.kind) << c.path;
    EXPECT_EQ(target.own_descriptor, c.own_descriptor) << c.path;
    EXPECT_EQ(target.existing_mode, c.mode) << c.path;
    // The path comes back as given, not resolved, even when kind and mode were taken from what a
    // link points to.
    EXPECT_EQ(target.path, c.path);
  }
  for (const fs::path& bad : {d, d / "loop-a", fs::path("/proc/self/fd/987654")}) {
    EXPECT_THROW(ClassifyOutputTarget(bad.string()), IoError) << bad;
  }
}

TEST(FileOutputTest, ReplacementHappensOnlyOnCommit) {
  test::TempDir dir;
  const fs::path target = dir.path() / "out.svg";
  Write(target, "old");
  ::chmod(target.c_str(), 0600);
  {
    // The inner scope ends the object's life without Commit, so its destructor must have cleaned
    // up before the entries are counted.
    AtomicFile file(target.string());
    file.Write("half");
    EXPECT_EQ(Read(target), "old") << "visible before it is complete";
  }  // abandoned: a failure or a cancellation
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(EntryCount(dir.path()), 1u) << "temporary file left behind";

  AtomicFileStream stream(target.string());
  stream << std::string(200000, 'n');
  // No flush comes before this, so Commit must also write out whatever the stream still buffers. A
  // lost tail would show as a size below 200000.
  stream.Commit();
  EXPECT_EQ(Read(target).size(), 200000u);
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced file keeps its mode";

  WriteFileAtomic(dir.path() / "secret", "s", 0600);
  ::stat((dir.path() / "secret").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileOutputTest, LinksAreReplacedAndNeverWrittenThrough) {
  test::TempDir dir;
  Write(dir.path() / "victim", "keep");
  fs::create_symlink("victim", dir.path() / "link");
  WriteFileAtomic(dir.path() / "link", "new");
  EXPECT_EQ(Read(dir.path() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(Read(dir.path() / "link"), "new");

  fs::create_symlink("victim", dir.path() / "log-link");
  // The flag decides what happens when a link already stands at the path. With false the link
  // gives way to a new file; with true the call throws. The linked file keeps its content in both
  // cases.
  int fd = OpenRunLongOutput((dir.path() / "log-link").string(), false);
  ASSERT_EQ(::write(fd, "log", 3), 3);
  ::close(fd);
  EXPECT_EQ(Read(dir.path() / "victim"), "keep");
  EXPECT_EQ(Read(dir.path() / "log-link"), "log");
  fs::create_symlink("victim", dir.path() / "default.log");
  EXPECT_THROW(OpenRunLongOutput((dir.path() / "default.log").string(), true), IoError);
  EXPECT_EQ(Read(dir.path() / "victim"), "keep");
}

TEST(FileOutputTest, ToolOutputsReplaceTheTargetOnlyOnSuccess) {
  test::TempDir dir;
  const fs::path target = dir.path() / "picture.PNG";
  Write(target, "good");
  {
    ToolOutputFile output(target.string());
    const fs::path temp = output.path();
    // Sitting beside the target normally puts the temporary file on the same filesystem, which an
    // atomic rename requires.
    EXPECT_EQ(temp.parent_path(), dir.path());
    EXPECT_EQ(temp.extension(), ".PNG") << "tools read the format from the extension";
    EXPECT_TRUE(temp.filename().string().starts_with(".scv-"));
    // A fixed bound keeps a target name close to the 255-byte limit from pushing the temporary
    // name over it.
    EXPECT_LE(temp.filename().string().size(), 25u) << "short whatever the target's name";
    Write(temp, "");  // a tool that failed after truncating its output
  }
  EXPECT_EQ(Read(target), "good");
  EXPECT_EQ(EntryCount(dir.path()), 1u);
  {
    ToolOutputFile output(target.string());
    Write(output.path(), "better");
    output.Commit();
  }
  EXPECT_EQ(Read(target), "better");
  EXPECT_EQ(EntryCount(dir.path()), 1u);

  // In place: the bytes are copied into the FIFO once the tool is done.
  const fs::path fifo = dir.path() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO blocks until the other end is opened too, so the reader needs its own thread.
  // Its read ends once every writer has closed, which means Commit or the destructor must close
  // the pipe before the join can return.
  std::thread reader([&] { received = Read(fifo); });
  {
    ToolOutputFile output(fifo.string());
    EXPECT_NE(fs::path(output.path()).parent_path(), dir.path());
    Write(output.path(), "through the pipe");
    output.Commit();
  }
  reader.join();
  EXPECT_EQ(received, "through the pipe");
}

TEST(FileOutputTest, OutputPathsAreCheckedWithoutCreatingAnything) {
  test::TempDir dir;
  Write(dir.path() / "file", "x");
  EXPECT_NO_THROW(CheckOutputPath((dir.path() / "new" / "deeper" / "x.svg").string()));
  // Linux file systems commonly allow 255 bytes in one path component, so 255 passes and 256 is
  // refused.
  EXPECT_NO_THROW(CheckOutputPath((dir.path() / std::string(255, 'n')).string()));
  EXPECT_NO_THROW(CheckOutputPath("/dev/null"));
  EXPECT_THROW(CheckOutputPath((dir.path() / std::string(256, 'n')).string()), IoError);
  EXPECT_THROW(CheckOutputPath((dir.path() / "file" / "x.svg").string()), IoError);
  EXPECT_THROW(CheckOutputPath(dir.path().string()), IoError);
  // Only "file" is there, so accepting "new/deeper/x.svg" did not create its missing parents.
  EXPECT_EQ(EntryCount(dir.path()), 1u);
}

}  // namespace
}  // namespace scrivette::platform
