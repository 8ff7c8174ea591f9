// Replays a fuzz target's corpus through its LLVMFuzzerTestOneInput in the
// normal checked build: every file of the given directories (or the files
// given) is fed once. A missing or empty corpus directory is an error, so a
// target cannot silently lose its corpus. The files are read before the
// first is fed: a target may change its directory or drop its rights.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool readFile(const std::filesystem::path& p, std::vector<std::vector<uint8_t>>& inputs) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return true;
}

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file() && !readFile(e.path(), inputs)) return 1;
      }
    } else if (!readFile(p, inputs)) {
      return 1;
    }
  }
  for (std::vector<uint8_t>& bytes : inputs) LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  std::printf("replayed %zu inputs\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
