// setup_pack <program> <output> <name>=<file>...
// The build's packer: writes <output> as <program> with the files appended as
// setup's payload, in the order given, under the names given.
#include <cstdio>
#include <string>
#include <vector>

#include "setup/payload.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <program> <output> <name>=<file>...\n", argv[0]);
    return 2;
  }
  std::vector<setup::PayloadFile> files;
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "%s: expected <name>=<file>, got %s\n", argv[0], argv[i]);
      return 2;
    }
    files.push_back({word.substr(0, equals), word.substr(equals + 1)});
  }
  std::string error;
  if (!setup::WritePayload(argv[1], argv[2], files, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
