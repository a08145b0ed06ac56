#pragma once

// A private session bus for one test, and a minimal status-notifier watcher
// on it that records the items registering with it, so a test can talk to an
// item the way a tray host does.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_service.hpp"
#include "desktop_session.hpp"

namespace tenvar::e2e {

// dbus-daemon on a socket under `folder`, with only what the test puts on
// it (no service started by activation); DBUS_SESSION_BUS_ADDRESS points at
// it while this lives.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  std::optional<Process> daemon_;
  std::string address_;
  std::optional<std::string> saved_;
};

class StatusWatcher {
 public:
  explicit StatusWatcher(const std::string& bus_address);
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  [[nodiscard]] bool ready() const { return service_.connection() != nullptr; }
  // The first item that registered, waiting up to `limit`.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds limit);
  // A blocking method call; the reply (owned by the caller) or nullptr, and
  // then last_error() says why.
  GVariant* call(const std::string& destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters);
  [[nodiscard]] const std::string& last_error() const { return last_error_; }
  // Whether a tray host shows the items: a watcher says so in its property
  // and announces a host coming or going by signal, as a panel's would.
  void set_host(bool registered);
  // One property of `interface` on `destination`'s `path`, or nullptr.
  GVariant* property(const std::string& destination, const char* path, const char* interface,
                     const char* name);

 private:
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GError**, gpointer);
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, GDBusMethodInvocation*, gpointer);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
  std::atomic<bool> host_{true};
  std::string last_error_;  // of the last call(), made on the test's thread
  BusService service_;      // last: it calls the handlers above until it stops
};

}  // namespace tenvar::e2e
