// Bringing configurations of older format versions up to CurrentVersion,
// one step per version, as the last part of every preparation.
#pragma once

namespace talvorine::config {

struct Configuration;

// Warns about versions 1 to 9, then runs, in ascending order and under one
// process-wide lock, every step whose target version is above the
// record's; the record ends at CurrentVersion unless it was newer.
void applyMigrations(Configuration& cfg);

}  // namespace talvorine::config
