/*
 * Each setter stores its hook in hooks_, replacing any earlier one, and returns the builder so
 * calls chain. Setting the second-instance handler is what makes run start the single-instance
 * guard.
 */
#include "shell/app.hpp"

#include <utility>

namespace tenvar::shell {

Builder& Builder::single_instance(SecondInstanceHandler on_second_instance) {
  hooks_.on_second_instance = std::move(on_second_instance);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  hooks_.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  hooks_.on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatch) {
  hooks_.dispatch = std::move(dispatch);
  return *this;
}

Builder& Builder::on_new_window(NewWindowHandler handler) {
  hooks_.on_new_window = std::move(handler);
  return *this;
}

}  // namespace tenvar::shell
