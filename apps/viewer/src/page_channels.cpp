#include "page_channels.hpp"

#include <QString>

#include "bridge.hpp"
#include "frames_listener.hpp"
#include "shell.hpp"

namespace vostel::viewer {

namespace {

class JsonChannel : public app_core::Channel {
public:
  JsonChannel(std::shared_ptr<PageLink> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  // The back end's last sender has gone: the page lets the channel's handler go, after every
  // message posted before this.
  ~JsonChannel() override {
    if (!link_->alive.load()) return;
    post_to_gui([link = link_, id = static_cast<double>(id_)] {
      if (link->alive.load() && link->bridge) emit link->bridge->channelEnded(id);
    });
  }

  bool send_json(std::string json_text) override {
    if (!link_->alive.load()) return false;
    // Posted events reach the GUI thread in the order they were posted: the page sees them in order.
    post_to_gui([link = link_, id = static_cast<double>(id_), text = QString::fromStdString(json_text)] {
      if (link->alive.load() && link->bridge) emit link->bridge->channelMessage(id, text);
    });
    return true;
  }
  bool send_bytes(std::vector<std::uint8_t>) override { return false; }

private:
  std::shared_ptr<PageLink> link_;
  std::uint64_t id_;
};

class BytesChannel : public app_core::Channel {
public:
  BytesChannel(std::shared_ptr<PageLink> link, std::unique_ptr<FrameStream> stream)
      : link_(std::move(link)), stream_(std::move(stream)) {}

  bool send_json(std::string) override { return false; }
  bool send_bytes(std::vector<std::uint8_t> bytes) override {
    return link_->alive.load() && stream_->push(std::move(bytes));
  }
  bool send_frame(const viewer_core::SharedScreenFrame& frame) override {
    return link_->alive.load() && stream_->push(frame);
  }

private:
  std::shared_ptr<PageLink> link_;
  std::unique_ptr<FrameStream> stream_;
};

}  // namespace

std::function<std::shared_ptr<app_core::Channel>(std::uint64_t, bool)> make_channel_resolver(
    std::shared_ptr<PageLink> link, std::shared_ptr<FramesListener> frames) {
  return [link = std::move(link), frames = std::move(frames)](std::uint64_t id, bool bytes) -> std::shared_ptr<app_core::Channel> {
    if (!bytes) return std::make_shared<JsonChannel>(link, id);
    auto stream = frames->open_stream(link->label.toStdString(), id);
    post_to_gui([link, id = static_cast<double>(id), url = QString::fromStdString(stream->url())] {
      if (link->alive.load() && link->bridge) emit link->bridge->channelStream(id, url);
    });
    return std::make_shared<BytesChannel>(link, std::move(stream));
  };
}

}  // namespace vostel::viewer
