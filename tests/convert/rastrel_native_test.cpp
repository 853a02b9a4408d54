/*
 * Exercises loading of the rastrel shared library, the calls into it, and how its results and
 * failures become C++ values and errors. The fake library echoes its input as text such as
 * "PNG:<svg/>;w=10;h=-1", with -1 for a size not given, so plain string compares show what crossed
 * the native boundary. Direct calls go through RastrelNative, while SvgConverter adds pixel
 * rounding, cancellation and the wrapping of load failures. SvgConverter remembers a failed
 * lookup, so a test must choose its library before it first asks whether rastrel is available.
 */
#include "convert/rastrel_native.h"

#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>

#include "common/errors.h"
#include "convert/app_paths.h"
#include "convert/convert_errors.h"
#include "convert/svg_converter.h"
#include "convert_test_support.h"

namespace scrivette::convert {
namespace {

using testing::ConvertTest;
using testing::FakeRastrelDirectory;
using testing::FakeRastrelWithoutVersionDirectory;
using testing::WriteText;
namespace fs = std::filesystem;

// Compared whole with the error's text, so a change of wording in the converter has to be repeated
// here.
constexpr const char* kLoadFailureMessage =
    "Bundled rastrel native library failed to load. Falling back requires the rastrel native "
    "runtime shipped with this build.";

// Reaches counters and settings inside the fake library by symbol name. Nothing checks the casts:
// each function type must match the exported signature exactly, or the call is undefined
// behaviour.
class RastrelNativeTest : public ConvertTest {
 protected:
  int Calls() {
    return reinterpret_cast<int (*)()>(FakeRastrelSymbol("fake_rastrel_render_calls"))();
  }
  // Blocks the fake has handed out and not yet got back; zero after a render shows that the caller
  // released its block.
  int Outstanding() {
    return reinterpret_cast<int (*)()>(FakeRastrelSymbol("fake_rastrel_outstanding"))();
  }
  // Callers pass string literals or null, so the pointer stays valid after the call whether or not
  // the fake copies the text.
  void SetVersion(const char* text) {
    reinterpret_cast<void (*)(const char*)>(FakeRastrelSymbol("fake_rastrel_set_version"))(text);
  }
};

TEST_F(RastrelNativeTest, PlatformFileNameAndOtherLibraries) {
  using Platform = RastrelNative::Platform;
  // With no platform argument the running one is used, so this expectation holds only where shared
  // libraries end in .so.
  EXPECT_EQ(RastrelNative::GetPlatformLibraryFileName("scrivette_rastrel"),
            "libscrivette_rastrel.so");
  EXPECT_EQ(RastrelNative::GetPlatformLibraryFileName("scrivette_rastrel", Platform::kMacOs),
            "libscrivette_rastrel.dylib");
  EXPECT_EQ(RastrelNative::GetPlatformLibraryFileName("scrivette_rastrel", Platform::kWindows),
            "scrivette_rastrel.dll");
  // The fake is in place before the lookups, so a null result means the name was refused, not that
  // no library was there. The match is exact, including case.
  UseFakeRastrel();
  EXPECT_EQ(RastrelNative::ResolveNativeLibrary("scrivette_other"), nullptr);
  EXPECT_EQ(RastrelNative::ResolveNativeLibrary("Scrivette_Rastrel"), nullptr);
  EXPECT_NE(RastrelNative::ResolveNativeLibrary("scrivette_rastrel"), nullptr);
}

TEST_F(RastrelNativeTest, MissingLibraryIsALoadFailureEverywhere) {
  EXPECT_FALSE(SvgConverter::DetectRastrel());
  EXPECT_FALSE(SvgConverter::IsRastrelAvailable());
  // Asking for the version reports a missing library as no value, whereas rendering throws.
  EXPECT_EQ(RastrelNative::TryGetVersion(), std::nullopt);
  EXPECT_THROW(RastrelNative::RenderToPng("<svg/>", std::nullopt, std::nullopt),
               LibraryNotFoundError);
  try {
    SvgConverter::RenderWithRastrel("<svg/>", std::nullopt, std::nullopt, {});
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()), kLoadFailureMessage);
    auto inner = InnerError(e);
    // Rethrowing a null exception pointer is undefined behaviour, so the test has to stop here if
    // no cause is attached.
    ASSERT_TRUE(inner);
    EXPECT_THROW(std::rethrow_exception(inner), LibraryNotFoundError);
  }
  // The fact stays false after the library appears.
  UseFakeRastrel();
  EXPECT_FALSE(SvgConverter::IsRastrelAvailable());
}

TEST_F(RastrelNativeTest, AssetDirectoriesComeFirstAndBadFilesAreSkipped) {
  const fs::path bad = root_ / "bad";
  fs::create_directories(bad);
  WriteText(bad / "libscrivette_rastrel.so", "this is not a shared library");
  // The unloadable file is listed first, so the search must go on after a failed load, not just
  // after a missing file.
  AppPaths::SetAssetDirectoriesForTesting(
      std::vector<std::string>{bad.string(), FakeRastrelDirectory().string()});
  EXPECT_TRUE(SvgConverter::IsRastrelAvailable());
  const std::string png = RastrelNative::RenderToPng("<svg/>", 10, std::nullopt);
  EXPECT_EQ(png, "PNG:<svg/>;w=10;h=-1\n");
  EXPECT_EQ(Outstanding(), 0) << "the block must go back to the library";
  EXPECT_EQ(RastrelNative::TryGetVersion(), "0.49.0");
}

TEST_F(RastrelNativeTest, MissingExportFailsOnlyThatExport) {
  AppPaths::SetAssetDirectoriesForTesting(
      std::vector<std::string>{FakeRastrelWithoutVersionDirectory().string()});
  EXPECT_TRUE(SvgConverter::IsRastrelAvailable());
  EXPECT_EQ(RastrelNative::TryGetVersion(), std::nullopt);
  EXPECT_NO_THROW(RastrelNative::RenderToPng("<svg/>", std::nullopt, std::nullopt));
}

TEST_F(RastrelNativeTest, StatusCodesBecomeErrors) {
  struct Case {
    int32_t status;
    std::string message;
    bool out_of_memory;
  };
  // Codes 1 to 4 have texts of their own; other values, negative ones included, fall back to a
  // text with the number. Only 4 becomes an OutOfMemoryError.
  const std::vector<Case> cases = {
      {1, "rastrel could not parse the SVG.", false},
      {2, "rastrel could not encode the PNG.", false},
      {3, "rastrel could not render the SVG.", false},
      {4, "rastrel could not allocate the PNG buffer.", true},
      {7, "rastrel failed with native status 7.", false},
      {-2, "rastrel failed with native status -2.", false},
  };
  EXPECT_NO_THROW(RastrelNative::ThrowForStatus(0));
  UseFakeRastrel();
  for (const auto& c : cases) {
    try {
      // The fake takes the status to return from the SVG text itself, for example "status=7".
      SvgConverter::RenderWithRastrel("<svg/> status=" + std::to_string(c.status), std::nullopt,
                                      std::nullopt, {});
      ADD_FAILURE() << "status " << c.status << " raised nothing";
    } catch (const OutOfMemoryError& e) {
      EXPECT_TRUE(c.out_of_memory) << c.status;
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const InvalidOperationError& e) {
      EXPECT_FALSE(c.out_of_memory) << c.status;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(Outstanding(), 0);
}

TEST_F(RastrelNativeTest, EmptyTextOversizeAndCancellation) {
  UseFakeRastrel();
  try {
    RastrelNative::RenderToPng("", std::nullopt, std::nullopt);
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), "SVG must not be null or empty. (Parameter 'svg')");
  }
  EXPECT_THROW(RastrelNative::RenderToPng("oversize", std::nullopt, std::nullopt), OverflowError);
  EXPECT_EQ(Outstanding(), 0) << "an oversize block is still released";

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(SvgConverter::RenderWithRastrel("<svg/>", 1.0, 1.0, stop.get_token()),
               OperationCanceled);
  // The one counted call is the oversize render above.
  EXPECT_EQ(Calls(), 1) << "neither an empty text nor a cancelled render reaches the library";
}

TEST_F(RastrelNativeTest, InvalidUtf8IsRepairedBeforeTheLibrarySeesIt) {
  UseFakeRastrel();
  // The byte 0xFF cannot occur in UTF-8; it arrives as U+FFFD, the three bytes EF BF BD.
  const std::string png = RastrelNative::RenderToPng("<svg>\xff</svg>", std::nullopt, 5);
  EXPECT_EQ(png, "PNG:<svg>\xEF\xBF\xBD</svg>;w=-1;h=5\n");
}

TEST_F(RastrelNativeTest, VersionTexts) {
  UseFakeRastrel();
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{"1.2.3", "1.2.3"},
                                         {"unknown", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"", std::nullopt},
                                         {nullptr, std::nullopt}}) {
    SetVersion(c.text);
    EXPECT_EQ(RastrelNative::TryGetVersion(), c.expected) << (c.text ? c.text : "(null)");
  }
}

TEST_F(RastrelNativeTest, NativePixelSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> in;
    std::optional<int32_t> out;
  };
  // Halves round away from zero: -0.5 gives -1, where rounding to even would give 0. 2147483647.6
  // rounds to one past INT32_MAX, so the limit must apply before the cast, as converting an
  // out-of-range double or a NaN to an integer is undefined.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {99.5, 100},
                                         {-0.5, -1},
                                         {0.4, 0},
                                         {1e12, INT32_MAX},
                                         {2147483647.6, INT32_MAX},
                                         {-1e12, INT32_MIN},
                                         {nan, 0}}) {
    EXPECT_EQ(SvgConverter::ToNativePixels(c.in), c.out) << (c.in ? *c.in : -999);
  }
  UseFakeRastrel();
  EXPECT_EQ(SvgConverter::RenderWithRastrel("<svg/>", 99.5, std::nullopt, {}),
            "PNG:<svg/>;w=100;h=-1\n");
}

TEST_F(RastrelNativeTest, LoadFailureTest) {
  struct Case {
    std::exception_ptr error;
    bool expected;
    const char* name;
  };
  // Builds an error chain by throwing the outer error while the inner one is being handled, which
  // is when throw_with_nested can capture it. The result is an exception_ptr that can be passed
  // back in as the inner error for a deeper chain.
  auto nested = [](auto outer, auto inner) {
    std::exception_ptr inner_ptr;
    // A pointer is used as it is; make_exception_ptr would make the pointer itself the thrown
    // object and hide the error it holds.
    if constexpr (std::is_same_v<decltype(inner), std::exception_ptr>) {
      inner_ptr = inner;
    } else {
      inner_ptr = std::make_exception_ptr(inner);
    }
    try {
      try {
        std::rethrow_exception(inner_ptr);
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  // A load failure is recognised by type at any depth of the chain, or by a message fragment in
  // any letter case. The parse error mentions rastrel but must not match, or a bad SVG would be
  // reported as a missing library.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(LibraryNotFoundError("x")), true, "library not found"},
      {std::make_exception_ptr(EntryPointNotFoundError("x")), true, "entry point"},
      {nested(IoError("unrelated"), LibraryNotFoundError("x")), true, "inner load failure"},
      {nested(IoError("a"), nested(IoError("b"), EntryPointNotFoundError("x"))), true,
       "two levels down"},
      {std::make_exception_ptr(IoError("x: cannot find the file")), true, "fragment any case"},
      {std::make_exception_ptr(IoError("cannot open Shared Object file")), true, "shared object"},
      {std::make_exception_ptr(IoError("LIBRASTREL broke")), true, "librastrel"},
      {std::make_exception_ptr(IoError("a LibraryNotFoundError")), true, "type name"},
      {std::make_exception_ptr(InvalidOperationError("rastrel could not parse the SVG.")), false,
       "status error"},
      {nested(IoError("a"), IoError("b")), false, "unrelated chain"},
  };
  for (const auto& c : cases) {
    try {
      // Throwing again gives the check a reference to the live object, with the nested part it
      // needs to walk down the chain.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(SvgConverter::IsRastrelLoadFailure(e), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace scrivette::convert
