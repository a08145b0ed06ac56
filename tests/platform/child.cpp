// A child whose behaviour its arguments choose, run as a list of steps:
//   out K | err K     write K pattern bytes to standard output / error
//   sleep MS          sleep
//   exit C            end with exit code C (decimal, may be negative, or 0x hex)
//   cat               copy standard input to standard output until its end
//   argv              print every argument as the system split the command line
//                     (the program's own name first), each ended by NUL; then exit 0
//   arguments         print current_arguments(), each ended by NUL; then exit 0
//   exe               print current_executable()
//   folder            print current_folder()
//   ps NAME           print "<pid> <same_user>" for every listed process named NAME
//   inherited H       end with code 10 when handle value H names an object here, else 11
// and the steps only one system has (child_system.cpp of each).
// Falls off the end with exit code 0.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_system.hpp"
#include "pattern.hpp"
#include "platform/executable_path.hpp"
#include "platform/process_list.hpp"

namespace tenvar::fixtures {
namespace {

void write_text(const std::string& text) { write_all(Stream::out, text.data(), text.size()); }

void write_pattern(Stream stream, std::size_t size) {
  std::string chunk;
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    chunk.resize(std::min<std::size_t>(size - done, 32768));
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(stream, done + i);
    write_all(stream, chunk.data(), chunk.size());
  }
}

void write_each(const std::vector<std::string>& all) {
  std::string text;
  for (const auto& one : all) text += one + '\0';
  write_text(text);
}

}  // namespace
}  // namespace tenvar::fixtures

int main(int argc, char** argv) {
  using namespace tenvar::fixtures;
  const std::vector<std::string> arguments = tenvar::platform::current_arguments();
  const std::vector<std::string> steps(arguments.begin() + (arguments.empty() ? 0 : 1),
                                       arguments.end());
  auto value = [&](std::size_t& i) -> const std::string& {
    if (++i >= steps.size()) missing_value();
    return steps[i];
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    if (step == "out" || step == "err") {
      const Stream stream = step == "out" ? Stream::out : Stream::err;
      write_pattern(stream, std::strtoull(value(i).c_str(), nullptr, 10));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::strtoll(value(i).c_str(), nullptr, 10)));
    } else if (step == "exit") {
      std::exit(static_cast<int>(std::strtoll(value(i).c_str(), nullptr, 0)));
    } else if (step == "cat") {
      char buffer[4096];
      while (const std::size_t got = read_input(buffer, sizeof buffer))
        write_all(Stream::out, buffer, got);
    } else if (step == "argv") {
      write_each(system_argv(argc, argv));
      return 0;
    } else if (step == "arguments") {
      write_each(arguments);
      return 0;
    } else if (step == "exe") {
      const auto exe = tenvar::platform::current_executable();
      write_text(exe ? reinterpret_cast<const char*>(exe->u8string().c_str()) : "<none>");
    } else if (step == "folder") {
      write_text(tenvar::platform::current_folder());
    } else if (step == "ps") {
      const std::string& name = value(i);
      for (const auto& entry : tenvar::platform::snapshot_processes())
        if (entry.name == name)
          write_text(std::to_string(entry.pid) + " " + (entry.same_user ? "1" : "0") + "\n");
    } else if (!system_step(steps, i)) {
      const std::string text = "platform_child: unknown step '" + step + "'\n";
      write_all(Stream::err, text.data(), text.size());
      return 100;
    }
  }
  return 0;
}
