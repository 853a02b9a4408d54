// A raster that cannot be allocated is reported as status 4 instead of
// ending the process. The render runs in a child process started before
// this process has touched glib or fontconfig, under an address-space limit
// that leaves no room for a 1 GiB raster.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rastrel/scrivette_rastrel.h"

namespace scrivette::rastrel {
namespace {

#if !defined(__SANITIZE_ADDRESS__)
std::size_t MappedBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const int read = std::fscanf(statm, "%lu", &pages);
  std::fclose(statm);
  return read == 1 ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}
#endif

TEST(OutOfMemoryTest, RasterThatCannotBeAllocatedReturnsFour) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#else
  const std::size_t mapped = MappedBytes();
  ASSERT_GT(mapped, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for fonts and the parser, far from room for 16384 x 16384 x 4.
    const rlim_t limit = mapped + (384u << 20);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(100);
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
    std::uint8_t* png = nullptr;
    std::size_t length = 0;
    const int32_t status = scv_rastrel_render_png(
        reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size(), 16384, 16384, &png, &length);
    // Out-parameters must be untouched on failure.
    ::_exit(png == nullptr && length == 0 ? status : 101);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status)) << "the child ended by signal " << WTERMSIG(wait_status);
  EXPECT_EQ(WEXITSTATUS(wait_status), 4);
#endif
}

}  // namespace
}  // namespace scrivette::rastrel
