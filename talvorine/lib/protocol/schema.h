// Registration of the block exchange schema with the process-wide record
// registry: its enums with their value names, its records under
// "protocol.<name>" and the file "lib/protocol/bep.proto" with its
// descriptor, for generic code (decode any registered record by name).
#pragma once

namespace talvorine::protocol {

// Registers the schema once; later calls do nothing. Every user of the
// library (the engine, its tools and tests) calls it at start.
void RegisterSchema();

}  // namespace talvorine::protocol
