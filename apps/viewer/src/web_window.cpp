/*
 * Hosts the application's page in a web view, keeps it on the application's own address, and hands
 * closing and file drags to the rest of the program. A close request goes to the shell, which
 * decides whether the window really closes. Dragged files are caught before the page sees them:
 * the paths are remembered on entry, and the bridge tells the page when the drag starts, ends or
 * drops.
 */
#include "web_window.hpp"

#include <QCloseEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QUrl>

#include "app_context.hpp"
#include "bridge.hpp"
#include "shell.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::viewer {

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  if (!isMainFrame) return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

// Null refuses the request, so the page cannot open windows by itself.
QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                       const QString&) {
  if (!log::enabled(log::Level::Debug, "vostel_viewer::pagina")) return;
  const std::string text = message.toStdString();
  log::debug("vostel_viewer::pagina", text, {{"linea", line}});
}

WebWindow::WebWindow(Shell& shell, QString label, QWebEngineProfile* profile)
    : shell_(shell), label_(std::move(label)) {
  setPage(new AppPage(profile, this));
  setAcceptDrops(true);
  setContextMenuPolicy(Qt::NoContextMenu);
}

// Passes itself along with the label, because a replacement window may already be registered under
// that label and must stay.
WebWindow::~WebWindow() { shell_.window_gone(label_, this); }

void WebWindow::closeEvent(QCloseEvent* event) {
  // True means the shell has hidden the window or begun quitting, so the close is refused; other
  // windows close normally.
  if (shell_.hide_to_tray(*this))
    event->ignore();
  else
    QWebEngineView::closeEvent(event);
}

namespace {

// The local paths of a drop, or none when anything dropped is not a local file.
QStringList local_paths(const QMimeData* mime) {
  QStringList paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    // One web link among three files empties the whole list, so a mixed drop is never delivered in
    // part.
    if (!url.isLocalFile()) return {};
    paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

// The shell takes file drags itself, so the page never hears of them: it is told here.
void WebWindow::tell_file_drag(bool over) {
  if (bridge_) emit bridge_->fileDrag(over);
}

void WebWindow::dragEnterEvent(QDragEnterEvent* event) {
  drag_paths_ = local_paths(event->mimeData());
  if (!drag_paths_.isEmpty()) {
    event->acceptProposedAction();
    tell_file_drag(true);
  } else {
    QWebEngineView::dragEnterEvent(event);
  }
}

void WebWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (!drag_paths_.isEmpty())
    event->acceptProposedAction();
  else
    QWebEngineView::dragMoveEvent(event);
}

void WebWindow::dragLeaveEvent(QDragLeaveEvent* event) {
  const bool files = !drag_paths_.isEmpty();
  drag_paths_.clear();
  if (files) tell_file_drag(false);
  QWebEngineView::dragLeaveEvent(event);
}

void WebWindow::dropEvent(QDropEvent* event) {
  QStringList paths = local_paths(event->mimeData());
  const bool files = !drag_paths_.isEmpty();
  // Falls back on the paths remembered at entry when the drop itself yields none.
  if (paths.isEmpty()) paths = drag_paths_;
  drag_paths_.clear();
  // Sent before the drop, so the page hears the drag end first.
  if (files) tell_file_drag(false);
  if (paths.isEmpty() || !bridge_) {
    QWebEngineView::dropEvent(event);
    return;
  }
  event->acceptProposedAction();
  // Widget positions are divided by the zoom to get page coordinates: x = 300 at zoom 1.5 becomes
  // 200.
  const double zoom = page()->zoomFactor() > 0 ? page()->zoomFactor() : 1.0;
  const QPointF at = event->position() / zoom;
  const QString json = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact));
  emit bridge_->fileDrop(json, at.x(), at.y());
}

}  // namespace vostel::viewer
