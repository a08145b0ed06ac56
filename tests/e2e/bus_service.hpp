#pragma once

// One object exported under a well-known name on a test's private bus, served
// by a thread and main loop of its own: the shared part of the desktop
// services the tests stand in for. Declare it last in its owner, so that it
// stops calling the owner's handlers before the owner's other members go.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tenvar::e2e {

class BusService {
 public:
  // `interface_xml` describes one interface, served at `path` by `vtable`'s
  // handlers with `owner` as their data.
  BusService(const std::string& bus_address, std::string name, std::string path,
             std::string interface_xml, const GDBusInterfaceVTable& vtable, gpointer owner)
      : name_(std::move(name)),
        path_(std::move(path)),
        interface_xml_(std::move(interface_xml)),
        vtable_(vtable),
        owner_(owner) {
    thread_ = std::thread([this, bus_address] { run(bus_address); });
    std::unique_lock lock(mutex_);
    started_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return started_; });
  }
  ~BusService() {
    {
      std::unique_lock lock(mutex_);
      started_changed_.wait(lock, [this] { return started_; });
    }
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // The connection once the name is owned, else nullptr.
  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

  // Sends `signal` from the object and waits until it has left.
  void emit(const char* interface, const char* signal, GVariant* parameters) {
    if (connection_ == nullptr) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface, signal,
                                  parameters, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool owned = false;
    if (connection != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml_.c_str(), nullptr);
      g_dbus_connection_register_object(connection, path_.c_str(), node->interfaces[0], &vtable_,
                                        owner_, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // Flag 4: fail at once rather than queue behind another owner.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned = code == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(mutex_);
      connection_ = owned ? connection : nullptr;
      started_ = true;
    }
    started_changed_.notify_all();
    g_main_loop_run(loop_);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const std::string name_;
  const std::string path_;
  const std::string interface_xml_;
  const GDBusInterfaceVTable vtable_;
  const gpointer owner_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable started_changed_;
  bool started_ = false;
};

}  // namespace tenvar::e2e
