/*
 * Formats argument errors as: command NAME: argument `KEY`: REASON.
 */
#include "shell/command.hpp"

namespace tenvar::shell {

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return "command " + std::string(command) + ": argument `" + std::string(key) +
         "`: " + std::string(reason);
}

}  // namespace tenvar::shell
