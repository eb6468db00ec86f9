// The protoc plugin that generates the product's wire records.
#include <google/protobuf/compiler/plugin.h>

#include "tools/protogen/generator.h"

int main(int argc, char* argv[]) {
  quillora::tools::protogen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
