// The JSON documents the `session` commands print: one compact line each,
// schemaVersion 1 first, null members written except where a document
// leaves them out, ASCII-safe escapes, written in one piece straight to
// the standard-output descriptor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/capture_json.h"
#include "session/session_records.h"

namespace scrivette::session {

struct SessionErrorDetail {
  std::string code;
  std::string message;
};

struct SessionStartOutput {
  std::string session_id;
  std::string state;
  int process_id = 0;
  int width = 0;
  int height = 0;
};

struct SessionSummaryOutput {
  std::string session_id;
  std::string state;
  int process_id = 0;
  std::optional<int> exit_code;
  int width = 0;
  int height = 0;
  SessionTime updated_at;
  std::optional<SessionTime> expires_at;  // left out when absent
};

struct SessionListOutput {
  std::vector<SessionSummaryOutput> sessions;
};

struct SessionReadOutput {
  std::string session_id;
  std::string state;
  int process_id = 0;
  std::optional<int> exit_code;
  int64_t version = 0;
  host::CaptureJsonScreen screen;
};

struct SessionWaitOutput {
  std::string status = "completed";
  std::optional<SessionErrorDetail> error;  // left out when absent
  std::string session_id;
  std::string state;
  int process_id = 0;
  std::optional<int> exit_code;
  int64_t version = 0;
  std::string result;
  std::string until;
  std::string text;
  bool matched = false;
  bool timed_out = false;
  host::CaptureJsonScreen screen;
};

struct SessionCaptureOutput {
  std::string session_id;
  std::string state;
  host::CaptureJsonArtifact artifact;
};

struct SessionInspectOutput {
  std::string session_id;
  std::string state;
  std::string path;
  std::string format = "svg";
};

struct SessionOperationOutput {
  std::string session_id;
  std::string state;
  std::optional<int> exit_code;
};

struct SessionOperationFailure {
  std::string session_id;
  std::string code;
  std::string message;
};

struct SessionStopAllOutput {
  std::vector<std::string> stopped;
  std::vector<SessionOperationFailure> failed;
};

struct SessionErrorOutput {
  std::string status = "error";
  SessionErrorDetail error;
};

// The screen of a snapshot as the documents show it ("viewport"), with the
// structured cells only when asked for.
host::CaptureJsonScreen ScreenOfSnapshot(const ManagedSessionSnapshot& snapshot, bool include_structured);

// The compact text of each document, without the line end.
std::string ToJson(const SessionStartOutput& output);
std::string ToJson(const SessionListOutput& output);
std::string ToJson(const SessionReadOutput& output);
std::string ToJson(const SessionWaitOutput& output);
std::string ToJson(const SessionCaptureOutput& output);
std::string ToJson(const SessionInspectOutput& output);
std::string ToJson(const SessionOperationOutput& output);
std::string ToJson(const SessionStopAllOutput& output);
std::string ToJson(const SessionErrorOutput& output);

// Writes the text and a line feed to the standard-output descriptor in one
// piece. Throws IoError when standard output is closed or broken.
void WriteSessionJson(const std::string& json);

}  // namespace scrivette::session
