// Helpers shared by the files of the scanner.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "talvorine/lib/scanner/blocks.h"

namespace talvorine::scanner {

bool Done(const base::ContextPtr& ctx);
// The context's error, "context canceled" when it has none yet.
base::Error ContextErr(const base::ContextPtr& ctx);
// Delivers an error result unless the context has ended.
void SendError(const base::ContextPtr& ctx, ResultQueue& out, std::string_view context, const std::string& path,
               const base::Error& err);

}  // namespace talvorine::scanner
