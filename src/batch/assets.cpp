/*
 * Names the generated media files, and reads, checks, combines and writes the JSON manifest that
 * describes them. A job's settings are flattened into a recipe text, whose SHA-256 gives the file
 * name under the store directory, so equal settings lead to one shared object. The manifest has
 * two maps: objects hold path, digest and size, and logical assets point to an object by key and
 * list the documents that own them. ParseManifest checks only JSON types, while
 * TryValidateManifest checks references and paths. WriteBatchManifest ties the parts together
 * after a batch run.
 */
#include "batch/assets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "batch/file_util.h"
#include "batch/http.h"
#include "batch/text_util.h"
#include "common/errors.h"
#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/text.h"
#include "host/output.h"
#include "platform/late_libraries.h"

#ifndef SCRIVETTE_VERSION
// Fallback for builds that do not define the version on the command line.
#define SCRIVETTE_VERSION "0.0.0"
#endif

namespace scrivette::batch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "assets.json";
constexpr std::string_view kStoreDirectory = "generated";
// How many hexadecimal digits of the recipe hash name an object.
constexpr size_t kObjectNameDigits = 12;

// Builds the text that is hashed to name an object. Each value is appended as a bar, its length, a
// colon and the value, so Add(80) gives "|2:80". The length keeps neighbouring fields apart even
// when a value contains a bar or colon. Any change to the format or to how a value is spelled
// changes the hashes and so the file names.
class RecipeBuilder {
 public:
  RecipeBuilder() : text_("scrivette-recipe-v1") {}
  void Add(std::string_view value) {
    text_ += '|';
    text_ += std::to_string(text::Utf16Length(value));
    text_ += ':';
    text_ += value;
  }
  // An absent value becomes "|6:<null>", which differs from an empty string, "|0:".
  void Null() { Add("<null>"); }
  void Add(const std::optional<std::string>& value) { value ? Add(std::string_view(*value)) : Null(); }
  // The spelling is part of the hashed text, so "true" in place of "True" would rename objects.
  void Add(bool value) { Add(std::string_view(value ? "True" : "False")); }
  void Add(int value) { Add(std::string_view(std::to_string(value))); }
  void Add(double value) { Add(std::string_view(numbers::FormatRoundTrip(value))); }
  void Add(const std::optional<int>& value) { value ? Add(*value) : Null(); }
  void Add(const std::optional<double>& value) { value ? Add(*value) : Null(); }
  // A list is one field with its items separated by a control character. The items a and b give a
  // field of length 3, and an empty list gives "|0:".
  void Add(const std::vector<std::string>& values) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined += '\x1F';
      joined += values[i];
    }
    Add(std::string_view(joined));
  }
  // Needed because a string literal would otherwise choose the bool overload: pointer to bool is a
  // standard conversion and ranks above the conversion to string_view.
  void Add(const char* value) { Add(std::string_view(value)); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// These three functions give names that go into the recipe text, so renaming one changes the
// hashes of the jobs that use it.
std::string_view OutputModeName(OutputMode mode) { return mode == OutputMode::kVideo ? "Video" : "Image"; }
std::string_view TimingName(VideoTimingMode mode) {
  return static_cast<int>(mode) == 1 ? "Realtime" : "Deterministic";
}
std::string_view ConverterName(SvgConverterMode mode) {
  switch (static_cast<int>(mode)) {
    case 1: return "Ffmpeg";
    case 2: return "RsvgConvert";
    case 3: return "Rastrel";
    default: return "Auto";
  }
}

std::string LowerExtension(std::string_view extension) { return text::AsciiLower(extension); }

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first, so the byte 0x3f becomes "3f".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// One digest computation over the crypto library that platform::Crypto supplies. Call Update any
// number of times and then HexDigest once: after the final step the context accepts no more data.
class Sha256 {
 public:
  Sha256() : crypto_(platform::Crypto()), ctx_(crypto_.md_ctx_new(), crypto_.md_ctx_free) {
    if (!ctx_ || crypto_.digest_init_ex(ctx_.get(), crypto_.sha256(), nullptr) != 1)
      throw InvalidOperationError("SHA-256 is not available.");
  }
  void Update(std::string_view bytes) { crypto_.digest_update(ctx_.get(), bytes.data(), bytes.size()); }
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 yields 32 bytes, so the text has 64 digits, the length IsSha256 requires.
    crypto_.digest_final_ex(ctx_.get(), digest, &length);
    return Hex(digest, length);
  }

 private:
  // Declared before ctx_ because members are initialized in declaration order and the context is
  // created through this reference.
  const platform::CryptoLibrary& crypto_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Treats an absent string as empty. A missing digest therefore fails IsSha256, and a missing
// object reference is caught as blank during validation.
std::string Str(const std::optional<std::string>& value) { return value.value_or(std::string()); }

// ---- JSON reading ----

using Json = nlohmann::ordered_json;

// Marked noreturn so that functions such as ReadInt64 can end with this call and no return
// statement.
[[noreturn]] void WrongType(std::string_view where, std::string_view what) {
  throw JsonError("The JSON value at '" + std::string(where) + "' must be " + std::string(what) + ".");
}

std::optional<std::string> ReadString(const Json& value, const std::string& where) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) WrongType(where, "a string");
  return value.get<std::string>();
}

int64_t ReadInt64(const Json& value, const std::string& where) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) WrongType(where, "a 64-bit integer");
    return static_cast<int64_t>(v);
  }
  // A number written with a fraction, such as 1.0, is parsed as floating point and ends up here.
  WrongType(where, "an integer");
}

// Unknown members are ignored and missing ones keep the struct's defaults, so this reads shape
// only. Whether the digest, size and path make sense is left to TryValidateManifest.
BatchAssetObject ReadObject(const Json& value, const std::string& where) {
  if (!value.is_object()) WrongType(where, "an object");
  BatchAssetObject object;
  for (const auto& [name, member] : value.items()) {
    // Gives errors a full location, for example "$.objects.logo.size".
    std::string at = where + "." + name;
    if (name == "path") object.path = ReadString(member, at);
    else if (name == "sha256") object.sha256 = ReadString(member, at);
    else if (name == "size") object.size = ReadInt64(member, at);
    else if (name == "mediaType") object.media_type = ReadString(member, at);
  }
  return object;
}

BatchLogicalAsset ReadAsset(const Json& value, const std::string& where) {
  if (!value.is_object()) WrongType(where, "an object");
  BatchLogicalAsset asset;
  for (const auto& [name, member] : value.items()) {
    std::string at = where + "." + name;
    if (name == "object") {
      asset.object = ReadString(member, at);
    } else if (name == "owners") {
      // A null list stays distinct from an empty one, and SerializeManifest writes it back as
      // null.
      if (member.is_null()) {
        asset.owners.reset();
        continue;
      }
      if (!member.is_array()) WrongType(at, "an array of strings");
      std::vector<std::string> owners;
      for (const Json& owner : member) {
        if (!owner.is_string()) WrongType(at, "an array of strings");
        owners.push_back(owner.get<std::string>());
      }
      asset.owners = std::move(owners);
    }
  }
  return asset;
}

// An object of named entries, each null or read by read_entry.
template <typename Map, typename ReadEntry>
Map ReadEntries(const Json& member, const std::string& at, ReadEntry read_entry) {
  if (!member.is_object()) WrongType(at, "an object");
  Map entries;
  for (const auto& [key, value] : member.items()) {
    // Null entries are kept instead of dropped, so that TryValidateManifest can report them under
    // their key.
    if (value.is_null()) {
      entries.Set(key, std::nullopt);
    } else {
      entries.Set(key, read_entry(value, at + "." + key));
    }
  }
  return entries;
}

// An object of named entries, each null or written by write_entry inside its
// own object; a missing map is null.
template <typename Map, typename WriteEntry>
void WriteEntries(JsonWriter& w, std::string_view name, const std::optional<Map>& map, WriteEntry write_entry) {
  if (!map) {
    w.NullMember(name);
    return;
  }
  w.Key(name).BeginObject();
  for (const auto& [key, entry] : *map) {
    if (!entry) {
      w.NullMember(key);
      continue;
    }
    w.Key(key).BeginObject();
    write_entry(*entry);
    w.EndObject();
  }
  w.EndObject();
}

// ---- JSON writing ----

void WriteOptional(JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    w.Member(name, *value);
  } else {
    // Absent values are written as null, which ReadString turns back into an absent value.
    w.NullMember(name);
  }
}

}  // namespace

std::string GeneratorVersion() {
  std::string_view version = SCRIVETTE_VERSION;
  // Cuts build metadata: "1.4.0+abc" becomes "1.4.0". Without a plus sign, find returns npos and
  // substr keeps the whole text.
  return std::string(version.substr(0, version.find('+')));
}

// Lists the settings that identify a job's output, the job's own fields first and then its capture
// options. Fields carry no names, so their order is what tells them apart: adding, removing or
// moving one changes the hash of each job. A new option that affects the output has to be added
// here, or two different results would share one object.
std::string BatchAssets::RecipeText(const BatchParsedJob& job, std::string_view extension) {
  const AppOptions& o = job.capture_options;
  RecipeBuilder r;
  r.Add(MarkerKindName(job.kind));
  r.Add(std::string_view(job.setup));
  r.Add(std::string_view(job.capture));
  r.Add(std::string_view(job.teardown));
  r.Add(job.width);
  r.Add(job.height);
  r.Add(job.with_command);
  r.Add(std::string_view(job.window));
  r.Add(job.window_explicit);
  r.Add(job.video);
  r.Add(job.timeout);
  r.Add(OutputModeName(o.mode));
  r.Add(o.mask_auto);
  r.Add(o.masks);
  r.Add(o.frame);
  r.Add(o.auto_width);
  r.Add(o.auto_height);
  r.Add(o.time);
  r.Add(o.time_start);
  r.Add(o.time_end);
  r.Add(std::string_view(o.crop_top));
  r.Add(std::string_view(o.crop_right));
  r.Add(std::string_view(o.crop_bottom));
  r.Add(std::string_view(o.crop_left));
  r.Add(o.themes);
  r.Add(o.fore_color);
  r.Add(o.fore_color_specified);
  r.Add(o.font);
  r.Add(o.font_specified);
  r.Add(o.font_size);
  r.Add(o.font_size_specified);
  r.Add(std::string_view(o.window));
  r.Add(o.window_specified);
  r.Add(o.margin);
  r.Add(o.margin_specified);
  r.Add(o.padding);
  r.Add(o.padding_specified);
  r.Add(o.loop);
  r.Add(o.video_fps);
  // An unset sleep and an explicit 0 give the same recipe.
  r.Add(o.video_sleep.value_or(0.0));
  r.Add(o.video_fade_out);
  r.Add(TimingName(o.video_timing));
  r.Add(o.output_coalesce_ms);
  r.Add(o.opacity);
  r.Add(o.opacity_specified);
  r.Add(o.prompt);
  r.Add(o.header);
  r.Add(std::string_view(o.length_adjust));
  r.Add(o.backgrounds);
  r.Add(o.background_specified);
  r.Add(o.desktop_padding);
  // A constant field with no option behind it. It still counts in the hashed text, so removing it
  // would rename the objects.
  r.Add("False");
  r.Add(o.back_color);
  r.Add(o.back_color_specified);
  r.Add(o.no_color_env);
  r.Add(o.no_delete_envs);
  r.Add(o.size_width);
  r.Add(o.size_height);
  r.Add(ConverterName(o.svg_converter));
  // Lower-cased so that ".SVG" and ".svg" lead to the same object, in line with GetCanonicalPath.
  r.Add(std::string_view(LowerExtension(extension)));
  return r.text();
}

// Hashes the settings and not the produced file, so the name is known before anything is rendered.
// The digest of the file's bytes comes from ComputeSha256.
std::string BatchAssets::ComputeRecipeHash(const BatchParsedJob& job, std::string_view extension) {
  Sha256 sha;
  sha.Update(RecipeText(job, extension));
  return sha.HexDigest();
}

std::string BatchAssets::GetCanonicalPath(std::string_view root, std::string_view recipe_hash,
                                          std::string_view extension) {
  // A hash starting with 3fa94c01b2d7e8 and the extension ".SVG" give the file
  // generated/3fa94c01b2d7.svg below the root.
  std::string name(recipe_hash.substr(0, std::min(recipe_hash.size(), kObjectNameDigits)));
  name += LowerExtension(extension);
  return (fs::path(FullPath(root)) / kStoreDirectory / name).string();
}

std::string BatchAssets::GetMediaType(std::string_view path) {
  // Goes by the extension alone; the file is not opened, and an unlisted extension falls through
  // to the generic binary type.
  std::string ext = LowerExtension(ExtensionOf(path));
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".webm") return "video/webm";
  if (ext == ".cast") return "application/x-asciicast";
  return "application/octet-stream";
}

bool BatchAssets::PathExists(std::string_view path) {
  struct stat st{};
  std::string full = FullPath(path);
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  if (::lstat(full.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it. Other
  // errors, such as a denied permission, are thrown instead of being reported as absence.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  ThrowFileError(full, errno);
}

// Accepts a path inside the root only if no directory between the two is a symbolic link. For root
// /w and path /w/a/b.svg it inspects /w/a, then reaches /w and returns true. The last component
// and the root itself are not inspected.
bool BatchAssets::IsSafeDestinationPath(std::string_view root, std::string_view path) {
  std::string root_full = FullPath(root);
  std::string full = FullPath(path);
  if (!BatchExecutor::IsPathInside(root_full, full)) return false;
  fs::path current = fs::path(full).parent_path();
  while (true) {
    if (PathsEqual(current.string(), root_full)) return true;
    struct stat st{};
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return false;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      ThrowFileError(current.string(), errno);
    }
    fs::path parent = current.parent_path();
    // Ends the loop at the top of the file system if the root was never met.
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
}

// Turns a path from a manifest into a full path, or nothing if it must not be used. Blank,
// absolute and URI paths are refused, as are the manifest file itself and anything that fails
// IsSafeDestinationPath.
std::optional<std::string> BatchAssets::ResolveManifestPath(std::string_view root, std::string_view path) {
  if (IsWhiteSpaceOnly(path) || text::EqualsIgnoreCase(Backslashes(path), kManifestName)) return std::nullopt;
  if (path.starts_with('/')) return std::nullopt;
  if (IsAbsoluteUri(path)) return std::nullopt;
  std::optional<std::string> resolved = BatchExecutor::ResolveOutput(root, path);
  if (!resolved) return std::nullopt;
  // The first test compared the text as written. This one compares resolved paths, so another
  // spelling of the manifest's own path is refused too.
  if (PathsEqual(*resolved, (fs::path(FullPath(root)) / kManifestName).string())) return std::nullopt;
  if (!IsSafeDestinationPath(root, *resolved)) return std::nullopt;
  return resolved;
}

// Both letter cases are accepted, which is why Matches compares digests ignoring case.
bool BatchAssets::IsSha256(std::string_view value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool BatchAssets::IsHttp(std::string_view uri) {
  // Blanks around the address are ignored here, so ReadManifest has to trim them as well before
  // fetching.
  std::string scheme = UriScheme(TrimWhiteSpace(uri));
  return scheme == "http" || scheme == "https";
}

// Appends what it finds to the caller's list, which may already hold entries: the result depends
// only on whether the list grew. The two checks at the top return early because the loops below
// dereference both maps. After that, a bad entry is reported and skipped so that one run shows as
// many problems as possible.
bool BatchAssets::TryValidateManifest(const BatchAssetManifest& manifest, std::string_view root,
                                      std::vector<std::string>* errors) {
  size_t before = errors->size();
  if (manifest.version != 1) {
    errors->push_back("manifest: unsupported version " + std::to_string(manifest.version) + ".");
    return false;
  }
  if (!manifest.objects || !manifest.assets) {
    errors->push_back("manifest: objects and assets are required.");
    return false;
  }
  std::map<std::string, std::string> object_paths;  // case key of the resolved path -> object key
  for (const auto& [key, object] : *manifest.objects) {
    if (!object || IsWhiteSpaceOnly(key) || object->size < 0 || !IsSha256(Str(object->sha256))) {
      errors->push_back(key + ": invalid object metadata.");
      continue;
    }
    std::optional<std::string> resolved = ResolveManifestPath(root, Str(object->path));
    if (!resolved) {
      errors->push_back(key + ": unsafe object path '" + Str(object->path) + "'.");
      continue;
    }
    // The first object to claim a path keeps it, and a later one with the same case key is
    // reported with the first one's name.
    auto [it, inserted] = object_paths.emplace(CaseKey(*resolved), key);
    if (!inserted) errors->push_back(key + ": object path is also used by '" + it->second + "'.");
  }
  std::set<std::string> asset_paths;
  for (const auto& [path, asset] : *manifest.assets) {
    if (!asset || IsWhiteSpaceOnly(Str(asset->object)) || !manifest.objects->Contains(Str(asset->object))) {
      errors->push_back(path + ": references an unknown object.");
      continue;
    }
    std::optional<std::string> resolved = ResolveManifestPath(root, path);
    if (!resolved) {
      errors->push_back(path + ": unsafe logical asset path.");
      continue;
    }
    std::string key = CaseKey(*resolved);
    if (!asset_paths.insert(key).second) errors->push_back(path + ": duplicate logical asset path.");
    auto object = object_paths.find(key);
    // An asset may sit at the path of the object it references, since both are the same file. At
    // another object's path, two different contents would compete for one file.
    if (object != object_paths.end() && object->second != Str(asset->object))
      errors->push_back(path + ": collides with object '" + object->second + "'.");
  }
  return errors->size() == before;
}

// Checks JSON types only. Members that are missing keep the defaults of BatchAssetManifest, while
// an explicit null clears them. Callers that need a usable manifest must still look at the version
// and at both maps.
BatchAssetManifest BatchAssets::ParseManifest(std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    // Rethrown as the program's own error type, so callers need not know the JSON library.
    throw JsonError(e.what());
  }
  // Reached for the JSON text null. Text with no content at all already fails in parse and gives a
  // JsonError.
  if (doc.is_null()) throw InvalidDataError("Manifest is empty.");
  if (!doc.is_object()) WrongType("$", "an object");
  BatchAssetManifest manifest;
  for (const auto& [name, member] : doc.items()) {
    std::string at = "$." + name;
    if (name == "version") {
      int64_t version = ReadInt64(member, at);
      // The range check has to precede the cast: 4294967297 would typically narrow to 1 and pass
      // for the supported version.
      if (version < INT32_MIN || version > INT32_MAX) WrongType(at, "a 32-bit integer");
      manifest.version = static_cast<int>(version);
    } else if (name == "generator") {
      if (member.is_null()) {
        manifest.generator.reset();
        continue;
      }
      if (!member.is_object()) WrongType(at, "an object");
      BatchAssetGenerator generator;
      for (const auto& [field, value] : member.items()) {
        if (field == "name") generator.name = ReadString(value, at + "." + field);
        else if (field == "version") generator.version = ReadString(value, at + "." + field);
      }
      manifest.generator = generator;
    } else if (name == "objects") {
      if (member.is_null()) {
        manifest.objects.reset();
        continue;
      }
      manifest.objects = ReadEntries<BatchObjectMap>(member, at, ReadObject);
    } else if (name == "assets") {
      if (member.is_null()) {
        manifest.assets.reset();
        continue;
      }
      manifest.assets = ReadEntries<BatchAssetMap>(member, at, ReadAsset);
    }
  }
  return manifest;
}

BatchAssetManifest BatchAssets::ReadManifest(std::string_view source, std::stop_token stop) {
  std::string text;
  // An http or https source is downloaded; anything else is taken as a file path.
  if (IsHttp(source)) {
    text = HttpGetText(std::string(TrimWhiteSpace(source)), stop);
  } else {
    text = ReadWholeFile(FullPath(source), stop);
  }
  return ParseManifest(text);
}

std::string BatchAssets::SerializeManifest(const BatchAssetManifest& manifest) {
  std::string out;
  JsonWriter w(out, JsonWriter::Escaping::kAsciiSafe, /*indented=*/true);
  w.BeginObject();
  w.Member("version", manifest.version);
  if (manifest.generator) {
    w.Key("generator").BeginObject();
    WriteOptional(w, "name", manifest.generator->name);
    WriteOptional(w, "version", manifest.generator->version);
    w.EndObject();
  } else {
    w.NullMember("generator");
  }
  WriteEntries(w, "objects", manifest.objects, [&w](const BatchAssetObject& object) {
    WriteOptional(w, "path", object.path);
    WriteOptional(w, "sha256", object.sha256);
    w.Member("size", object.size);
    WriteOptional(w, "mediaType", object.media_type);
  });
  WriteEntries(w, "assets", manifest.assets, [&w](const BatchLogicalAsset& asset) {
    WriteOptional(w, "object", asset.object);
    if (asset.owners) {
      w.Key("owners").BeginArray();
      for (const std::string& owner : *asset.owners) w.String(owner);
      w.EndArray();
    } else {
      w.NullMember("owners");
    }
  });
  w.EndObject();
  return out;
}

void BatchAssets::WriteManifest(const BatchAssetManifest& manifest, const std::string& path) {
  std::string full = FullPath(path);
  std::error_code ec;
  // Parent directories that already exist are not an error here; ec is set only when one cannot be
  // created.
  fs::create_directories(fs::path(full).parent_path(), ec);
  if (ec) ThrowFileError(fs::path(full).parent_path().string(), ec.value());
  WriteFileReplacing(full, SerializeManifest(manifest));
}

std::string BatchAssets::ComputeSha256(const std::string& path, std::stop_token stop) {
  Sha256 sha;
  // Hashes chunk by chunk, so a large video is not loaded whole. The false argument lets links be
  // followed, unlike the read in Matches.
  ReadFileChunks(path, [&](std::string_view chunk) { sha.Update(chunk); }, false, stop);
  return sha.HexDigest();
}

// Tells whether the file on disk already is the recorded object. The cheap tests for type, size
// and digest form come first, and the content is read only if they pass. A missing file is a plain
// false, while other access errors are thrown.
bool BatchAssets::Matches(const std::string& path, const BatchAssetObject& object, std::stop_token stop) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ThrowFileError(path, errno);
  }
  // A link is never read through: it is replaced by the restored object.
  if (!S_ISREG(st.st_mode)) return false;
  if (static_cast<int64_t>(st.st_size) != object.size || !IsSha256(Str(object.sha256))) return false;
  Sha256 sha;
  // The no_follow flag keeps the rule on links for the read itself, even if the path changed after
  // the lstat.
  ReadFileChunks(path, [&](std::string_view chunk) { sha.Update(chunk); }, /*no_follow=*/true, stop);
  return text::EqualsIgnoreCase(sha.HexDigest(), Str(object.sha256));
}

// Reduces a manifest to the chosen logical paths and the objects they need. Objects are copied in
// a second pass, once the references are known, so an object shared by two chosen assets appears
// once and an unused one is left out.
BatchAssetManifest BatchAssets::SelectManifest(const BatchAssetManifest& manifest, const PathPredicate& selected) {
  BatchAssetManifest out;
  out.version = manifest.version;
  out.generator = manifest.generator;
  std::set<std::string> referenced;
  if (manifest.assets) {
    for (const auto& [path, asset] : *manifest.assets) {
      if (!selected(path)) continue;
      out.assets->Set(path, asset);
      // A null asset is kept as it is but references no object.
      if (asset) referenced.insert(Str(asset->object));
    }
  }
  if (manifest.objects) {
    for (const auto& [key, object] : *manifest.objects) {
      if (referenced.contains(key)) out.objects->Set(key, object);
    }
  }
  return out;
}

// Combines two manifests by logical path: unselected paths come from existing, selected ones from
// current. If existing has a and b, current has a new a, and only a is selected, the result is the
// old b and the new a. A selected path that current lacks disappears from the result.
BatchAssetManifest BatchAssets::MergeManifests(const BatchAssetManifest& existing, const BatchAssetManifest& current,
                                               const PathPredicate& selected) {
  BatchAssetManifest out;
  out.version = current.version;
  out.generator = current.generator;
  auto take = [&](const BatchAssetManifest& from, bool want_selected) {
    if (!from.assets) return;
    for (const auto& [path, asset] : *from.assets) {
      if (selected(path) != want_selected) continue;
      out.assets->Set(path, asset);
      if (!asset || !from.objects) continue;
      std::string key = Str(asset->object);
      // Each asset brings its object along from the same manifest. A reference that is not found
      // there is copied without one, so this function does not replace validation.
      if (const auto* object = from.objects->Find(key)) out.objects->Set(key, *object);
    }
  };
  take(existing, false);
  // Taken second, so for an object key used on both sides the record from current is the last one
  // set.
  take(current, true);
  return out;
}

std::set<std::string, BatchPathLess> BatchAssets::GetManagedPaths(const BatchAssetManifest& manifest) {
  std::set<std::string, BatchPathLess> paths;
  if (manifest.objects) {
    for (const auto& [key, object] : *manifest.objects) {
      if (object) paths.insert(Backslashes(Str(object->path)));
    }
  }
  if (manifest.assets) {
    // The path is the map key, so an asset counts as managed even when its entry is null. A null
    // object has no path to give and is skipped above.
    for (const auto& [path, asset] : *manifest.assets) paths.insert(Backslashes(path));
  }
  return paths;
}

// Records the outcome of a batch run in three stages: carry over what unselected documents own,
// describe the outputs of this run, then drop unused objects and write the file. The object files
// must already be on disk, because their digests and sizes are read from them.
void WriteBatchManifest(const std::vector<BatchFilePlan>& plans, const std::vector<std::string>& selected_documents,
                        const std::string& output_directory, bool filtered, std::stop_token stop) {
  const std::string root = FullPath(output_directory);
  const std::string manifest_path = (fs::path(root) / kManifestName).string();
  BatchAssetManifest manifest;
  // Relies on a default-constructed manifest having its generator and both maps present; they are
  // dereferenced here without a check.
  manifest.generator->version = GeneratorVersion();

  // What unselected documents own stays, keyed by logical path.
  std::map<std::string, BatchLogicalAsset> kept;
  // An unfiltered run covers all documents, so the old manifest is not read and its entries are
  // not carried over.
  if (filtered && BatchAssets::PathExists(manifest_path)) {
    BatchAssetManifest existing = BatchAssets::ReadManifest(manifest_path, stop);
    if (existing.version != 1 || !existing.objects || !existing.assets)
      throw InvalidDataError("Existing manifest has an unsupported schema.");
    std::set<std::string> selected(selected_documents.begin(), selected_documents.end());
    for (const auto& [path, asset] : *existing.assets) {
      std::vector<std::string> owners;
      if (asset && asset->owners) {
        for (const std::string& owner : *asset->owners)
          if (!selected.contains(owner)) owners.push_back(owner);
      }
      // No owner left means that only selected documents used the asset. It returns below if a
      // plan still produces it. A null asset passes this line on purpose and is rejected two lines
      // further down.
      if (asset && owners.empty()) continue;
      const std::optional<BatchAssetObject>* object = asset ? existing.objects->Find(Str(asset->object)) : nullptr;
      // Two cases meet here: the key is missing from the objects, or its entry is null.
      if (!object || !*object) throw InvalidDataError("Existing asset '" + path + "' references an unknown object.");
      BatchLogicalAsset kept_asset{asset->object, owners};
      manifest.objects->Set(Str(asset->object), *object);
      manifest.assets->Set(path, kept_asset);
      kept[path] = kept_asset;
    }
  }

  // Holds pointers into plans, which must stay unchanged while the groups are in use.
  struct Produced {
    const BatchResolvedJob* job;
    const std::string* document;
  };
  std::map<std::string, std::vector<Produced>> groups;  // case key of the output -> jobs
  for (const BatchFilePlan& plan : plans) {
    // Jobs from different documents that write the same output fall into one group and become one
    // asset with several owners.
    for (const BatchResolvedJob& job : plan.jobs) groups[CaseKey(job.output_path)].push_back({&job, &plan.relative_path});
  }
  std::vector<const std::vector<Produced>*> ordered;
  for (const auto& [key, group] : groups) ordered.push_back(&group);
  // The map is ordered by case key; sorting by the actual output path fixes the order in which
  // assets are processed and added.
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return a->front().job->output_path < b->front().job->output_path;
  });

  auto relative = [&](const std::string& path) {
    return Backslashes(fs::path(FullPath(path)).lexically_relative(root).string());
  };
  for (const std::vector<Produced>* group : ordered) {
    if (stop.stop_requested()) throw OperationCanceled();
    // The first job supplies the paths for the whole group; the others add only their document
    // names.
    const BatchResolvedJob& first = *group->front().job;
    // The object key is the bare file name, extension included, such as 3fa94c01b2d7.svg.
    std::string key = fs::path(first.canonical_path).filename().string();
    std::string logical = relative(first.output_path);
    std::vector<std::string> owners;
    for (const Produced& produced : *group) owners.push_back(*produced.document);
    auto kept_asset = kept.find(logical);
    if (kept_asset != kept.end()) {
      // One logical path can point to only one object. If an unselected document still owns it
      // with another recipe, the run stops instead of changing that document's picture.
      if (Str(kept_asset->second.object) != key)
        throw InvalidDataError("Selected and unselected inputs disagree about shared asset '" + logical + "'.");
      if (kept_asset->second.owners)
        owners.insert(owners.end(), kept_asset->second.owners->begin(), kept_asset->second.owners->end());
    }
    // unique removes only neighbouring duplicates, so the sort must come first. A document that
    // produces the same output twice is then listed once.
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());

    BatchAssetObject object;
    object.path = relative(first.canonical_path);
    object.sha256 = BatchAssets::ComputeSha256(first.canonical_path, stop);
    struct stat st{};
    // stat follows links, as ComputeSha256 does, so the size and the digest describe the same
    // file.
    if (::stat(first.canonical_path.c_str(), &st) != 0) ThrowFileError(first.canonical_path, errno);
    object.size = static_cast<int64_t>(st.st_size);
    object.media_type = BatchAssets::GetMediaType(first.canonical_path);
    manifest.objects->Set(key, object);
    manifest.assets->Set(logical, BatchLogicalAsset{key, owners});
  }

  std::set<std::string> referenced;
  for (const auto& [path, asset] : *manifest.assets)
    if (asset) referenced.insert(Str(asset->object));
  // Leaves only objects that an asset still names, so the manifest does not collect stale records.
  manifest.objects->EraseIf([&](const auto& entry) { return !referenced.contains(entry.first); });

  // Written last: a stop request or an error in the steps above leaves the previous manifest as it
  // was.
  BatchAssets::WriteManifest(manifest, manifest_path);
  host::WriteStderrLine("Manifest: " + manifest_path);
}

}  // namespace scrivette::batch
