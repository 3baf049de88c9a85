#pragma once
// The one object a page reaches through QWebChannel: command calls with their answers, the page's
// channels, the window's own operations and the link facility.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

namespace vostel::viewer {

class Shell;
class WebWindow;
class Bridge;

// One page load of one window. Answers and channel messages addressed to a page that has since
// been reloaded or closed are dropped: its channel ids and call ids mean nothing to the new page.
struct PageLink {
  std::atomic<bool> alive{true};
  QPointer<Bridge> bridge;  // read on the GUI thread only
  QString label;
};

class Bridge : public QObject {
  Q_OBJECT
public:
  Bridge(Shell& shell, WebWindow& window);
  ~Bridge() override;

  std::shared_ptr<PageLink> link() const { return link_; }

public slots:
  // The page's bootstrap calls this once it is up: a new page starts a new link.
  void attach();
  void invoke(const QString& name, const QString& argsJson, double callId);
  void startMove();
  void startResize(const QString& edge);
  void minimize();
  void toggleMaximize();
  void close();
  void openUrl(const QString& url);
  void revealFile(const QString& path);
  // The page has painted one picture of that byte channel: the next may come.
  void framePainted(double channelId);

signals:
  void reply(double callId, bool ok, const QString& payloadJson);
  void channelMessage(double channelId, const QString& json);
  void channelStream(double channelId, const QString& url);
  // No message will come on that channel any more (its picture stream says so by ending).
  void channelEnded(double channelId);
  void fileDrop(const QString& pathsJson, double x, double y);
  // Local files are being dragged over the window (true), or no longer are (false).
  void fileDrag(bool over);

private:
  void retire();

  Shell& shell_;
  WebWindow& window_;
  std::shared_ptr<PageLink> link_;
};

}  // namespace vostel::viewer
