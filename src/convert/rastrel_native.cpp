#include "convert/rastrel_native.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "convert/app_paths.h"
#include "convert/convert_errors.h"

namespace scrivette::convert {
namespace {

using RenderPngFn = int32_t (*)(const uint8_t*, size_t, int32_t, int32_t, uint8_t**, size_t*);
using FreeBufferFn = void (*)(uint8_t*, size_t);
using VersionFn = const uint8_t* (*)(size_t*);
using WarmFontsFn = int32_t (*)();

struct Export {
  explicit Export(const char* export_name) : name(export_name) {}
  const char* name;
  std::once_flag once;
  void* address = nullptr;
};

// One loaded library and its bound exports. A failed load or bind is kept:
// every later call that needs it fails the same way.
struct Binding {
  std::once_flag load_once;
  void* handle = nullptr;
  std::string load_error;
  Export render{"scv_rastrel_render_png"};
  Export free_buffer{"scv_rastrel_free_buffer"};
  Export version{"scv_rastrel_version"};
  Export warm_fonts{"scv_rastrel_warm_system_fonts"};
};

std::mutex& BindingMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Binding>& CurrentBindingSlot() {
  static std::shared_ptr<Binding> binding = std::make_shared<Binding>();
  return binding;
}

std::shared_ptr<Binding> CurrentBinding() {
  std::lock_guard lock(BindingMutex());
  return CurrentBindingSlot();
}

void* LoadHandle(Binding& binding) {
  std::call_once(binding.load_once, [&binding] {
    binding.handle = RastrelNative::ResolveNativeLibrary(RastrelNative::kLibraryName);
    if (binding.handle == nullptr) {
      const char* reason = dlerror();
      binding.load_error =
          "Unable to load shared library '" + std::string(RastrelNative::kLibraryName) +
          "' or one of its dependencies: " +
          (reason != nullptr
               ? std::string(reason)
               : RastrelNative::GetPlatformLibraryFileName(RastrelNative::kLibraryName) +
                     ": cannot open shared object file");
    }
  });
  if (binding.handle == nullptr) throw LibraryNotFoundError(binding.load_error);
  return binding.handle;
}

// Looks an export up without using it: a missing one fails only where it
// is bound.
void LookUp(Binding& binding, Export& item) {
  void* handle = LoadHandle(binding);
  std::call_once(item.once, [&] { item.address = dlsym(handle, item.name); });
}

template <typename Fn>
Fn Bind(Binding& binding, Export& item) {
  void* handle = LoadHandle(binding);
  std::call_once(item.once, [&] { item.address = dlsym(handle, item.name); });
  if (item.address == nullptr) {
    throw EntryPointNotFoundError("Unable to find an entry point named '" + std::string(item.name) +
                                  "' in shared library '" +
                                  std::string(RastrelNative::kLibraryName) + "'.");
  }
  return reinterpret_cast<Fn>(item.address);
}

// Loads the library and binds its warm-up export, and looks the render's
// exports up too: the warm-up has the library load cairo, and a lookup
// meanwhile would wait for the loader's lock until that load is done.
WarmFontsFn BindWarmUp() {
  auto binding = CurrentBinding();
  const auto warm = Bind<WarmFontsFn>(*binding, binding->warm_fonts);
  LookUp(*binding, binding->render);
  LookUp(*binding, binding->free_buffer);
  return warm;
}

// The font warm-up thread, joined at the end of the program so that it never
// meets the program's own teardown half-way. It is started before the
// library is loaded and waits to be handed the warm-up: a thread takes a
// while to start running, and that wait then overlaps the load instead of
// following it. Started to load the library itself, it hands itself the
// warm-up once the load is done.
class WarmUpThread {
 public:
  ~WarmUpThread() {
    Hand(nullptr);
    if (thread_.joinable()) thread_.join();
  }
  // Starts the thread, once.
  void Launch(bool load) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this, load] {
      if (load) {
        WarmFontsFn bound = nullptr;
        try {
          bound = BindWarmUp();
        } catch (...) {
          // The program's own binding meets the same failure and reports it.
        }
        Hand(bound);
      }
      WarmFontsFn warm = nullptr;
      {
        std::unique_lock lock(mutex_);
        handed_.wait(lock, [this] { return warm_handed_; });
        warm = warm_;
      }
      if (warm != nullptr) warm();
    });
  }
  // What the thread runs: null for nothing. Only the first hand counts.
  void Hand(WarmFontsFn warm) {
    {
      std::lock_guard lock(mutex_);
      if (warm_handed_) return;
      warm_handed_ = true;
      warm_ = warm;
    }
    handed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable handed_;
  bool warm_handed_ = false;
  WarmFontsFn warm_ = nullptr;
  std::thread thread_;
};

WarmUpThread& Warmer() {
  static WarmUpThread warmer;
  return warmer;
}

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string RastrelNative::GetPlatformLibraryFileName(std::string_view name, Platform platform) {
  switch (platform) {
    case Platform::kWindows:
      return std::string(name) + ".dll";
    case Platform::kMacOs:
      return "lib" + std::string(name) + ".dylib";
    case Platform::kLinux:
      break;
  }
  return "lib" + std::string(name) + ".so";
}

void* RastrelNative::ResolveNativeLibrary(std::string_view library_name) {
  if (library_name != kLibraryName) return nullptr;
  const std::string file_name = GetPlatformLibraryFileName(library_name);
  for (const auto& directory : AppPaths::GetBundledAssetDirectories()) {
    const std::string candidate = (std::filesystem::path(directory) / file_name).string();
    if (!IsExistingFile(candidate)) continue;
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  // A bare file name makes the loader use its own search path, which never
  // includes the current directory.
  return dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void RastrelNative::ThrowForStatus(int32_t status) {
  switch (status) {
    case 0:
      return;
    case 1:
      throw InvalidOperationError("rastrel could not parse the SVG.");
    case 2:
      throw InvalidOperationError("rastrel could not encode the PNG.");
    case 3:
      throw InvalidOperationError("rastrel could not render the SVG.");
    case 4:
      throw OutOfMemoryError("rastrel could not allocate the PNG buffer.");
    default:
      throw InvalidOperationError("rastrel failed with native status " + std::to_string(status) +
                                  ".");
  }
}

std::string RastrelNative::RenderToPng(std::string_view svg, std::optional<int32_t> width,
                                       std::optional<int32_t> height) {
  if (svg.empty()) throw ArgumentError("SVG must not be null or empty.", "svg");
  auto binding = CurrentBinding();
  auto render = Bind<RenderPngFn>(*binding, binding->render);
  auto free_buffer = Bind<FreeBufferFn>(*binding, binding->free_buffer);

  // Text in this program is UTF-8 with invalid bytes standing for U+FFFD;
  // the library refuses invalid UTF-8 outright, so repair it first.
  std::string repaired;
  if (!text::IsValidUtf8(svg)) {
    repaired = text::SanitizeUtf8(svg);
    svg = repaired;
  }

  uint8_t* block = nullptr;
  size_t length = 0;
  const int32_t status = render(reinterpret_cast<const uint8_t*>(svg.data()), svg.size(),
                                width.value_or(-1), height.value_or(-1), &block, &length);
  ThrowForStatus(status);

  struct Release {
    FreeBufferFn free_buffer;
    uint8_t* block;
    size_t length;
    ~Release() {
      if (block != nullptr) free_buffer(block, length);
    }
  } release{free_buffer, block, length};

  if (length > static_cast<size_t>(INT32_MAX)) {
    throw OverflowError("The PNG produced by rastrel is larger than 2147483647 bytes.");
  }
  return std::string(reinterpret_cast<const char*>(block), length);
}

std::optional<std::string> RastrelNative::TryGetVersion() {
  const uint8_t* address = nullptr;
  size_t length = 0;
  try {
    auto binding = CurrentBinding();
    auto version = Bind<VersionFn>(*binding, binding->version);
    address = version(&length);
  } catch (const NativeLibraryLoadError&) {
    return std::nullopt;
  }
  if (address == nullptr) return std::nullopt;
  if (length > static_cast<size_t>(INT32_MAX)) {
    throw OverflowError("The rastrel version text is longer than 2147483647 bytes.");
  }
  if (length == 0) return std::nullopt;
  std::string text =
      text::SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(address), length));
  if (text::IsBlank(text) || text == "unknown") return std::nullopt;
  return text;
}

int32_t RastrelNative::WarmSystemFonts() {
  auto binding = CurrentBinding();
  auto warm = Bind<WarmFontsFn>(*binding, binding->warm_fonts);
  return warm();
}

void RastrelNative::StartWarmingSystemFonts() {
  try {
    Warmer().Launch(false);
  } catch (const std::system_error&) {
    // No thread to be had: the first render builds the database instead.
  }
  WarmFontsFn warm = nullptr;
  try {
    // Waits for a load that the warm-up thread has under way.
    warm = BindWarmUp();
  } catch (...) {
    Warmer().Hand(nullptr);
    throw;
  }
  Warmer().Hand(warm);
}

void RastrelNative::StartLoadingAsync() {
  try {
    Warmer().Launch(true);
  } catch (const std::system_error&) {
    // No thread to be had: the library loads where it is first needed.
  }
}

void RastrelNative::ResetForTesting() {
  std::lock_guard lock(BindingMutex());
  CurrentBindingSlot() = std::make_shared<Binding>();
}

}  // namespace scrivette::convert
