/*
 * Carries a page's calls into the shell and the answers back out. Each page load has its own
 * PageLink, and a call's reply keeps the link it started with, so an answer that arrives after a
 * reload finds that link retired and is dropped. Commands go through the shell's dispatcher and
 * may be answered later, with the signal emitted from the GUI thread. The remaining slots report
 * the page's progress on its channels, drive the window, or hand links and files to the desktop.
 */
#include "bridge.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QWindow>

#include <nlohmann/json.hpp>

#include "frames_listener.hpp"
#include "page_channels.hpp"
#include "shell.hpp"
#include "vostel/runtime/log.hpp"
#include "web_window.hpp"

namespace vostel::viewer {

namespace {

// An answer sent exactly once: a call whose task ends without answering still gets one.
class OnceReply {
public:
  explicit OnceReply(std::shared_ptr<PageLink> link, double call_id) : link_(std::move(link)), id_(call_id) {}
  ~OnceReply() {
    // Runs when the last copy of the reply callback is dropped. The atomic exchange lets just one
    // of several competing answers through.
    if (!sent_.exchange(true)) deliver(false, "la orden terminó sin responder");
  }
  void send(bool ok, std::string payload) {
    if (!sent_.exchange(true)) deliver(ok, std::move(payload));
  }

private:
  void deliver(bool ok, std::string payload) {
    // Errors travel as a JSON string holding the text.
    std::string json = ok ? std::move(payload) : nlohmann::json(payload).dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace);
    // Checked here to save a pointless post, and again on the GUI thread because the page may be
    // reloaded in between. The bridge pointer is read only there.
    if (!link_->alive.load()) return;
    post_to_gui([link = link_, id = id_, json = QString::fromStdString(json), ok] {
      if (link->alive.load() && link->bridge) emit link->bridge->reply(id, ok, json);
    });
  }

  std::shared_ptr<PageLink> link_;
  double id_;
  std::atomic<bool> sent_{false};
};

// Turns "top-left" into TopEdge | LeftEdge. One unknown or empty part discards the whole result,
// so callers treat no edges as invalid input.
Qt::Edges edges_of(const QString& edge) {
  Qt::Edges e;
  for (const QString& part : edge.split(QLatin1Char('-'))) {
    if (part == QLatin1String("left")) e |= Qt::LeftEdge;
    else if (part == QLatin1String("right")) e |= Qt::RightEdge;
    else if (part == QLatin1String("top")) e |= Qt::TopEdge;
    else if (part == QLatin1String("bottom")) e |= Qt::BottomEdge;
    else return {};
  }
  return e;
}

}  // namespace

Bridge::Bridge(Shell& shell, WebWindow& window) : QObject(&window), shell_(shell), window_(window) {
  link_ = std::make_shared<PageLink>();
  link_->bridge = this;
  link_->label = window.label();
}

Bridge::~Bridge() { retire(); }

void Bridge::retire() {
  // Only marks the link: pending replies may still share ownership of it, and they check this flag
  // before delivering.
  if (link_) link_->alive.store(false);
}

void Bridge::framesRead(double channelId, double received) {
  constexpr double kMaxSafe = 9007199254740992.0;
  // Page numbers arrive as doubles. The negated comparisons also reject NaN, and the limit of 2^53
  // keeps the casts below in range; a fraction is cut off, so 3.7 counts as 3.
  if (!(channelId >= 1 && channelId < kMaxSafe) || !(received >= 0 && received < kMaxSafe)) return;
  if (auto frames = shell_.frames())
    frames->acknowledge(window_.label().toStdString(), static_cast<std::uint64_t>(channelId), static_cast<std::uint64_t>(received));
}

void Bridge::framesWanted(double channelId) {
  if (!(channelId >= 1 && channelId < 9007199254740992.0)) return;
  if (auto frames = shell_.frames()) frames->want_whole(window_.label().toStdString(), static_cast<std::uint64_t>(channelId));
}

void Bridge::channelApplied(double channelId) {
  if (!(channelId >= 1 && channelId < 9007199254740992.0)) return;
  const auto id = static_cast<std::uint64_t>(channelId);
  std::shared_ptr<JsonOutbox> box;
  {
    // The shared pointer is copied out so that the map's lock is released before the box's own
    // lock is taken. An id no longer in the map is ignored.
    std::lock_guard lock(link_->outboxes_mutex);
    auto it = link_->outboxes.find(id);
    if (it == link_->outboxes.end()) return;
    box = it->second;
  }
  {
    std::lock_guard lock(box->mutex);
    // Must be cleared before hand_over, which gives the page nothing while a batch is still marked
    // as with it.
    box->with_page = false;
  }
  hand_over(link_, id, box);
}

void Bridge::attach() {
  // The old link is retired before it is replaced, so calls made by the previous page cannot
  // answer the new one, whose call ids may repeat.
  retire();
  link_ = std::make_shared<PageLink>();
  link_->bridge = this;
  link_->label = window_.label();
}

void Bridge::invoke(const QString& name, const QString& argsJson, double callId) {
  // The reply and the channel resolver are both bound to the link current at this moment, even if
  // attach() replaces it while the command runs.
  auto once = std::make_shared<OnceReply>(link_, callId);
  app_core::Reply reply = [once](bool ok, std::string payload) { once->send(ok, std::move(payload)); };

  app_core::CallContext context;
  context.window_label = link_->label.toStdString();
  context.shell = &shell_;
  context.channel = make_channel_resolver(link_, shell_.frames());

  const std::string command = name.toStdString();
  const std::string args = argsJson.toStdString();
  auto outcome = shell_.dispatcher()(shell_.state(), command, args, std::move(context), reply);
  // The dispatcher was given the reply too, but OnceReply lets only the first answer out. If
  // nobody keeps a copy and none was sent, the default error goes out as this method returns.
  if (outcome == app_core::Dispatched::NotHandled) reply(false, "Command " + command + " not found");
}

void Bridge::startMove() {
  // The handle is null until the window has a native counterpart; the request is then ignored.
  if (auto* handle = window_.windowHandle()) handle->startSystemMove();
}

void Bridge::startResize(const QString& edge) {
  const Qt::Edges e = edges_of(edge);
  if (e == Qt::Edges{}) return;
  if (auto* handle = window_.windowHandle()) handle->startSystemResize(e);
}

void Bridge::minimize() { window_.showMinimized(); }

void Bridge::toggleMaximize() {
  if (window_.isMaximized())
    window_.showNormal();
  else
    window_.showMaximized();
}

void Bridge::close() { window_.close(); }

void Bridge::openUrl(const QString& url) {
  const QUrl u(url, QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  // Only these four schemes reach the desktop; a "file:" address, for example, is logged as
  // rejected and goes no further.
  if (!u.isValid() || !(scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")) {
    log::debug("vostel_viewer", "dirección rechazada por su esquema");
    return;
  }
  QDesktopServices::openUrl(u);
}

void Bridge::revealFile(const QString& path) {
  const QFileInfo info(path);
  // A relative path or a file that no longer exists is ignored without any report to the page.
  if (!info.isAbsolute() || !info.exists()) return;
  // The desktop's file manager selects the file; without one, its folder opens.
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
  // Asynchronous, so a slow file manager does not freeze the GUI thread; after 3000 ms without an
  // answer the call counts as an error and the folder opens instead.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder = info.absolutePath()](QDBusPendingCallWatcher* w) {
    if (w->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    // Deferred, because the watcher is still emitting the signal that runs this handler.
    w->deleteLater();
  });
}

}  // namespace vostel::viewer
