// CPU and heap profiles of the process, in the pprof format, for the REST
// server's debug routes and the profiler address of an engine instance.
#pragma once

#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/httpserver/router.h"

namespace talvorine::api {

namespace base = quillora::base;
namespace httpserver = quillora::httpserver;

// A CPU profile over d of the clock's time (less when ctx ends first);
// nothing while another one runs in the process.
std::optional<std::string> CPUProfile(base::Clock& clock, const base::ContextPtr& ctx, base::Duration d);
// The heap profile when the process runs on an allocator that keeps one
// (tcmalloc with its heap profiler on); empty otherwise.
std::string HeapProfile();

// GET handlers: a CPU profile of "duration" seconds (30 when missing or not
// a number, none at or below 0) and the heap profile, as attachments.
httpserver::HandlerFunc CPUProfileHandler(base::Clock& clock);
httpserver::HandlerFunc HeapProfileHandler(base::Clock& clock);

// The profiler address's routes: /debug/pprof/profile and /debug/pprof/heap.
void RegisterProfilerRoutes(httpserver::Router& router, base::Clock& clock);

}  // namespace talvorine::api
