#pragma once

// The desktop portal's Settings interface on a test's private session bus,
// holding one value, org.freedesktop.appearance color-scheme, that a test
// changes as a desktop's appearance panel would: the new value is read back
// by Read, ReadOne and ReadAll and announced by SettingChanged.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "bus_service.hpp"

namespace tenvar::e2e {

class AppearancePortal {
 public:
  // color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
  AppearancePortal(const std::string& bus_address, std::uint32_t color_scheme);
  ~AppearancePortal();
  AppearancePortal(const AppearancePortal&) = delete;
  AppearancePortal& operator=(const AppearancePortal&) = delete;

  [[nodiscard]] bool ready() const { return service_.connection() != nullptr; }
  void set(std::uint32_t color_scheme);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, GDBusMethodInvocation*, gpointer);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GError**, gpointer);

  std::atomic<std::uint32_t> scheme_;
  BusService service_;  // last: it calls the handlers above until it stops
};

}  // namespace tenvar::e2e
