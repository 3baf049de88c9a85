#include "run.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "asset_scheme.hpp"
#include "graphics.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/malloc_policy.hpp"

static void init_shell_resources() { Q_INIT_RESOURCE(shell); }

namespace vostel::viewer {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  AppContext context;
  QString error;
  bool ok = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->ok = build_app_context(job->context, job->error);
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack.
bool build_context(ContextJob& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                       pthread_create(&thread, &attr, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    job.error = QStringLiteral("no se pudo crear el hilo del contexto");
    return false;
  }
  pthread_setname_np(thread, "contexto");
  pthread_join(thread, nullptr);
  return job.ok;
}

constexpr const char* kNoShell = "no se pudo levantar el visor: ";

// Qt ends the process on its own (an English message, then abort) when no platform can be set up,
// as without a display: while the application is being made, its fatal message becomes ours.
void while_starting(QtMsgType type, const QMessageLogContext&, const QString&) {
  if (type != QtFatalMsg) return;
  const QByteArray display = qgetenv("DISPLAY");
  std::cout << kNoShell
            << (display.isEmpty() ? std::string("no hay ninguna pantalla donde abrir la ventana")
                                  : "no se pudo abrir la pantalla " + display.toStdString())
            << std::endl;
  std::_Exit(1);
}

// With no session bus in the environment, libdbus and GLib start one through X11 (dbus-launch and
// a dbus-daemon that outlives the application). An address no transport accepts keeps every D-Bus
// user of the process and of its children (Qt, Chromium, the credential store) from starting one;
// a bus at the standard place of the user's runtime folder is still used.
void never_launch_a_session_bus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string socket = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

void report_failure(const std::string& text, bool box) {
  std::cout << text << std::endl;
  if (box) QMessageBox::critical(nullptr, QStringLiteral("Vostel"), QString::fromStdString(text));
}

}  // namespace

int run(int argc, char** argv, DispatchFn dispatch) {
  // Before any thread starts: the environment is changed here only.
  never_launch_a_session_bus();
  rt::set_malloc_policy();
  log::init_from_env();
  init_shell_resources();
  register_app_scheme();

  ContextJob job;
  if (!build_context(job)) {
    std::cout << kNoShell << job.error.toStdString() << std::endl;
    return 1;
  }

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  const QtMessageHandler previous = qInstallMessageHandler(while_starting);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  QApplication::setApplicationName(QString::fromUtf8(kProductName));
  QApplication::setApplicationVersion(QString::fromUtf8(kVersion));
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(job.context.icon)));
  // The main window only hides; the process ends through the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  choose_window_renderer();

  int status = 1;
  {
    Shell shell(std::move(job.context), std::move(dispatch));
    auto failed = [](const Error& e) {
      report_failure("no se pudo iniciar el visor: " + e.to_string(), true);
      QCoreApplication::exit(1);
    };
    if (auto started = shell.start(failed); !started) {
      report_failure("no se pudo iniciar el visor: " + started.error().to_string(), true);
      return 1;
    }
    status = app.exec();
  }
  return status;
}

}  // namespace vostel::viewer
