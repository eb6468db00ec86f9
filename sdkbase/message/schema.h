// Registration of the wire schema: every schema file of the package
// protocol, its enums, messages and map entries, and its file descriptor.
#pragma once

namespace quillora::sdkbase::message {

// Registers the schema files with the process-wide registry once; later
// calls do nothing. Programs call it at start.
void RegisterSchema();

}  // namespace quillora::sdkbase::message
