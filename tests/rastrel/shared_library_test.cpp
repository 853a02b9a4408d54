// The built libscrivette_rastrel.so as the program loads it: by path, with
// the four functions bound by name and nothing else exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "rastrel/render_test_support.h"
#include "rastrel/scrivette_rastrel.h"

namespace scrivette::rastrel {
namespace {

// Compared as a whole set, so an extra export fails the test just as a lost one does.
const std::set<std::string> kExports = {"scv_rastrel_render_png", "scv_rastrel_free_buffer",
                                        "scv_rastrel_version",
                                        "scv_rastrel_warm_system_fonts"};

// The command's exit status is not reported. A pipe that cannot be opened gives an empty string,
// which the export test then sees as an empty set of names.
std::string RunAndCapture(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

TEST(SharedLibraryTest, ExportsExactlyTheFourFunctions) {
  const std::string listing =
      RunAndCapture(std::string("nm -D --defined-only '") + RASTREL_LIBRARY_PATH + "'");
  std::set<std::string> names;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>[@version]"
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields are skipped.
    if (!(fields >> address >> type >> name)) continue;
    // Without an "@", find returns npos and substr keeps the whole name.
    names.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(names, kExports) << listing;
}

// Opens the library once for the whole suite and shares the handle between its tests, which look
// functions up by name through it.
class LoadedLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves undefined symbols at once, so a missing one fails here and not in the
    // middle of a test. RTLD_LOCAL keeps the library's names out of the global scope.
    handle_ = ::dlopen(RASTREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  static void TearDownTestSuite() {
    // The program never unloads the library either; glib types it
    // registered cannot be unregistered.
  }
  template <typename F>
  static F Bind(const char* name) {
    // The cast checks nothing: F must match the real signature, and an unknown name gives null.
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }
  static inline void* handle_ = nullptr;
};

TEST_F(LoadedLibrary, InternalsAreNotReachable) {
  // Symbols of the static copy that tests use must not be reachable here.
  EXPECT_EQ(::dlsym(handle_, "_ZN9scrivette7rastrel18SharedFontDatabaseEv"), nullptr);
  // The string is a mangled name in which "iiff" stands for two ints and two floats, so it has to
  // follow any change of namespace, name or parameters.
  EXPECT_EQ(::dlsym(handle_, "_ZN9scrivette7rastrel17ComputePixelSizeEiiff"), nullptr);
}

TEST_F(LoadedLibrary, RendersThroughTheBoundFunctions) {
  using Warm = decltype(&scv_rastrel_warm_system_fonts);
  using Version = decltype(&scv_rastrel_version);
  const auto warm = Bind<Warm>("scv_rastrel_warm_system_fonts");
  const auto version = Bind<Version>("scv_rastrel_version");
  const auto render = Bind<testing::RenderFunction>("scv_rastrel_render_png");
  const auto release = Bind<testing::FreeFunction>("scv_rastrel_free_buffer");
  // Stops before a null pointer could be called.
  ASSERT_TRUE(warm && version && render && release);

  EXPECT_EQ(warm(), 0);
  std::size_t length = 0;
  // The text is read by its reported length, so no terminating zero is relied on.
  const std::uint8_t* text = version(&length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), "0.49.0");

  const testing::RenderOutcome out = testing::RenderWith(
      render, release,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1in\" height=\"0.5in\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#336699\"/></svg>");
  ASSERT_EQ(out.status, 0);
  ASSERT_TRUE(out.decoded);
  // CSS counts 96 pixels to the inch, so 1in by 0.5in becomes 96 by 48.
  EXPECT_EQ(out.image.width, 96u);
  EXPECT_EQ(out.image.height, 48u);
  // The bottom right pixel shows that the 100% rectangle reaches the far corner.
  EXPECT_EQ(out.image.Pixel(95, 47), (std::array<std::uint8_t, 4>{0x33, 0x66, 0x99, 0xff}));

  const std::uint8_t not_utf8[] = {0x1F, 0x8B, 0x08, 0x00};
  std::uint8_t* block = nullptr;
  std::size_t block_length = 0;
  // The two refusals have distinct statuses: 1 for the bytes above, 3 for a null document of
  // length 0.
  EXPECT_EQ(render(not_utf8, sizeof(not_utf8), 0, 0, &block, &block_length), 1);
  EXPECT_EQ(render(nullptr, 0, 0, 0, &block, &block_length), 3);
  // The pointer is still null after both refusals, so there is nothing to release.
  EXPECT_EQ(block, nullptr);
}

}  // namespace
}  // namespace scrivette::rastrel
