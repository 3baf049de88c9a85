#pragma once
// The application shell: windows by label, the page bridge, the picture listener, the tray, and
// the windowing operations the commands need.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include "app_context.hpp"
#include "vostel/app_core/dispatcher.hpp"
#include "vostel/app_core/shell_host.hpp"
#include "vostel/runtime/runtime.hpp"

class QWebEngineProfile;

namespace vostel::viewer {

class AssetSchemeHandler;
class FramesListener;
class Tray;
class WaitingView;
class WebWindow;

using DispatchFn = std::function<app_core::Dispatched(const std::shared_ptr<app_core::AppState>&, std::string_view,
                                                      std::string_view, app_core::CallContext, app_core::Reply)>;

// Runs `f` on the GUI thread, after everything posted before it (from any thread).
void post_to_gui(std::function<void()> f);

class Shell : public QObject, public app_core::ShellHost {
  Q_OBJECT
public:
  Shell(AppContext context, DispatchFn dispatch);
  ~Shell() override;

  // Window, then setup, then the bridge, then the page: no command is served before setup.
  // Setup runs off the GUI thread, the window telling what it waits for meanwhile; when it fails
  // later, `failed` gets the error on the GUI thread.
  Status start(std::function<void(const Error&)> failed);

  const AppContext& context() const { return context_; }
  rt::Executor executor() { return runtime_.executor(); }
  const std::shared_ptr<app_core::AppState>& state() const { return state_; }
  const std::shared_ptr<FramesListener>& frames() const { return frames_; }
  const DispatchFn& dispatcher() const { return dispatch_; }

  WebWindow* window(const QString& label) const;
  void show_main_window();
  // What "Salir" does: every session ends (its device told), then the process exits with status 0.
  void quit();
  // The close request of a window: the main window hides to the tray instead of closing.
  bool hide_to_tray(WebWindow& window);
  // A window being destroyed leaves the registry while it is still a whole window: once it is down
  // to its QWidget part, reading it through the registry's QPointer<WebWindow> is a bad downcast.
  void window_gone(const QString& label, const WebWindow* window);

  // ShellHost
  nlohmann::ordered_json local_monitors() override;
  rt::Task<Status> open_screen_window(std::string label, std::string equipo, std::string monitor,
                                      std::uint64_t local_monitor_index) override;
  rt::Task<std::vector<std::string>> close_screen_windows(std::string prefix) override;

private:
  WebWindow* create_window(const QString& label);
  void start_setup(const QString& folder);
  void finish_start(Result<std::shared_ptr<app_core::AppState>> state);
  void attach_bridge(WebWindow& window);
  void forget_subscription(const WebWindow& window);
  void drop_subscription(const std::string& device, const std::string& label);
  Status open_screen_window_now(const std::string& label, const std::string& equipo, const std::string& monitor,
                                std::uint64_t index);
  std::vector<std::string> close_screen_windows_now(const std::string& prefix);

  AppContext context_;
  DispatchFn dispatch_;
  rt::Runtime runtime_;
  std::shared_ptr<FramesListener> frames_;
  QWebEngineProfile* profile_ = nullptr;
  AssetSchemeHandler* assets_ = nullptr;
  std::map<QString, QPointer<WebWindow>> windows_;
  std::shared_ptr<app_core::AppState> state_;
  std::unique_ptr<Tray> tray_;
  bool quitting_ = false;
  std::shared_ptr<app_core::CredentialStore> credentials_;
  std::function<void(const Error&)> start_failed_;
  QPointer<WaitingView> waiting_;
  std::shared_ptr<std::atomic<bool>> start_cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::thread setup_thread_;
  // Last: joined first, before anything else of the shell goes.
  std::jthread media_warm_up_;
};

}  // namespace vostel::viewer
