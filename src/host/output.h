// Where the capture road writes: the raw standard-output descriptor for the
// machine-readable payload (SVG with --stdout, the JSON document), standard
// error for every message meant for a person.
#pragma once

#include <string_view>

namespace scrivette::host {

// Writes every byte, retrying short and interrupted writes. Throws IoError.
void WriteAllToFd(int fd, std::string_view bytes);

// One line on standard error, written in one piece so that lines of
// different threads never interleave. Never throws.
void WriteStderrLine(std::string_view line);

// From here on, text written to std::cout goes to standard error (unbuffered)
// so that standard output carries only the machine-readable payload, which
// is written to descriptor 1 directly. Not undone.
void RedirectConsoleOutToStderr();

}  // namespace scrivette::host
