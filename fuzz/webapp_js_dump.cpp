// Writes the app.js the web-app generator makes from each fuzz input (as the fuzz target
// reads it) into a directory, for node to check: webapp_js_dump <out dir> <input>...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "webapp_cards.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webapp_js_dump <out dir> <input>...\n");
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  std::filesystem::create_directories(out_dir);
  int written = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto cards = kestal::fuzz::CardsFromBytes(data);
    if (cards.empty()) {
      continue;
    }
    const auto app = kestal::fuzz::GenerateFromCards(cards);
    if (!app) {
      std::fprintf(stderr, "%s: %s\n", argv[i], app.error().what().c_str());
      return 1;
    }
    const auto name = std::filesystem::path(argv[i]).filename().string() + ".js";
    std::ofstream(out_dir / name, std::ios::binary) << app->app_js;
    ++written;
  }
  std::printf("%d\n", written);
  return 0;
}
