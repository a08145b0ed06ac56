/*
 * Runs a minimal status-notifier watcher for one test on a private session bus. PrivateBus writes
 * a bus configuration, starts dbus-daemon with it, reads the address the daemon prints and points
 * DBUS_SESSION_BUS_ADDRESS there until it is destroyed. StatusWatcher serves the watcher interface
 * through a BusService whose static handlers record registering items under a mutex and wake the
 * test thread waiting in wait_for_item. The test then reaches those items through call and
 * property, and set_host flips the host property and announces the change.
 */
#include "status_watcher.hpp"

#include <cstdlib>
#include <fstream>

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

constexpr const char* k_watcher = "org.kde.StatusNotifierWatcher";

}  // namespace

GVariant* StatusWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError**, gpointer data) {
  // Only ProtocolVersion is singled out; every other property name answers the host_ flag, which
  // the test thread may change at any moment, hence the atomic load.
  if (std::string(name) == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_boolean(static_cast<StatusWatcher*>(data)->host_.load() ? TRUE : FALSE);
}

void StatusWatcher::set_host(bool registered) {
  // The flag is stored before the signal goes out, so a listener that reads the property on the
  // signal sees the new value.
  host_ = registered;
  service_.emit(k_watcher,
                registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                nullptr);
}

PrivateBus::PrivateBus(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // A session bus that starts no service of the desktop's by activation: a
  // GTK program would otherwise wait at its start for the accessibility bus
  // (its launcher, a second daemon and the registry) to come up.
  const std::filesystem::path config = folder / "session.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << (folder / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // --print-address=1 makes the daemon write its address as the first line of its output, which
  // read_line waits up to 10 s for; --nofork keeps the daemon the child this Process owns.
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(),
                                           "--nofork", "--print-address=1"});
  if (auto line = daemon_->read_line(10s)) address_ = *line;
  // The previous address is saved before being replaced, so the destructor can restore it, or
  // unset the variable when there was none; with no address read, the environment stays as it was.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
  if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (saved_)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// this goes to the service as user data, which is how the static handlers find the watcher.
StatusWatcher::StatusWatcher(const std::string& bus_address)
    : service_(bus_address, k_watcher, "/StatusNotifierWatcher", k_watcher_xml,
               GDBusInterfaceVTable{on_method, on_property, nullptr, {}}, this) {}

StatusWatcher::~StatusWatcher() = default;

void StatusWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusWatcher*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    // &s borrows the string from parameters without copying, so it is only valid during this call;
    // name copies it.
    g_variant_get(parameters, "(&s)", &service);
    // An item may name itself by its well-known name or by its object path.
    std::string name = service[0] == '/' ? sender : service;
    {
      // An item that gives the path "/StatusNotifierItem" from the unique name ":1.42" is recorded
      // as ":1.42". The lock is released before notify_all, so the woken waiter need not block on
      // it again.
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(name);
    }
    self->changed_.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::optional<std::string> StatusWatcher::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate form also covers items registered before the wait began; the first item is
  // returned but not removed, so later calls return it again.
  if (!changed_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

GVariant* StatusWatcher::call(const std::string& destination, const char* path,
                              const char* interface, const char* method, GVariant* parameters) {
  GDBusConnection* connection = service_.connection();
  if (connection == nullptr) return nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, destination.c_str(), path, interface,
                                                method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, &error);
  // Success clears the previous error; a failure reads, for example, "Get: " followed by GLib's
  // message. Without a connection, nullptr returns earlier and the old text stays.
  last_error_ = error != nullptr ? std::string(method) + ": " + error->message : "";
  g_clear_error(&error);
  return reply;
}

GVariant* StatusWatcher::property(const std::string& destination, const char* path,
                                  const char* interface, const char* name) {
  GVariant* reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Get replies with one variant inside a tuple; (v) yields a new reference to the inner value, so
  // it outlives the unref of the reply and the caller owns it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace tenvar::e2e
