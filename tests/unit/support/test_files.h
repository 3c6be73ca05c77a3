#pragma once

// Files for the tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrin::test_support {

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kestrin::test_support
