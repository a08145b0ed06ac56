/*
 * Starts and runs the GTK shell. Builder::run can first claim single-instance ownership; if
 * another instance already runs, it hands over this launch's arguments and folder and returns 0.
 * Otherwise it initialises GTK, creates the GtkApp and forwards later hand-overs to the main
 * thread. GtkApp::run sets up appearance, the web context, the page scheme and automation, creates
 * the windows marked create, runs the setup hook, and then runs the GTK main loop until exit.
 */
#include "shell/gtk/gtk_app.hpp"

#include <utility>

#include "platform/executable_path.hpp"

#include "shell/gtk/gtk_tray.hpp"
#include "shell/single_instance.hpp"

namespace tenvar::shell {
namespace {

gtk::GtkApp* g_running = nullptr;  // the one application, for the hand-over thread

Handover this_launch() {
  return Handover{platform::current_arguments(), platform::current_folder()};
}

}  // namespace

Result<int> Builder::run(Context context) {
  if (context.config.windows.empty()) return fail("the configuration has no window");

  // The guard acts before any window exists; it lives as long as the process.
  SingleInstance* guard = nullptr;
  if (hooks_.on_second_instance) {
    guard = new SingleInstance(instance_endpoint_name(context.config.identifier));
    auto role = guard->acquire(this_launch());
    if (!role) return fail("single-instance guard: " + role.error());
    if (*role == InstanceRole::handed_over) return 0;
  }

  gtk::prepare_environment();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  g_set_prgname(context.config.identifier.c_str());

  // Never destroyed: at exit nothing of the application runs, and pending
  // commands must not be waited for.
  auto* app = new gtk::GtkApp(std::move(context), hooks_);
  g_running = app;
  if (guard != nullptr) {
    // The listener runs on the hand-over thread, so it only posts to the main loop, where the
    // handler itself runs. g_running is set before listen, so it is set here.
    guard->listen([](Handover handover) {
      gtk::GtkApp* running = g_running;
      running->run_on_main_thread([running, handover = std::move(handover)]() mutable {
        running->hooks().on_second_instance(*running, std::move(handover.args),
                                            std::move(handover.cwd));
      });
    });
  }
  return app->run();
}

}  // namespace tenvar::shell

namespace tenvar::shell::gtk {

GtkApp::GtkApp(Context context, Hooks hooks)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      runtime_(std::make_unique<Runtime>()),
      loop_(std::make_shared<LoopState>()) {}

GtkApp::~GtkApp() = default;

Result<int> GtkApp::run() {
  follow_desktop_appearance();
  web_context_ = webkit_web_context_new();
  if (!context_.assets) return fail("the context has no page assets");
  register_page_scheme(web_context_, *context_.assets);
  automation_ = setup_automation(*this, web_context_);

  for (const WindowConfig& config : context_.config.windows) {
    if (config.create) windows_.push_back(std::make_unique<GtkShellWindow>(*this, config));
  }
  // The loop has not started yet, so nothing else runs while the hook does.
  if (hooks_.setup) {
    if (auto done = hooks_.setup(*this); !done) return fail(done.error());
  }
  gtk_main();
  // After the loop returns, tasks still queued or posted later are dropped instead of run.
  loop_->alive = false;
  if (tray_) tray_finish(*tray_);
  return exit_code_;
}

bool GtkApp::run_on_main_thread(std::function<void()> task) {
  // A task is refused once the loop has ended. The Task carries the shared LoopState so the
  // callback can check it again, and the destroy notify frees the Task whether or not it ran.
  if (!loop_->alive) return false;
  struct Task {
    std::function<void()> run;
    std::shared_ptr<LoopState> loop;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Task*>(data);
        if (t->loop->alive) t->run();
        return G_SOURCE_REMOVE;
      },
      new Task{std::move(task), loop_}, [](gpointer data) { delete static_cast<Task*>(data); });
  return true;
}

Window* GtkApp::window(std::string_view label) { return shell_window(label); }

GtkShellWindow* GtkApp::shell_window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

void GtkApp::exit(int code) {
  exit_code_ = code;
  // Inside the loop, quitting lets run return exit_code_. Before the loop starts there is nothing
  // to quit, so the process ends at once after flushing stdio.
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    loop_->alive = false;  // asked before the loop ran: leave as soon as it would start
    std::fflush(nullptr);
    std::_Exit(code);
  }
}

Result<void> GtkApp::create_tray(TrayIcon tray) {
  // Assigning replaces any earlier tray, destroying its TrayState and the bus names and icon it
  // held.
  auto made = make_tray(*this, std::move(tray));
  if (!made) return fail(made.error());
  tray_ = std::move(*made);
  return Ok{};
}

bool GtkApp::tray_shown() const { return tray_ != nullptr && tray_is_shown(*tray_); }

}  // namespace tenvar::shell::gtk
