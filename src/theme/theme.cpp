/*
 * Builds the built-in dark theme once, on the first call, and hands every caller the same object.
 */
#include "theme/theme.h"

namespace scrivette {

const Theme& Theme::Dark() {
  static const Theme kDark(
      "dark", "#1e1e1e", "#d4d4d4",
      {"#1e1e1e", "#cd3131", "#0dbc79", "#e5e510", "#2472c8", "#bc3fbc",
       "#11a8cd", "#e5e5e5", "#666666", "#f14c4c", "#23d18b", "#f5f543",
       "#3b8eea", "#d670d6", "#29b8db", "#ffffff"});
  return kDark;
}

}  // namespace scrivette
