// Runs one regular-expression rule over a scanned text: its parts, each
// searched the way the rule data allows (the whole text, the positions near
// anchor hits, or the lines that hold a hit), merged into the matches the
// whole pattern would enumerate.
#pragma once

#include <string_view>

#include "secrets/vador_avaza.h"

namespace scrivette::secrets {

// Returns false when the rule has no pattern (nothing was done).
bool RunRegexRule(int rule_index, VadorAvazaScanMode mode, std::string_view text,
                  VadorAvaza::FindingSink& sink);

}  // namespace scrivette::secrets
