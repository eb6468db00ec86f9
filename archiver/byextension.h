// Choosing a format from an archive's file name, and packing by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archiver/archiver.h"

namespace quillora::archiver {

// A new format value with its defaults: the first format of the
// extension-check list that accepts the name. "format unrecognized by
// filename: %s" when none does (or when the first is Brotli).
base::Result<std::unique_ptr<Format>> ByExtension(const std::string& filename);

// Packs sources into destination with the format its name selects.
base::Status Archive(const std::vector<std::string>& sources, const std::string& destination);

}  // namespace quillora::archiver
