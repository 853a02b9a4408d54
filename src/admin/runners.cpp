/*
 * Thin adapters that forward the parsed options to the command code, with std::cout and std::cerr
 * supplied where that code takes its streams as arguments.
 */
#include "admin/runners.h"

#include <iostream>

#include "admin/status_report.h"
#include "admin/theme_commands.h"
#include "admin/update_command.h"

namespace scrivette::admin {

int RunStatusCommand(const AppOptions& options, std::stop_token stop) {
  // status_json wins over report_format when both are set.
  return RunStatus(options.status_json ? ReportFormat::kJson : options.report_format, std::cout, stop);
}

int RunUpdateCommand(const AppOptions& options, std::stop_token stop) { return RunUpdate(options, stop); }

int RunThemeCommand(const AppOptions& options) { return RunThemeCommand(options, std::cout, std::cerr); }

}  // namespace scrivette::admin
