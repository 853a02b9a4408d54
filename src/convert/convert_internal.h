// Helpers shared by the conversion sources; not part of the library's face.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress.h"
#include "convert/svg_converter.h"
#include "platform/process.h"

namespace spdlog {
class logger;
}

namespace scrivette::convert::internal {

// Debug-level logging that never fails the caller; a null logger is off.
void LogDebug(spdlog::logger* logger, std::string_view message);
void LogDebug(spdlog::logger* logger, std::string_view message, const std::exception& error);

// Reports a progress step; a null reporter reports nothing.
void Report(IProgressReporter* progress, std::string_view message, std::stop_token stop);

// Waits for a started tool while honouring `stop`: a stop kills the tool's
// whole process group and raises OperationCanceled.
int WaitObservingStop(platform::Process& process, std::stop_token stop);

// Starts a tool; a start failure becomes InvalidOperationError(prefix + "\n"
// + reason) carrying the start error.
std::unique_ptr<platform::Process> StartTool(const platform::ProcessOptions& options,
                                             const std::string& failure_prefix);

// The first bytes of a file, where an SVG's root element is; empty when it
// cannot be read.
std::string ReadSvgHead(const std::string& path);

// The requested size fitted to the raster limit (SvgConverter::
// FitRequestedSize); a reduction is logged and reported.
FittedSize FitAndReport(std::string_view svg, std::optional<double> width,
                        std::optional<double> height, spdlog::logger* logger,
                        IProgressReporter* progress, std::stop_token stop);

// Extension with its dot, as the last dot of the file name gives it ("" when
// none or when the name ends in a dot).
std::string Extension(std::string_view path);

// A regular file with execute permission.
bool IsRegularExecutable(const std::string& path);

std::string JoinArgs(const std::vector<std::string>& args);

}  // namespace scrivette::convert::internal
