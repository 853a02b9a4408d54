/*
 * Turns the output structs of the session commands into JSON text and sends that text to standard
 * output. The ToJson overloads each hand a lambda to Document, which owns the string and the
 * writer, opens the root object, puts schemaVersion in front and closes the object again. Members
 * appear in the order of the calls, so reordering lines changes the printed document. No state is
 * kept between calls. WriteSessionJson comes last: it adds the line end and, before a write that
 * could block, turns on signal watching.
 */
#include "session/session_documents.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include "cli/termination_signals.h"
#include "host/output.h"

namespace scrivette::session {
namespace {

// Writes only the object, so the caller must write the key first, as the wait and error documents
// do.
void WriteError(JsonWriter& w, const SessionErrorDetail& error) {
  w.BeginObject();
  w.Member("code", error.code);
  w.Member("message", error.message);
  w.EndObject();
}

// The body runs while the root object is open. It must close each array or object it begins, or
// the final EndObject would close the wrong level.
template <typename Body>
std::string Document(Body&& body) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("schemaVersion", 1);
  body(w);
  w.EndObject();
  return out;
}

}  // namespace

host::CaptureJsonScreen ScreenOfSnapshot(const ManagedSessionSnapshot& s, bool include_structured) {
  host::CaptureJsonScreen screen;
  screen.width = s.width;
  screen.height = s.height;
  screen.text = s.text;
  screen.truncated = s.text_truncated;
  screen.cursor_row = s.cursor_row;
  screen.cursor_column = s.cursor_column;
  screen.cursor_visible = s.cursor_visible;
  screen.is_alternate_screen = s.is_alternate_screen;
  screen.scrollback_rows = s.scrollback_rows;
  screen.scope = "viewport";
  // Both conditions count: a snapshot without a screen leaves the structured part at its default
  // even when it was asked for.
  if (include_structured && s.screen) screen.structured = s.screen->Get();
  return screen;
}

std::string ToJson(const SessionStartOutput& o) {
  return Document([&](JsonWriter& w) {
    w.Member("sessionId", o.session_id);
    w.Member("state", o.state);
    w.Member("processId", o.process_id);
    w.Member("width", o.width);
    w.Member("height", o.height);
  });
}

std::string ToJson(const SessionListOutput& o) {
  return Document([&](JsonWriter& w) {
    // The array is opened before the loop, so an empty list still prints as "sessions":[].
    w.Key("sessions").BeginArray();
    for (const SessionSummaryOutput& s : o.sessions) {
      w.BeginObject();
      w.Member("sessionId", s.session_id);
      w.Member("state", s.state);
      w.Member("processId", s.process_id);
      // Passed on without a test, unlike the expiry below: a session without an exit code keeps
      // this key, with null as its value.
      w.Member("exitCode", s.exit_code);
      w.Member("width", s.width);
      w.Member("height", s.height);
      w.Member("updatedAt", s.updated_at.ToText());
      if (s.expires_at) w.Member("expiresAt", s.expires_at->ToText());
      w.EndObject();
    }
    w.EndArray();
  });
}

std::string ToJson(const SessionReadOutput& o) {
  return Document([&](JsonWriter& w) {
    w.Member("sessionId", o.session_id);
    w.Member("state", o.state);
    w.Member("processId", o.process_id);
    w.Member("exitCode", o.exit_code);
    w.Member("version", o.version);
    w.Key("screen");
    host::WriteCaptureJsonScreen(w, o.screen);
  });
}

std::string ToJson(const SessionWaitOutput& o) {
  return Document([&](JsonWriter& w) {
    w.Member("status", o.status);
    // Key and value stand under one test, since a key without a value would break the JSON.
    if (o.error) {
      w.Key("error");
      WriteError(w, *o.error);
    }
    w.Member("sessionId", o.session_id);
    w.Member("state", o.state);
    w.Member("processId", o.process_id);
    w.Member("exitCode", o.exit_code);
    w.Member("version", o.version);
    w.Member("result", o.result);
    w.Member("until", o.until);
    w.Member("text", o.text);
    w.Member("matched", o.matched);
    w.Member("timedOut", o.timed_out);
    w.Key("screen");
    host::WriteCaptureJsonScreen(w, o.screen);
  });
}

std::string ToJson(const SessionCaptureOutput& o) {
  return Document([&](JsonWriter& w) {
    w.Member("sessionId", o.session_id);
    w.Member("state", o.state);
    w.Key("artifact");
    host::WriteCaptureJsonArtifact(w, o.artifact);
  });
}

std::string ToJson(const SessionInspectOutput& o) {
  return Document([&](JsonWriter& w) {
    w.Member("sessionId", o.session_id);
    w.Member("state", o.state);
    w.Member("path", o.path);
    w.Member("format", o.format);
  });
}

std::string ToJson(const SessionOperationOutput& o) {
  return Document([&](JsonWriter& w) {
    w.Member("sessionId", o.session_id);
    w.Member("state", o.state);
    w.Member("exitCode", o.exit_code);
  });
}

std::string ToJson(const SessionStopAllOutput& o) {
  return Document([&](JsonWriter& w) {
    // Both arrays are written in any case; with no sessions to stop the document holds two empty
    // ones.
    w.Key("stopped").BeginArray();
    for (const std::string& id : o.stopped) w.String(id);
    w.EndArray();
    w.Key("failed").BeginArray();
    for (const SessionOperationFailure& f : o.failed) {
      w.BeginObject();
      w.Member("sessionId", f.session_id);
      w.Member("code", f.code);
      w.Member("message", f.message);
      w.EndObject();
    }
    w.EndArray();
  });
}

std::string ToJson(const SessionErrorOutput& o) {
  return Document([&](JsonWriter& w) {
    w.Member("status", o.status);
    w.Key("error");
    WriteError(w, o.error);
  });
}

void WriteSessionJson(const std::string& json) {
  std::string line = json + "\n";
  // A reader that has not made room for the document can hold the command
  // here as long as it likes: signals are watched from then on.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  // The zero timeout makes this a question, not a wait. A result of 1 can also mean an error or
  // hang-up, hence the look at POLLOUT. For a pipe, POLLOUT vouches for no more than PIPE_BUF
  // bytes, 4096 on Linux, so a line of 5000 bytes counts as one that may block even when the pipe
  // is empty.
  bool at_once = ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0 && line.size() <= PIPE_BUF;
  if (!at_once) TerminationSignals::WatchFromNow();
  host::WriteAllToFd(STDOUT_FILENO, line);
}

}  // namespace scrivette::session
