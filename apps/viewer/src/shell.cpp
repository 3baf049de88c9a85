// Before Qt's headers, whose keyword macros clash with the session core's names.
#include "vostel/app_core/commands.hpp"

#include "shell.hpp"

#include <pthread.h>

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QUrlQuery>
#include <QWebChannel>
#include <QWindow>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <nlohmann/json.hpp>

#include "asset_scheme.hpp"
#include "bridge.hpp"
#include "frames_listener.hpp"
#include "setup.hpp"
#include "tray.hpp"
#include "waiting_view.hpp"
#include "vostel/agent/rtc/warm_up.hpp"
#include "vostel/runtime/log.hpp"
#include "web_window.hpp"

namespace vostel::viewer {

namespace asio = boost::asio;

// How long quitting waits for the sessions to end, each telling its device.
constexpr auto kQuitLimit = std::chrono::milliseconds(1500);

void post_to_gui(std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); }

namespace {

// Runs `f` on the GUI thread and resumes the awaiting task on its own executor with the result.
template <class T, class F>
rt::Task<T> on_gui(F f) {
  auto initiate = [f = std::move(f)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    post_to_gui([f = std::move(f), shared]() mutable {
      auto result = std::make_shared<T>(f());
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, result]() mutable { (*shared)(std::move(*result)); });
    });
  };
  T result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiate),
                                                                                     asio::use_awaitable);
  co_return result;
}

QString bootstrap_source(const QString& label) {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile bootstrap(QStringLiteral(":/shell/bootstrap.js"));
  if (!channel.open(QIODevice::ReadOnly) || !bootstrap.open(QIODevice::ReadOnly)) return {};
  QString source = QString::fromUtf8(bootstrap.readAll());
  const QString label_json = QString::fromStdString(nlohmann::json(label.toStdString()).dump());
  source.replace(QStringLiteral("\"%LABEL%\""), label_json);
  source.replace(QStringLiteral("/*%QWEBCHANNEL%*/"), QString::fromUtf8(channel.readAll()));
  return source;
}

}  // namespace

Shell::Shell(AppContext context, DispatchFn dispatch) : context_(std::move(context)), dispatch_(std::move(dispatch)) {}

Shell::~Shell() {
  // A start-up still waiting on the credential store, or a token call on its way there, ends now.
  if (credentials_) credentials_->cancel();
  start_cancelled_->store(true);
  if (setup_thread_.joinable()) setup_thread_.join();
  tray_.reset();
  // A window's destruction edits the registry: take it out first.
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, window] : windows) delete window.data();
  delete profile_;
  state_.reset();
}

WebWindow* Shell::window(const QString& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

WebWindow* Shell::create_window(const QString& label) {
  auto* window = new WebWindow(*this, label, profile_);
  window->setWindowIcon(QIcon(QPixmap::fromImage(context_.icon)));
  window->setWindowFlag(Qt::FramelessWindowHint);
  windows_[label] = window;
  return window;
}

void Shell::window_gone(const QString& label, const WebWindow* window) {
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.data() == window) windows_.erase(it);
}

void Shell::attach_bridge(WebWindow& window) {
  auto* channel = new QWebChannel(&window);
  auto* bridge = new Bridge(*this, window);
  window.set_bridge(bridge);
  channel->registerObject(QStringLiteral("vostel"), bridge);
  window.page()->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("vostel-shell"));
  script.setSourceCode(bootstrap_source(window.label()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  window.page()->scripts().insert(script);
}

Status Shell::start(std::function<void(const Error&)> failed) {
  start_failed_ = std::move(failed);
  auto frames = FramesListener::start(runtime_.executor(), kOrigin);
  if (!frames) return fail(frames.error());
  frames_ = std::move(*frames);

  // Off the record: the page keeps nothing on disk.
  profile_ = new QWebEngineProfile(this);
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  assets_ = new AssetSchemeHandler(context_.index_html,
                                   content_security_policy(frames_->origins()), this);
  profile_->installUrlSchemeHandler(kScheme, assets_);

  const auto& config = context_.main_window;
  WebWindow* main = create_window(config.label);
  main->setWindowTitle(config.title);
  main->setMinimumSize(config.min_width, config.min_height);
  main->resize(config.width, config.height);
  waiting_ = new WaitingView(*main);
  connect(waiting_, &WaitingView::quit_requested, this, &Shell::quit);
  main->show();

  const QString folder = resolve_data_folder();
  if (auto made = create_private_folder(folder); !made) return made;
  credentials_ = make_credential_store();
  // An unlock prompt belongs to the main window (the X11 window id, in decimal, as the desktop's
  // prompter reads it).
  if (QGuiApplication::platformName() == QLatin1String("xcb"))
    credentials_->set_caller_window(std::to_string(static_cast<unsigned long long>(main->winId())));
  start_setup(folder);
  // The media stack's first load (plugin registry, elements, the DTLS key) took the first Conectar
  // seconds; done now beside the window, the first connection finds it ready or waits for it.
  media_warm_up_ = std::jthread([] {
    pthread_setname_np(pthread_self(), "medios");
    agent::rtc::warm_up_media();
  });
  return {};
}

void Shell::start_setup(const QString& folder) {
  app_core::StartHooks hooks;
  QPointer<Shell> self(this);
  hooks.waiting = [self](app_core::StartWait what) {
    QMetaObject::invokeMethod(
        self.data(), [self, what] {
          if (self && self->waiting_) self->waiting_->show_wait(what);
        },
        Qt::QueuedConnection);
  };
  hooks.cancelled = [cancelled = start_cancelled_] { return cancelled->load(); };
  setup_thread_ = std::thread([this, self, folder, hooks = std::move(hooks), executor = runtime_.executor(),
                               credentials = credentials_]() mutable {
    pthread_setname_np(pthread_self(), "inicio");
    auto state = open_app_state(folder, std::move(executor), std::move(credentials), hooks);
    // Dropped unrun when the shell is gone first (its destructor joins this thread).
    QMetaObject::invokeMethod(
        self.data(), [this, state = std::make_shared<decltype(state)>(std::move(state))]() mutable {
          finish_start(std::move(*state));
        },
        Qt::QueuedConnection);
  });
}

void Shell::finish_start(Result<std::shared_ptr<app_core::AppState>> state) {
  if (quitting_) return;
  if (!state) {
    if (start_failed_) start_failed_(state.error());
    return;
  }
  state_ = std::move(*state);
  auto tray = Tray::build(*this, QIcon(QPixmap::fromImage(context_.icon)));
  if (!tray) {
    if (start_failed_) start_failed_(tray.error());
    return;
  }
  tray_ = std::move(*tray);
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    log::warn("vostel_viewer", "no hay bandeja del sistema: cerrar la ventana principal cierra la aplicación");

  const auto& config = context_.main_window;
  WebWindow* main = window(config.label);
  if (!main) return;
  attach_bridge(*main);
  // The waiting view stays until the page has drawn something of its own.
  connect(main, &QWebEngineView::loadFinished, this, [this] {
    if (waiting_) waiting_->deleteLater();
  });
  main->load(QUrl(QStringLiteral("%1://%2/%3").arg(kScheme, kHost, config.page)));
}

void Shell::show_main_window() {
  WebWindow* main = window(context_.main_window.label);
  if (!main) return;
  main->show();
  main->setWindowState(main->windowState() & ~Qt::WindowMinimized);
  main->raise();
  main->activateWindow();
}

bool Shell::hide_to_tray(WebWindow& window) {
  if (window.label() != context_.main_window.label) {
    forget_subscription(window);
    return false;
  }
  // Still starting: there is no tray icon to bring the window back from.
  if (!state_) {
    quit();
    return true;
  }
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    window.hide();
    log::debug("vostel_viewer", "la ventana se escondió en la bandeja");
  } else {
    // A hidden window could never come back without a tray, and a minimised one leaves no way to quit.
    quit();
  }
  return true;
}

namespace {

rt::Task<void> end_sessions_then_exit(std::shared_ptr<app_core::AppState> state) {
  if (state) co_await app_core::end_all_sessions(std::move(state), kQuitLimit);
  post_to_gui([] { QCoreApplication::exit(0); });
}

}  // namespace

void Shell::quit() {
  if (quitting_) return;
  quitting_ = true;
  for (auto& [label, window] : windows_)
    if (window) window->hide();
  if (!state_) {
    // Quitting while start-up waits: the waits end (a prompt shown is dismissed), nothing started.
    start_cancelled_->store(true);
    if (credentials_) credentials_->cancel();
    QCoreApplication::exit(0);
    return;
  }
  asio::co_spawn(runtime_.executor(), end_sessions_then_exit(state_), asio::detached);
}

void Shell::forget_subscription(const WebWindow& window) {
  // A screen window's pictures stop with it, unless a new window of its label takes them over.
  if (window.replaced()) return;
  drop_subscription(window.device(), window.label().toStdString());
}

void Shell::drop_subscription(const std::string& device, const std::string& label) {
  if (!state_ || device.empty()) return;
  auto handle = app_core::find_session(*state_, device);
  if (!handle) return;
  asio::co_spawn(runtime_.executor(), app_core::unsubscribe_frames(std::move(handle), label), asio::detached);
}

nlohmann::ordered_json Shell::local_monitors() {
  auto monitors = nlohmann::ordered_json::array();
  const auto screens = QGuiApplication::screens();
  if (screens.isEmpty()) return "no hay ninguna pantalla";
  QScreen* primary = QGuiApplication::screenAt(QPoint(0, 0));
  if (!primary) primary = QGuiApplication::primaryScreen();
  const std::optional<QPoint> corner =
      primary ? std::optional<QPoint>(primary->geometry().topLeft() * primary->devicePixelRatio()) : std::nullopt;
  for (qsizetype i = 0; i < screens.size(); ++i) {
    QScreen* screen = screens[i];
    const qreal ratio = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    const QPoint at = g.topLeft() * ratio;
    std::string name = screen->name().toStdString();
    if (name.empty()) name = "Pantalla " + std::to_string(i + 1);
    monitors.push_back(nlohmann::ordered_json::object());
    auto& m = monitors.back();
    m["nombre"] = name;
    m["width"] = static_cast<std::uint32_t>(std::lround(g.width() * ratio));
    m["height"] = static_cast<std::uint32_t>(std::lround(g.height() * ratio));
    m["x"] = static_cast<std::int32_t>(at.x());
    m["y"] = static_cast<std::int32_t>(at.y());
    m["principal"] = corner.has_value() && *corner == at;
  }
  return monitors;
}

Status Shell::open_screen_window_now(const std::string& label, const std::string& equipo, const std::string& monitor,
                                     std::uint64_t index) {
  const QString qlabel = QString::fromStdString(label);
  std::string replaced_device;
  if (WebWindow* old = window(qlabel)) {
    // Free the label at once; the old window goes once its close is processed.
    windows_.erase(qlabel);
    old->set_replaced();
    replaced_device = old->device();
    old->close();
  }
  // The old window is gone and no new one takes its pictures over: its subscription goes too.
  auto failed = [&](Error why) -> Status {
    if (!replaced_device.empty()) drop_subscription(replaced_device, label);
    return fail(std::move(why));
  };
  const auto screens = QGuiApplication::screens();
  if (screens.isEmpty()) return failed(Error("no se pudieron leer las pantallas", Error("no hay ninguna pantalla")));
  if (index >= static_cast<std::uint64_t>(screens.size()))
    return failed(Error("no existe la pantalla local " + std::to_string(index)));
  QScreen* screen = screens[static_cast<qsizetype>(index)];

  WebWindow* w = create_window(qlabel);
  w->set_device(equipo);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(QStringLiteral("Vostel — %1").arg(QString::fromStdString(monitor)));
  w->setGeometry(screen->geometry());
  attach_bridge(*w);
  // Percent-encoded so that "&", "#", "+" and "%" in an id come back unchanged.
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("equipo"), QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(equipo))));
  query.addQueryItem(QStringLiteral("monitor"), QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(monitor))));
  QUrl url(QStringLiteral("%1://%2/%3").arg(kScheme, kHost, context_.main_window.page));
  url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
  w->load(url);
  w->show();
  w->windowHandle()->setScreen(screen);
  w->showFullScreen();
  return {};
}

std::vector<std::string> Shell::close_screen_windows_now(const std::string& prefix) {
  std::vector<WebWindow*> closing;
  std::vector<std::string> labels;
  for (auto& [label, window] : windows_) {
    const std::string l = label.toStdString();
    if (window && l.starts_with(prefix) && label != context_.main_window.label) {
      closing.push_back(window.data());
      labels.push_back(l);
    }
  }
  for (WebWindow* w : closing) w->close();
  return labels;
}

// Each lambda is named before it is awaited (see rt::Task).
rt::Task<Status> Shell::open_screen_window(std::string label, std::string equipo, std::string monitor,
                                           std::uint64_t local_monitor_index) {
  auto open = [this, label, equipo, monitor, local_monitor_index] {
    return open_screen_window_now(label, equipo, monitor, local_monitor_index);
  };
  Status opened = co_await on_gui<Status>(std::move(open));
  co_return opened;
}

rt::Task<std::vector<std::string>> Shell::close_screen_windows(std::string prefix) {
  auto close = [this, prefix] { return close_screen_windows_now(prefix); };
  std::vector<std::string> closed = co_await on_gui<std::vector<std::string>>(std::move(close));
  co_return closed;
}

}  // namespace vostel::viewer
