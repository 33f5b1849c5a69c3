// Replays saved inputs through FuzzOne: every regular file under each
// argument (a folder or a file), in name order so a failure repeats.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/platform/thread/thread.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& e : fs::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  std::vector<std::string> data;
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      return 1;
    }
    data.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // On a thread of the platform's stack, as the code under test runs in the
  // programs.
  tavrin::thread::Thread([&] {
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::fprintf(stderr, "%s (%zu bytes)\n", inputs[i].c_str(), data[i].size());
      FuzzOne(reinterpret_cast<const uint8_t*>(data[i].data()), data[i].size());
    }
  }).join();
  std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return 0;
}
