#include "page_channels.hpp"

#include <QString>

#include "bridge.hpp"
#include "frames_listener.hpp"
#include "shell.hpp"

namespace vostel::viewer {

namespace {

// At most this much JSON text in one batch (a single larger message goes alone): what the page
// parses and applies in one task stays a few milliseconds' work.
constexpr std::size_t kBatchBytes = 256 * 1024;

class JsonChannel : public app_core::Channel {
public:
  JsonChannel(std::shared_ptr<PageLink> link, std::uint64_t id)
      : link_(std::move(link)), id_(id), box_(std::make_shared<JsonOutbox>()) {
    std::lock_guard lock(link_->outboxes_mutex);
    link_->outboxes[id_] = box_;
  }
  // The back end's last sender has gone: once every message is with the page and applied, the
  // page lets the channel's handler go. Messages still waiting here are handed over first.
  ~JsonChannel() override {
    {
      std::lock_guard lock(box_->mutex);
      box_->ended = true;
      if (box_->posted) return;  // the hand-over on its way finishes the box
      box_->posted = true;
    }
    post_to_gui([link = link_, id = id_, box = box_] { hand_over(link, id, box); });
  }

  bool send_json(std::string json_text) override {
    return queue([&](PendingMessages& pending) { pending.push(std::move(json_text)); });
  }
  bool send_json_newest(std::string json_text, std::string_view kind, std::size_t keep) override {
    return queue([&](PendingMessages& pending) { pending.push(std::move(json_text), kind, keep); });
  }
  bool send_bytes(std::vector<std::uint8_t>) override { return false; }

private:
  template <class Push>
  bool queue(Push push) {
    if (!link_->alive.load()) return false;
    {
      std::lock_guard lock(box_->mutex);
      push(box_->pending);
      if (box_->with_page || box_->posted) return true;
      box_->posted = true;
    }
    // Posted events reach the GUI thread in the order they were posted; the batches keep the order.
    post_to_gui([link = link_, id = id_, box = box_] { hand_over(link, id, box); });
    return true;
  }

  std::shared_ptr<PageLink> link_;
  std::uint64_t id_;
  std::shared_ptr<JsonOutbox> box_;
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

void hand_over(const std::shared_ptr<PageLink>& link, std::uint64_t channel, const std::shared_ptr<JsonOutbox>& box) {
  std::string batch;
  {
    std::lock_guard lock(box->mutex);
    box->posted = false;
    if (box->with_page || !link->alive.load() || !link->bridge) return;
    if (box->pending.empty()) {
      if (!box->ended) return;
      bool finished = false;
      {
        std::lock_guard outboxes(link->outboxes_mutex);
        if (auto it = link->outboxes.find(channel); it != link->outboxes.end() && it->second == box) {
          link->outboxes.erase(it);
          finished = true;
        }
      }
      if (finished) emit link->bridge->channelEnded(static_cast<double>(channel));
      return;
    }
    batch = box->pending.take_batch(kBatchBytes);
    box->with_page = true;
  }
  emit link->bridge->channelBatch(static_cast<double>(channel), QString::fromStdString(batch));
}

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
