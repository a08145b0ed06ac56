// The application's peak memory while it reads one -zrkapi answer: the fake
// client beside it prints a generated answer of N MiB of '<' (each printed
// as "\u003c", six bytes) or of plain text, and the command's own reading
// runs in this process alone.
//
//   zrk_answer_bench [MiB]   (default 32)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/zrk_api_request.hpp"
#include "platform/executable_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tenvar;

// Writes the printed answer for a body of `size` bytes of `fill`.
void write_answer(const fs::path& file, std::size_t size, char fill) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string piece = fill == '<' ? "\\u003c" : std::string(1, fill);
  std::string run;
  for (int i = 0; i < 4096; ++i) run += piece;
  out << "<<<ZRKAPI>>>{\"status\":200,\"body\":\"";
  for (std::size_t i = 0; i < size / 4096; ++i) out << run;
  for (std::size_t i = 0; i < size % 4096; ++i) out << piece;
  out << "\",\"error\":\"\"}\n";
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const fs::path dir =
      fs::temp_directory_path() / ("zrk_answer_bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "answer.txt";
  const fs::path program =
      platform::current_executable().value().parent_path() / "proxy-client.exe";
  ::setenv("TENVAR_FAKE_ZRK_FILE", file.c_str(), 1);
  int status = 0;
  for (const char fill : {'<', 'a'}) {
    // One process per kind, so that each peak is its own.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      write_answer(file, mib * 1024 * 1024, fill);
      const long before = peak_kib();
      auto reply = commands::run_zrk_request(program, "e30=", commands::k_zrk_answer_limit);
      const long after = peak_kib();
      std::printf("%zu MiB of %s (%s printed): %s, peak RSS %ld MiB (%ld MiB before the request)\n",
                  mib, fill == '<' ? "'<'" : "plain text",
                  fill == '<' ? "six times as long" : "as long",
                  reply ? ("body of " + std::to_string(reply->body.size()) + " bytes").c_str()
                        : reply.error().substr(0, 200).c_str(),
                  after / 1024, before / 1024);
      std::fflush(stdout);
      std::_Exit(reply ? 0 : 1);
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) status = 1;
  }
  fs::remove_all(dir);
  return status;
}
