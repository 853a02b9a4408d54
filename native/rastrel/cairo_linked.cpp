// The static library links cairo: it is there from the start.
#include "rastrel/cairo_library.h"

namespace scrivette::rastrel {

void StartLoadingCairo() {}

bool EnsureCairo() { return true; }

bool CairoSettled() { return true; }

}  // namespace scrivette::rastrel
