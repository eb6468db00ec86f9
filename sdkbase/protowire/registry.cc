/*
 * Keeps three name tables, for enums, types and files, and one list of names in the order they
 * arrived. A repeated type or file is ignored and the first entry stays, whereas a repeated enum
 * aborts.
 */
#include "sdkbase/protowire/registry.h"

#include <cstdio>
#include <cstdlib>

namespace quillora::sdkbase::protowire {

Registry& Registry::Global() {
  // Built on first use, so it is ready even for calls made during static initialization.
  static Registry r;
  return r;
}

void Registry::RegisterEnum(std::string name, Enum e) {
  if (enums_.count(name)) {
    std::fprintf(stderr, "proto: duplicate enum registered: %s\n", name.c_str());
    std::abort();
  }
  // Copied before the move below empties name.
  order_.push_back(name);
  enums_.emplace(std::move(name), std::move(e));
}

void Registry::RegisterType(std::string name, Factory factory) {
  if (types_.count(name)) return;
  order_.push_back(name);
  types_.emplace(std::move(name), factory);
}

void Registry::RegisterFile(std::string name, std::string_view descriptor_gz) {
  if (files_.count(name)) return;
  order_.push_back(name);
  // Only the view is stored, so the descriptor bytes must outlive the registry.
  files_.emplace(std::move(name), descriptor_gz);
}

std::unique_ptr<Record> Registry::New(std::string_view type) const {
  auto it = types_.find(type);
  // Map entry types have a null factory: HasType says true for them, yet New returns null.
  if (it == types_.end() || !it->second) return nullptr;
  return it->second();
}

bool Registry::HasType(std::string_view type) const { return types_.find(type) != types_.end(); }

const Registry::Enum* Registry::FindEnum(std::string_view name) const {
  auto it = enums_.find(name);
  return it == enums_.end() ? nullptr : &it->second;
}

std::string_view Registry::FileDescriptor(std::string_view file) const {
  auto it = files_.find(file);
  return it == files_.end() ? std::string_view() : it->second;
}

}  // namespace quillora::sdkbase::protowire
