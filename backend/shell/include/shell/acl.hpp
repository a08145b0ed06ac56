#pragma once

// Access control for the shell's own built-in commands. The page reaches a
// built-in only when a capability grants it; application commands are not
// governed here.

#include <string>
#include <string_view>
#include <vector>

namespace tenvar::shell {

struct GrantTable {
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<std::string> command_scopes;
  std::vector<std::string> global_scope;

  [[nodiscard]] bool empty() const noexcept {
    return allowed_commands.empty() && denied_commands.empty() && command_scopes.empty() &&
           global_scope.empty();
  }
};

// The built-in command groups the shell knows of, each a set of commands
// named "<group>|<command>".
[[nodiscard]] std::vector<std::string> builtin_permission_catalogue();

class Authority {
 public:
  Authority() = default;
  Authority(std::vector<std::string> catalogue, GrantTable grants)
      : catalogue_(std::move(catalogue)), grants_(std::move(grants)) {}

  [[nodiscard]] const std::vector<std::string>& catalogue() const noexcept { return catalogue_; }
  [[nodiscard]] const GrantTable& grants() const noexcept { return grants_; }

  // `command` is a built-in's full name, "<group>|<command>". A denial wins
  // over a grant; anything not granted is refused.
  [[nodiscard]] bool allows(std::string_view command) const;

 private:
  std::vector<std::string> catalogue_;
  GrantTable grants_;
};

}  // namespace tenvar::shell
