// Keyboard input as timed key events: decoding typed terminal input into
// key events, encoding events back into the bytes a terminal sends, and the
// replay file that stores them (JSON, ticks between events).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace scrivette::record {

// One recorded key event.
struct InputEvent {
  std::optional<double> time;  // seconds since the start of the recording
  std::optional<double> tick;  // seconds since the previous event (file form)
  std::string key;             // "Enter", "ArrowUp", "F5" ... or the key's text
  std::vector<std::string> modifiers;  // "shift", "alt", "ctrl", "meta"
  std::string type = "keydown";        // or "raw": `key` is sent unchanged
};

struct InputReplayData {
  std::optional<std::string> version;
  std::optional<std::string> app_version;
  std::optional<std::string> created_at;  // ISO 8601 with offset
  std::optional<double> total_duration;
  std::vector<InputEvent> replay;
};

// Where a blocking input read ends.
struct InputReadResult {
  enum class Status { kData, kEnd, kCanceled };
  Status status = Status::kEnd;
  size_t bytes = 0;
};

// A source of input bytes for a child (a replay file, the host terminal).
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Blocks until bytes are available, the end, or `stop`.
  virtual InputReadResult Read(std::span<char> buffer, std::stop_token stop) = 0;
};

class InputReplayFile {
 public:
  // ---- key decoding and encoding ----
  // Decodes typed text into key events at `time`.
  static std::vector<InputEvent> ParseInputText(std::string_view text, double time);
  // The events of `text` up to its first incomplete escape sequence, and
  // that tail (to be put in front of the next text).
  static std::pair<std::vector<InputEvent>, std::string> ParseInputTextPartial(
      std::string_view text, double time);
  // Bytes a terminal sends for the event.
  static std::string EventToBytes(const InputEvent& event);

  // Modifiers of a VT modifier parameter (bits of m - 1).
  static std::vector<std::string> DecodeVtMods(std::string_view parameter);
  // Modifiers of a Windows control-key state.
  static std::vector<std::string> DecodeWin32ControlState(long long state);
  // Name of a Windows virtual key, or empty.
  static std::string_view VkToNamedKey(long long virtual_key);
  // Byte offset of the first incomplete escape sequence, or npos.
  static size_t FindFirstIncompleteEscSequenceStart(std::string_view text);

  // ---- the file ----
  // A replay file is read whole; one longer than this (a device, a wrong
  // file) is refused before more of it is held.
  static constexpr size_t kMaxFileBytes = size_t{64} << 20;
  // Reads a replay file; every event gets an absolute time and no tick.
  // Throws IoError, JsonError, InvalidDataError (too long),
  // OperationCanceled.
  static InputReplayData ReadData(const std::string& path, std::stop_token stop = {});
  static InputReplayData ParseData(std::string_view json_text);
  static void ResolveAbsoluteTimes(std::vector<InputEvent>& events);
  // The file text of `data` (two-space indentation, non-ASCII as is).
  static std::string Serialize(const InputReplayData& data);
  // Events with absolute times in file form: the first keeps its time, each
  // later one gets the rounded tick since the previous one.
  static std::vector<InputEvent> ToFileForm(const std::vector<InputEvent>& events);

  // Collects forwarded input and writes the file when completed.
  class InputReplayWriter {
   public:
    // Takes ownership of the stream; notes the current UTC time.
    explicit InputReplayWriter(std::unique_ptr<std::ostream> stream);
    // Completes if not yet done, swallowing failures.
    ~InputReplayWriter();
    std::vector<InputEvent>& Events() { return events_; }
    std::optional<double> total_duration;
    // First event with its time, later ones with rounded ticks.
    InputReplayData BuildSerializableData() const;
    // Writes, flushes and closes the stream; acts once. Throws IoError.
    void Complete();

   private:
    std::unique_ptr<std::ostream> stream_;
    std::string created_at_;
    std::vector<InputEvent> events_;
    bool completed_ = false;
  };

  // Releases each event's bytes once its time has come on a clock started
  // at construction.
  class ReplayStream : public InputSource {
   public:
    ReplayStream(const std::vector<InputEvent>& events, std::shared_ptr<spdlog::logger> logger);
    // One read never mixes two events; waits for an event's time before its
    // first byte. kCanceled when `stop` is requested during a wait.
    InputReadResult Read(std::span<char> buffer, std::stop_token stop) override;

   private:
    struct Entry {
      std::string bytes;
      InputEvent event;
      double time = 0;
    };
    std::chrono::steady_clock::time_point start_;
    std::vector<Entry> entries_;
    size_t index_ = 0;
    size_t offset_ = 0;
    bool started_ = false;
    std::shared_ptr<spdlog::logger> logger_;
  };
};

// Round to 7 decimals, ties to even: ticks read back as the intended
// decimal instead of the residue of a binary subtraction.
double RoundTick(double seconds);

}  // namespace scrivette::record
