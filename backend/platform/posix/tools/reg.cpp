// Stand-in for the registry query tool: answers `reg query KEY /v NAME` for
// the two machine values the device identity reads, in the tool's own line
// format, and exits 1 for anything it does not hold.
//   MachineGuid  <- /etc/machine-id, as a lower-case GUID
//   InstallDate  <- the birth time of the root file system, as 0x hex seconds

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Compares byte by byte after ASCII lower-casing; strings of different lengths are unequal without
// scanning.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<std::string> machine_guid() {
  std::ifstream file("/etc/machine-id");
  std::string id;
  // Only the first whitespace-delimited token is read, and it must be exactly 32 characters.
  if (!(file >> id) || id.size() != 32) return std::nullopt;
  for (char& c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Regroups the 32 digits as 8-4-4-4-12, giving 36 characters with four dashes.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

std::optional<std::string> install_date() {
  // The root is tried first; a path is skipped when statx fails, reports no birth time, or reports
  // zero or a negative time.
  for (const char* path : {"/", "/etc/machine-id"}) {
    struct statx info {};
    if (::statx(AT_FDCWD, path, 0, STATX_BTIME, &info) != 0) continue;
    if (!(info.stx_mask & STATX_BTIME) || info.stx_btime.tv_sec <= 0) continue;
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(info.stx_btime.tv_sec) & 0xFFFFFFFFull);
    return std::string(text);
  }
  return std::nullopt;
}

struct Value {
  std::string_view key;
  std::string_view name;
  std::string_view type;
  std::optional<std::string> (*read)();
};

// Key and value name are matched case-insensitively; the type is printed verbatim and `read`
// supplies the data.
constexpr Value k_values[] = {
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "REG_SZ",
     machine_guid},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate",
     "REG_DWORD", install_date},
};

std::string long_key(std::string_view key) {
  constexpr std::string_view short_root = "HKLM\\";
  if (key.size() >= short_root.size() && iequals(key.substr(0, short_root.size()), short_root))
    return "HKEY_LOCAL_MACHINE\\" + std::string(key.substr(short_root.size()));
  return std::string(key);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly four arguments are accepted: the words query and /v in any case, with the key and the
  // value name after them.
  if (argc != 5 || !iequals(argv[1], "query") || !iequals(argv[3], "/v")) {
    std::fputs("ERROR: Invalid syntax.\n", stderr);
    return 1;
  }
  std::string key = long_key(argv[2]);
  for (const Value& value : k_values) {
    if (!iequals(key, value.key) || !iequals(argv[4], value.name)) continue;
    auto data = value.read();
    // A value that cannot be read gives the same not-found error and exit code 1 as an unknown
    // one.
    if (!data) break;
    // The table's spelling of key and name is printed, not the caller's.
    std::printf("\n%s\n    %s    %s    %s\n\n", std::string(value.key).c_str(),
                std::string(value.name).c_str(), std::string(value.type).c_str(), data->c_str());
    return 0;
  }
  std::fputs("ERROR: The system was unable to find the specified registry key or value.\n", stderr);
  return 1;
}
