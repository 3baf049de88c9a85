#pragma once
// One web-view window of the application, known by its label.

#include <QWebEnginePage>
#include <QWebEngineView>

#include <string>

namespace vostel::viewer {

class Bridge;
class Shell;

// Stays on the application's origin and opens no windows of its own.
class AppPage : public QWebEnginePage {
  Q_OBJECT
public:
  using QWebEnginePage::QWebEnginePage;

protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

class WebWindow : public QWebEngineView {
  Q_OBJECT
public:
  WebWindow(Shell& shell, QString label, QWebEngineProfile* profile);
  ~WebWindow() override;

  const QString& label() const { return label_; }
  Bridge* bridge() const { return bridge_; }
  void set_bridge(Bridge* b) { bridge_ = b; }
  // A screen window: the device whose monitor it shows; replaced: closed for a new window of its label.
  const std::string& device() const { return device_; }
  void set_device(std::string device) { device_ = std::move(device); }
  bool replaced() const { return replaced_; }
  void set_replaced() { replaced_ = true; }

protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  void tell_file_drag(bool over);

  Shell& shell_;
  QString label_;
  Bridge* bridge_ = nullptr;
  std::string device_;
  bool replaced_ = false;
  // The paths of the drag in progress, read while it enters: some sources' data can no longer be
  // read at the drop itself (the URL list then comes back empty).
  QStringList drag_paths_;
};

}  // namespace vostel::viewer
