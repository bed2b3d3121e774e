// Build tool: compiles a JSON Schema document and writes the C++ source that rebuilds it
// (jsonschema/codegen.h). A document that does not compile, or any pattern that is not
// a valid regular expression, fails the build here instead of a user's run.
//   schema_tables SCHEMA NAME HEADER NAMESPACE FUNCTION OUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "jsonschema/codegen.h"
#include "jsonschema/schema.h"

namespace {

int Fail(const std::string& schema_path, const std::string& message) {
  std::cerr << "schema_tables: " << schema_path << ": " << message << "\n";
  return 1;
}

std::string ReadAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: schema_tables SCHEMA NAME HEADER NAMESPACE FUNCTION OUT\n";
    return 2;
  }
  const std::string schema_path = argv[1];
  bool read = false;
  const std::string text = ReadAll(schema_path, read);
  if (!read) {
    return Fail(schema_path, "cannot read the file");
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(schema_path, e.what());
  }
  auto schema = kestal::jsonschema::Schema::Compile(document, argv[2]);
  if (!schema) {
    return Fail(schema_path, schema.error());
  }
  if (auto patterns = schema->CompileAllPatterns(); !patterns) {
    return Fail(schema_path, patterns.error());
  }
  const std::string source = kestal::jsonschema::SchemaSource(*schema, argv[3], argv[4], argv[5]);
  std::ofstream out(argv[6], std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out) {
    return Fail(schema_path, std::string("cannot write ") + argv[6]);
  }
  return 0;
}
