#pragma once

// What the platform child does through the system itself.

#include <cstddef>
#include <string>
#include <vector>

#include "pattern.hpp"

namespace tenvar::fixtures {

// Writes all `size` bytes; ends the child with code 101 when it cannot.
void write_all(Stream stream, const char* data, std::size_t size);

// Reads standard input; 0 at its end.
std::size_t read_input(char* buffer, std::size_t size);

// The arguments as the system split the command line, the program first.
std::vector<std::string> system_argv(int argc, char** argv);

// Runs steps[i] when it is one only this system has, moving `i` past its
// value; false for a step this system does not know.
bool system_step(const std::vector<std::string>& steps, std::size_t& i);

// Ends the child with code 100: a step's value is missing.
[[noreturn]] void missing_value();

}  // namespace tenvar::fixtures
