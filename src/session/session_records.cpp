/*
 * Turns session records into JSON text and back. Reading goes through ParseStrict and then a
 * function for each record, which looks members up by name and fills a default-made record;
 * writing goes straight through a JsonWriter into a string. A stored snapshot takes another path:
 * ShallowObject cuts the top-level object into members, and the screen stays unparsed text inside
 * a SnapshotScreen. That text is parsed at the first Get, or written back unchanged if nobody
 * asked for the cells. A screen inside a response is parsed at once.
 */
#include "session/session_records.h"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_fields.h"

namespace scrivette::session {
namespace {

using Json = nlohmann::json;
using namespace json_fields;

Json ParseStrict(std::string_view text) {
  auto limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    // The parser reports the outermost bracket as depth 0, so a limit of 64 would accept 64 nested
    // containers and throw at the 65th. Throwing here ends the parse before the deeper levels are
    // built.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= ManagedSessionJsonContext::kMaxDepth) {
      throw JsonError("The JSON text is nested deeper than " +
                      std::to_string(ManagedSessionJsonContext::kMaxDepth) + " levels.");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    // Parser exceptions become JsonError, so callers have no need to know the JSON library's own
    // exception types.
    throw JsonError(std::string("The JSON text is invalid: ") + e.what());
  }
}

SessionTime ToTime(const Json& v, std::string_view name) {
  if (!v.is_string()) Fail(name, "a date and time text");
  return SessionTime::Parse(v.get_ref<const std::string&>());
}

void ReadTime(const Json& o, std::string_view name, SessionTime& out) {
  // A missing member leaves the caller's value as it was. Null is not accepted here, since ToTime
  // demands a text; members that may be null go through ReadOptionalTime.
  if (const Json* v = Find(o, name)) out = ToTime(*v, name);
}

void ReadOptionalTime(const Json& o, std::string_view name, std::optional<SessionTime>& out) {
  const Json* v = Find(o, name);
  // Missing and null differ: a missing member keeps what the record held, while null clears it.
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  out = ToTime(*v, name);
}

void WriteOptionalString(JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    w.Member(name, *value);
  } else {
    // The name is written even without a value, so the reader sees an explicit null rather than a
    // missing member.
    w.NullMember(name);
  }
}

void WriteOptionalTime(JsonWriter& w, std::string_view name, const std::optional<SessionTime>& value) {
  if (value) {
    w.Member(name, value->ToText());
  } else {
    w.NullMember(name);
  }
}

// --- records from parsed JSON ------------------------------------------------

ManagedSessionInput InputFromJson(const Json& o) {
  RequireObject(o, "inputs");
  ManagedSessionInput input;
  ReadOptionalString(o, "type", input.type);
  ReadOptionalString(o, "value", input.value);
  return input;
}

ManagedSessionRequest RequestFromJson(const Json& o) {
  RequireObject(o, "request");
  ManagedSessionRequest r;
  ReadString(o, "operation", r.operation);
  ReadOptionalStrings(o, "command", r.command, /*null_items_as_empty=*/true);
  ReadOptionalString(o, "workingDirectory", r.working_directory);
  ReadBool(o, "noDeleteEnvs", r.no_delete_envs);
  ReadBool(o, "includeStructuredScreen", r.include_structured_screen);
  if (const Json* v = Find(o, "inputs")) {
    if (v->is_null()) {
      r.inputs.reset();
    } else {
      if (!v->is_array()) Fail("inputs", "an array or null");
      std::vector<std::optional<ManagedSessionInput>> inputs;
      for (const Json& item : *v) {
        if (item.is_null()) {
          // A null item keeps its place as an empty entry, so the later inputs do not move up.
          // WriteRequest writes such an entry back as null.
          inputs.emplace_back();
        } else {
          inputs.emplace_back(InputFromJson(item));
        }
      }
      r.inputs = std::move(inputs);
    }
  }
  ReadOptionalString(o, "text", r.text);
  ReadOptionalString(o, "key", r.key);
  ReadInt(o, "width", r.width);
  ReadInt(o, "height", r.height);
  ReadInt(o, "waitMs", r.wait_ms);
  ReadInt64(o, "sinceVersion", r.since_version);
  ReadOptionalString(o, "outputPath", r.output_path);
  if (const Json* v = Find(o, "renderOptions")) {
    if (v->is_null()) {
      r.render_options.reset();
    } else {
      r.render_options = RenderOptionsFromJson(*v);
    }
  }
  return r;
}

// Everything but the screen, which callers read their own way.
void SnapshotMembersFromJson(const Json& o, ManagedSessionSnapshot& s) {
  // Shared by SnapshotFromParsed and ReadSnapshot, so a member added here is read on both paths.
  // It also has to be added to WriteSnapshot under the same name, or it is lost on a round trip.
  ReadString(o, "id", s.id);
  ReadString(o, "state", s.state);
  ReadInt(o, "processId", s.process_id);
  ReadOptionalTime(o, "processStartedAt", s.process_started_at);
  ReadOptionalInt(o, "exitCode", s.exit_code);
  ReadInt(o, "width", s.width);
  ReadInt(o, "height", s.height);
  ReadInt(o, "cursorRow", s.cursor_row);
  ReadInt(o, "cursorColumn", s.cursor_column);
  ReadBool(o, "cursorVisible", s.cursor_visible);
  ReadBool(o, "isAlternateScreen", s.is_alternate_screen);
  ReadInt(o, "scrollbackRows", s.scrollback_rows);
  ReadInt64(o, "version", s.version);
  ReadString(o, "text", s.text);
  ReadBool(o, "textTruncated", s.text_truncated);
  ReadTime(o, "updatedAt", s.updated_at);
  ReadOptionalTime(o, "expiresAt", s.expires_at);
}

ScreenBufferSnapshot ScreenFromJson(const Json& v) {
  RequireObject(v, "screen");
  try {
    return SnapshotFromJson(v);
  } catch (const ArgumentError& e) {
    // The cell reader reports bad values as ArgumentError; they are turned into JsonError so that
    // a bad screen looks like any other unreadable text to the caller.
    throw JsonError(e.what());
  }
}

ManagedSessionSnapshot SnapshotFromParsed(const Json& o) {
  RequireObject(o, "session");
  ManagedSessionSnapshot s;
  SnapshotMembersFromJson(o, s);
  // A missing screen and a null one both leave the pointer empty. A screen that is present is
  // parsed now, so bad cells fail the whole read, unlike in ReadSnapshot.
  if (const Json* v = Find(o, "screen"); v != nullptr && !v->is_null()) {
    s.screen = std::make_shared<const SnapshotScreen>(ScreenFromJson(*v));
  }
  return s;
}

ManagedSessionResponse ResponseFromJson(const Json& o) {
  RequireObject(o, "response");
  ManagedSessionResponse r;
  ReadBool(o, "success", r.success);
  ReadOptionalString(o, "errorCode", r.error_code);
  ReadOptionalString(o, "error", r.error);
  // Without a session, or with null, the response keeps a default-made snapshot; nothing in the
  // record tells the two cases apart.
  if (const Json* v = Find(o, "session"); v != nullptr && !v->is_null()) r.session = SnapshotFromParsed(*v);
  return r;
}

// Members are found by name, so their order is free and unknown ones are passed over. The worker's
// start time may be null, but startedAt must be a text when present.
ManagedSessionManifest ManifestFromJson(const Json& o) {
  RequireObject(o, "manifest");
  ManagedSessionManifest m;
  ReadString(o, "id", m.id);
  ReadString(o, "pipeName", m.pipe_name);
  ReadInt(o, "workerProcessId", m.worker_process_id);
  ReadOptionalTime(o, "workerStartedAt", m.worker_started_at);
  ReadTime(o, "startedAt", m.started_at);
  return m;
}

// --- a shallow reader for stored snapshots ------------------------------------

// Walks one top-level JSON object and hands out each member's raw value
// text. Values are only delimited here (strings to their closing quote,
// containers to their matching bracket); each one is read properly by
// whoever takes it.
class ShallowObject {
 public:
  explicit ShallowObject(std::string_view text) : text_(text) {}

  struct Member {
    std::string name;
    std::string_view value;
  };

  // False at the end of the object; throws JsonError for broken structure.
  bool Next(Member& member) {
    // The first call opens the object; later calls need a comma or the closing brace. A trailing
    // comma fails: in {"a":1,} the comma is taken and SkipString then meets the brace instead of a
    // quote. After a false result the text is used up, and a further call throws.
    if (!started_) {
      SkipSpace();
      Expect('{');
      started_ = true;
      SkipSpace();
      if (Peek() == '}') return Finish();
    } else {
      SkipSpace();
      if (Peek() == '}') return Finish();
      Expect(',');
      SkipSpace();
    }
    size_t key_start = pos_;
    SkipString();
    member.name = ParseStrict(text_.substr(key_start, pos_ - key_start)).get<std::string>();
    SkipSpace();
    Expect(':');
    SkipSpace();
    size_t value_start = pos_;
    SkipValue();
    member.value = text_.substr(value_start, pos_ - value_start);
    return true;
  }

 private:
  [[noreturn]] void Broken() const {
    throw JsonError("The JSON text is invalid at offset " + std::to_string(pos_) + ".");
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void Expect(char c) {
    if (Peek() != c) Broken();
    ++pos_;
  }
  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Finish() {
    // The caller has only peeked at the closing brace, so it is stepped over here. Nothing but
    // white space may follow the object.
    ++pos_;
    SkipSpace();
    if (pos_ != text_.size()) Broken();
    return false;
  }
  void SkipString() {
    Expect('"');
    while (true) {
      const char* start = text_.data() + pos_;
      size_t left = text_.size() - pos_;
      const void* quote = std::memchr(start, '"', left);
      if (quote == nullptr) Broken();
      size_t end = pos_ + static_cast<size_t>(static_cast<const char*>(quote) - start);
      // The quote ends the string unless an odd run of backslashes escapes it.
      size_t backslashes = 0;
      while (end - backslashes > pos_ && text_[end - backslashes - 1] == '\\') ++backslashes;
      pos_ = end + 1;
      // For a\"b" the first quote has one backslash before it, so the search goes on just past it
      // and ends at the last quote. For a\\" the two backslashes form a pair and the string ends
      // there.
      if (backslashes % 2 == 0) return;
    }
  }
  void SkipValue() {
    char c = Peek();
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < text_.size()) {
        char d = text_[pos_];
        // Strings are skipped whole so that brackets inside them do not count: in {"a":"}"} the
        // first closing brace is only text.
        if (d == '"') {
          SkipString();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          // Both kinds of bracket share one depth, so a mismatched pair such as [1} is not noticed
          // here but when the value itself is parsed.
          if (--depth == 0) return;
        }
      }
      Broken();
    }
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ' ' &&
           text_[pos_] != '\t' && text_[pos_] != '\n' && text_[pos_] != '\r') {
      ++pos_;
    }
    // Rejects an empty value, as in {"a":,}. ReadSnapshot relies on this when it looks at a
    // value's first character.
    if (pos_ == start) Broken();
  }

  // A view, not a copy: the text must outlive this object and every Member value handed out from
  // it.
  std::string_view text_;
  size_t pos_ = 0;
  bool started_ = false;
};

}  // namespace

// --- SnapshotScreen -------------------------------------------------------------

SnapshotScreen::SnapshotScreen(ScreenBufferSnapshot screen) : screen_(std::move(screen)) {}

std::shared_ptr<const SnapshotScreen> SnapshotScreen::FromJsonText(std::string json_text) {
  std::shared_ptr<SnapshotScreen> screen(new SnapshotScreen());
  // Nothing is parsed or checked here; errors in the cells first show up as a JsonError from Get.
  screen->json_text_ = std::move(json_text);
  return screen;
}

const ScreenBufferSnapshot& SnapshotScreen::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Parsed at most once with success and then kept, under the lock, so that threads sharing the
  // screen see one result. If parsing throws, the screen stays unset and the next call tries
  // again.
  if (!screen_) screen_ = ScreenFromJson(ParseStrict(json_text_));
  return *screen_;
}

void SnapshotScreen::Write(JsonWriter& w, const std::function<void()>& after_cell) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!screen_) {
      // Text read from a snapshot file goes back out as it came.
      w.RawValue(json_text_);
      // This path visits no cells, so after_cell is never called on it.
      return;
    }
  }
  // The lock is already released: once set, the screen is not replaced, so the long walk over the
  // cells and the callback need not hold up other readers.
  WriteSnapshotJson(w, *screen_, after_cell);
}

// --- writing ---------------------------------------------------------------------

void ManagedSessionJsonContext::WriteRequest(JsonWriter& w, const ManagedSessionRequest& r) {
  w.BeginObject();
  w.Member("operation", r.operation);
  w.Key("command");
  // No command is written as null and an empty command as [], so the two stay distinct.
  if (r.command) {
    w.BeginArray();
    for (const std::string& word : *r.command) w.String(word);
    w.EndArray();
  } else {
    w.Null();
  }
  WriteOptionalString(w, "workingDirectory", r.working_directory);
  w.Member("noDeleteEnvs", r.no_delete_envs);
  w.Member("includeStructuredScreen", r.include_structured_screen);
  w.Key("inputs");
  if (r.inputs) {
    w.BeginArray();
    for (const auto& input : *r.inputs) {
      if (!input) {
        w.Null();
        continue;
      }
      w.BeginObject();
      WriteOptionalString(w, "type", input->type);
      WriteOptionalString(w, "value", input->value);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  WriteOptionalString(w, "text", r.text);
  WriteOptionalString(w, "key", r.key);
  w.Member("width", r.width);
  w.Member("height", r.height);
  w.Member("waitMs", r.wait_ms);
  w.Member("sinceVersion", r.since_version);
  WriteOptionalString(w, "outputPath", r.output_path);
  w.Key("renderOptions");
  if (r.render_options) {
    WriteRenderOptionsJson(w, *r.render_options);
  } else {
    w.Null();
  }
  w.EndObject();
}

void ManagedSessionJsonContext::WriteSnapshot(JsonWriter& w, const ManagedSessionSnapshot& s,
                                              const std::function<void()>& after_cell) {
  w.BeginObject();
  w.Member("id", s.id);
  w.Member("state", s.state);
  w.Member("processId", s.process_id);
  WriteOptionalTime(w, "processStartedAt", s.process_started_at);
  w.Member("exitCode", s.exit_code);
  w.Member("width", s.width);
  w.Member("height", s.height);
  w.Member("cursorRow", s.cursor_row);
  w.Member("cursorColumn", s.cursor_column);
  w.Member("cursorVisible", s.cursor_visible);
  w.Member("isAlternateScreen", s.is_alternate_screen);
  w.Member("scrollbackRows", s.scrollback_rows);
  w.Member("version", s.version);
  w.Member("text", s.text);
  w.Member("textTruncated", s.text_truncated);
  // Without a screen the key is left out rather than written as null; both snapshot readers take a
  // missing key as no screen.
  if (s.screen) {
    w.Key("screen");
    s.screen->Write(w, after_cell);
  }
  w.Member("updatedAt", s.updated_at.ToText());
  WriteOptionalTime(w, "expiresAt", s.expires_at);
  w.EndObject();
}

std::string ManagedSessionJsonContext::Write(const ManagedSessionRequest& request) {
  std::string out;
  JsonWriter w(out);
  WriteRequest(w, request);
  return out;
}

std::string ManagedSessionJsonContext::Write(const ManagedSessionResponse& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("success", r.success);
  WriteOptionalString(w, "errorCode", r.error_code);
  WriteOptionalString(w, "error", r.error);
  w.Key("session");
  // Written whatever success says, so a failed answer also carries a session object with whatever
  // the record holds.
  WriteSnapshot(w, r.session);
  w.EndObject();
  return out;
}

std::string ManagedSessionJsonContext::Write(const ManagedSessionSnapshot& snapshot) {
  std::string out;
  JsonWriter w(out);
  WriteSnapshot(w, snapshot);
  return out;
}

std::string ManagedSessionJsonContext::Write(const ManagedSessionManifest& m) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("id", m.id);
  w.Member("pipeName", m.pipe_name);
  w.Member("workerProcessId", m.worker_process_id);
  WriteOptionalTime(w, "workerStartedAt", m.worker_started_at);
  w.Member("startedAt", m.started_at.ToText());
  w.EndObject();
  return out;
}

// --- reading ---------------------------------------------------------------------

namespace {

// A document of the literal null reads as no value.
template <typename FromJson>
auto ReadDocument(std::string_view text, FromJson from_json) -> std::optional<decltype(from_json(Json()))> {
  Json json = ParseStrict(text);
  if (json.is_null()) return std::nullopt;
  return from_json(json);
}

}  // namespace

std::optional<ManagedSessionRequest> ManagedSessionJsonContext::ReadRequest(std::string_view text) {
  return ReadDocument(text, RequestFromJson);
}

std::optional<ManagedSessionResponse> ManagedSessionJsonContext::ReadResponse(std::string_view text) {
  return ReadDocument(text, ResponseFromJson);
}

std::optional<ManagedSessionManifest> ManagedSessionJsonContext::ReadManifest(std::string_view text) {
  return ReadDocument(text, ManifestFromJson);
}

std::optional<ManagedSessionSnapshot> ManagedSessionJsonContext::ReadSnapshot(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  // Text that does not open an object is parsed only to sort the cases: null gives no value,
  // broken text throws from ParseStrict, and valid JSON such as [] is reported as not an object.
  if (first == std::string_view::npos || text[first] != '{') {
    Json json = ParseStrict(text);
    if (json.is_null()) return std::nullopt;
    Fail("snapshot", "an object");
  }
  // Every member but the screen is read properly; the screen's text is kept
  // for a reader that needs the cells.
  Json members = Json::object();
  std::optional<std::string> screen_text;
  ShallowObject object(text);
  ShallowObject::Member member;
  while (object.Next(member)) {
    if (member.name == "screen") {
      // Comparing the raw text is enough because ShallowObject hands out values without
      // surrounding white space. When the key is repeated the last one counts, so a later null
      // drops an earlier screen.
      if (member.value == "null") {
        screen_text.reset();
      } else {
        if (member.value.front() != '{') Fail("screen", "an object");
        // Copied because the view points into the caller's text, while the snapshot may live
        // longer.
        screen_text = std::string(member.value);
      }
      continue;
    }
    // Each value is parsed on its own, so nesting is counted from the value and not from the
    // enclosing object. A repeated name overwrites the earlier value.
    members[member.name] = ParseStrict(member.value);
  }
  ManagedSessionSnapshot snapshot;
  SnapshotMembersFromJson(members, snapshot);
  if (screen_text) snapshot.screen = SnapshotScreen::FromJsonText(std::move(*screen_text));
  return snapshot;
}

}  // namespace scrivette::session
