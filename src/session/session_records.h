// The records the session client and the session worker exchange: one
// request and one response line per connection on the session socket, and
// the session directory's manifest.json and snapshot.json. Both sides read
// and write them only through ManagedSessionJsonContext, whose rules are
// the wire format: lower-camel-case names matched exactly, members in
// declaration order, every member written (null when absent, except a
// snapshot's screen, which is left out), compact text, ASCII-safe escapes,
// enumerations as integers, times as ISO 8601 text with offset +00:00.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json_writer.h"
#include "session/session_time.h"
#include "svg/render_options.h"
#include "terminal/screen_snapshot.h"

namespace scrivette::session {

// Session states, compared exactly.
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateExited = "exited";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateUnavailable = "unavailable";

// Operations on the socket, compared exactly.
inline constexpr std::string_view kOpReady = "ready";
inline constexpr std::string_view kOpStart = "start";
inline constexpr std::string_view kOpRead = "read";
inline constexpr std::string_view kOpSend = "send";
inline constexpr std::string_view kOpResize = "resize";
inline constexpr std::string_view kOpCapture = "capture";
inline constexpr std::string_view kOpStop = "stop";

// The screen text a snapshot carries at most, in UTF-16 units.
inline constexpr size_t kMaxSnapshotTextUnits = 200'000;

// One ordered input of a send request. A member read as JSON null has no
// value (an incomplete step); a step that is null itself is absent.
struct ManagedSessionInput {
  std::optional<std::string> type = std::string();   // "text", "paste", "key" or "raw"
  std::optional<std::string> value = std::string();  // text, key name or hexadecimal bytes
};

struct ManagedSessionRequest {
  std::string operation;
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> working_directory;
  bool no_delete_envs = false;
  bool include_structured_screen = false;
  std::optional<std::vector<std::optional<ManagedSessionInput>>> inputs;
  std::optional<std::string> text;
  std::optional<std::string> key;
  int width = 0;
  int height = 0;
  int wait_ms = 0;
  int64_t since_version = -1;
  std::optional<std::string> output_path;
  std::optional<SvgRenderOptions> render_options;
};

// The structured screen of a snapshot: either built from a screen or the
// JSON text it was read from, parsed on first use. A stored snapshot is
// read by every session command, and almost none of them look at its cells,
// which make up nearly all of the file.
class SnapshotScreen {
 public:
  explicit SnapshotScreen(ScreenBufferSnapshot screen);
  static std::shared_ptr<const SnapshotScreen> FromJsonText(std::string json_text);

  // Throws JsonError when the stored text does not read as a screen.
  const ScreenBufferSnapshot& Get() const;
  // `after_cell`, when given, runs after each cell is written, so that a
  // caller can hand the text out in pieces.
  void Write(JsonWriter& writer, const std::function<void()>& after_cell = {}) const;

 private:
  SnapshotScreen() = default;
  mutable std::mutex mutex_;
  mutable std::optional<ScreenBufferSnapshot> screen_;
  std::string json_text_;
};

struct ManagedSessionSnapshot {
  std::string id;
  std::string state = std::string(kStateStarting);
  int process_id = 0;
  std::optional<SessionTime> process_started_at;
  std::optional<int> exit_code;
  int width = 0;
  int height = 0;
  int cursor_row = 0;
  int cursor_column = 0;
  bool cursor_visible = true;
  bool is_alternate_screen = false;
  int scrollback_rows = 0;
  int64_t version = 0;
  std::string text;
  bool text_truncated = false;
  // Left out of the JSON when absent. Shared between copies.
  std::shared_ptr<const SnapshotScreen> screen;
  SessionTime updated_at;
  std::optional<SessionTime> expires_at;
};

struct ManagedSessionResponse {
  bool success = true;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  ManagedSessionSnapshot session;
};

struct ManagedSessionManifest {
  std::string id;
  std::string pipe_name;
  int worker_process_id = 0;
  std::optional<SessionTime> worker_started_at;
  SessionTime started_at;
};

// A failure with a session error code ("session_not_found",
// "session_exited", ...). It is an invalid-operation failure, so code that
// catches those catches it too.
class ManagedSessionException : public InvalidOperationError {
 public:
  ManagedSessionException(std::string code, const std::string& message)
      : InvalidOperationError(message), code_(std::move(code)) {}
  const std::string& Code() const { return code_; }

 private:
  std::string code_;
};

// The one JSON configuration of the session records. Write gives the
// compact text; each Read gives the record, or none when the text is the
// single token null, and throws JsonError for text that breaks the rules
// (bad syntax, comments, trailing commas, nesting deeper than 64, a value
// of the wrong kind, a fraction or exponent for an integer, null for an
// integer, boolean or time).
class ManagedSessionJsonContext {
 public:
  static constexpr int kMaxDepth = 64;

  static std::string Write(const ManagedSessionRequest& request);
  static std::string Write(const ManagedSessionResponse& response);
  static std::string Write(const ManagedSessionSnapshot& snapshot);
  static std::string Write(const ManagedSessionManifest& manifest);

  static void WriteRequest(JsonWriter& writer, const ManagedSessionRequest& request);
  static void WriteSnapshot(JsonWriter& writer, const ManagedSessionSnapshot& snapshot,
                            const std::function<void()>& after_cell = {});

  static std::optional<ManagedSessionRequest> ReadRequest(std::string_view text);
  static std::optional<ManagedSessionResponse> ReadResponse(std::string_view text);
  // The screen member is kept as text and parsed when it is first used.
  static std::optional<ManagedSessionSnapshot> ReadSnapshot(std::string_view text);
  static std::optional<ManagedSessionManifest> ReadManifest(std::string_view text);
};

}  // namespace scrivette::session
