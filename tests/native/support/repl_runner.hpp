#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {

// Feeds `lines` to command_repl (COMMAND_REPL_PATH) in a fresh temporary
// folder and returns its answer lines; the driver must end cleanly.
inline std::vector<std::string> run_repl(const std::vector<std::string>& lines) {
  ScopedTmpdir tmp;
  auto input = tmp.path() / "in.txt";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
  }
  std::string command =
      std::string("timeout 30 '") + COMMAND_REPL_PATH + "' < '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  EXPECT_EQ(::pclose(pipe), 0) << "the driver must end cleanly";
  std::vector<std::string> answers;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) answers.push_back(line);
  return answers;
}

}  // namespace tenvar::testing
