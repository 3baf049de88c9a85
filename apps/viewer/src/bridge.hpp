#pragma once
// The one object a page reaches through QWebChannel: command calls with their answers, the page's
// channels, the window's own operations and the link facility.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pending_messages.hpp"

namespace vostel::viewer {

class Shell;
class WebWindow;
class Bridge;

// The messages of one JSON channel not yet with the page. The page is handed one batch at a time
// and says when it has applied it: what arrives meanwhile waits here, in order, instead of in the
// page's task queue, where a device's flood would hold the page's main thread for seconds.
struct JsonOutbox {
  std::mutex mutex;
  PendingMessages pending;
  bool with_page = false;  // a batch was handed over and not yet applied
  bool posted = false;     // a hand-over is on its way to the GUI thread
  bool ended = false;      // the channel's last sender has gone: it ends once drained
};

// One page load of one window. Answers and channel messages addressed to a page that has since
// been reloaded or closed are dropped: its channel ids and call ids mean nothing to the new page.
struct PageLink {
  std::atomic<bool> alive{true};
  QPointer<Bridge> bridge;  // read on the GUI thread only
  QString label;
  std::mutex outboxes_mutex;
  // Each kept until drained, after its channel has gone.
  std::map<std::uint64_t, std::shared_ptr<JsonOutbox>> outboxes;
};

// On the GUI thread: hands the page the next batch of a channel's messages, unless one is with it.
void hand_over(const std::shared_ptr<PageLink>& link, std::uint64_t channel, const std::shared_ptr<JsonOutbox>& box);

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
  // The page takes a picture of that byte channel, lent when its reader had read `received`
  // pictures: those are off the stream, so as many more may come.
  void framesRead(double channelId, double received);
  // The page's reader of that byte channel refused a piece of a picture: the pictures come again whole.
  void framesWanted(double channelId);
  // The page has applied the last batch of that JSON channel: the next may come.
  void channelApplied(double channelId);

signals:
  void reply(double callId, bool ok, const QString& payloadJson);
  // A JSON array of the channel's messages, in order.
  void channelBatch(double channelId, const QString& json);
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
