// The picture listener as a page sees it: a raw HTTP client on loopback reading the stream and
// reporting, as the page does when it takes one to paint, how many pictures it has read.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio.hpp>

#include "frames_listener.hpp"
#include "vostel/runtime/runtime.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using vostel::viewer::FrameStream;
using vostel::viewer::FramesListener;

namespace {

constexpr const char* kOrigin = "vostel://app";

std::vector<std::uint8_t> picture(const std::string& monitor, std::uint8_t fill) {
  std::vector<std::uint8_t> m(1 + monitor.size() + 8 + 16 * 16 * 4, fill);
  m[0] = static_cast<std::uint8_t>(monitor.size());
  std::copy(monitor.begin(), monitor.end(), m.begin() + 1);
  std::uint8_t* size = m.data() + 1 + monitor.size();
  std::fill(size, size + 8, 0);
  size[0] = 16;
  size[4] = 16;
  return m;
}

// One page's connection to its stream.
class Page {
public:
  Page(std::uint16_t port, const std::string& url) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    const std::string target = url.substr(url.find("/frames/"));
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\nOrigin: " + kOrigin + "\r\n\r\n";
    asio::write(socket_, asio::buffer(head));
    asio::read_until(socket_, asio::dynamic_buffer(buffered_), "\r\n\r\n");
    const auto end = buffered_.find("\r\n\r\n");
    status_ = buffered_.substr(0, buffered_.find("\r\n"));
    buffered_.erase(0, end + 4);
  }
  const std::string& status() const { return status_; }

  // The next message: (monitor, fill byte). These tests' pictures change everywhere, so each is
  // carried whole: kind and sequence, then the ScreenFrame message.
  std::pair<std::string, std::uint8_t> next() {
    std::vector<std::uint8_t> m = read_message();
    ++read_;
    if (m.size() < 6 || m[0] != 0) throw std::runtime_error("not a whole picture");
    return {std::string(m.begin() + 6, m.begin() + 6 + m[5]), m.back()};
  }
  // Messages read so far.
  std::uint64_t read() const { return read_; }
  // The page goes away, as a closed view's reader does.
  void close() { socket_.close(); }

private:
  // A picture that never comes fails the test instead of hanging it.
  void fill(std::size_t n) {
    while (buffered_.size() < n) {
      char chunk[65536];
      std::size_t got = 0;
      bool done = false;
      socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t g) {
        done = !ec;
        got = g;
      });
      io_.restart();
      if (io_.run_for(std::chrono::seconds(10)) == 0 || !done) {
        socket_.close();
        throw std::runtime_error("no picture came");
      }
      buffered_.append(chunk, got);
    }
  }
  std::vector<std::uint8_t> read_message() {
    fill(4);
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<std::uint8_t>(buffered_[i])) << (8 * i);
    fill(4 + size);
    std::vector<std::uint8_t> m(buffered_.begin() + 4, buffered_.begin() + 4 + size);
    buffered_.erase(0, 4 + size);
    return m;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string buffered_;
  std::string status_;
  std::uint64_t read_ = 0;
};

// Reads what a page that takes nothing gets: at most the window's pictures (fewer when newer ones
// replaced the waiting one first), then, once it reports what it read, the newest. Returns the
// fills read.
std::vector<std::uint8_t> read_as_stalled_page(Page& page, FramesListener& listener, const std::string& label,
                                               std::uint64_t channel, std::uint8_t newest) {
  std::vector<std::uint8_t> fills{page.next().second};
  while (fills.back() != newest && fills.size() < FramesListener::kInFlight) fills.push_back(page.next().second);
  if (fills.back() != newest) {
    listener.acknowledge(label, channel, page.read());
    fills.push_back(page.next().second);
  }
  return fills;
}

class FramesListenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = FramesListener::start(runtime_.executor(), kOrigin);
    ASSERT_TRUE(started) << started.error().to_string();
    listener_ = std::move(*started);
  }
  vostel::rt::Runtime runtime_{2};
  std::unique_ptr<FramesListener> listener_;
};

}  // namespace

// Pushing never waits for the page. A page that paints nothing gets the window's pictures and no
// more; what it gets once it paints one is the newest, not a backlog. Another page's stream is not
// held up.
TEST_F(FramesListenerTest, ASlowPageHoldsNothingUpAndThenGetsTheNewest) {
  auto slow_stream = listener_->open_stream("main", 1);
  auto quick_stream = listener_->open_stream("pantalla-1-0", 1);
  Page slow(listener_->port(), slow_stream->url());
  Page quick(listener_->port(), quick_stream->url());
  ASSERT_EQ(slow.status(), "HTTP/1.1 200 OK");

  std::vector<std::uint8_t> quick_seen;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(slow_stream->push(picture("0", static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(quick_stream->push(picture("0", static_cast<std::uint8_t>(i))));
    if (i % 20 == 19) {  // the quick page paints what has come so far
      for (;;) {
        auto [monitor, fill] = quick.next();
        quick_seen.push_back(fill);
        listener_->acknowledge("pantalla-1-0", 1, quick.read());
        if (fill == i) break;
      }
    }
  }
  EXPECT_EQ(quick_seen.back(), 199);
  EXPECT_TRUE(std::is_sorted(quick_seen.begin(), quick_seen.end()));

  const auto fills = read_as_stalled_page(slow, *listener_, "main", 1, 199);
  EXPECT_EQ(fills.back(), 199);
  EXPECT_TRUE(std::is_sorted(fills.begin(), fills.end()));
}

// Two monitors on one stream: the one that shows a single picture among many of the other still
// gets it through; the other's waiting picture is always its newest.
TEST_F(FramesListenerTest, MonitorsTakeTurns) {
  auto stream = listener_->open_stream("main", 7);
  Page page(listener_->port(), stream->url());
  for (int i = 0; i < 10; ++i) stream->push(picture("A", static_cast<std::uint8_t>(i)));
  stream->push(picture("B", 100));
  for (int i = 10; i < 30; ++i) stream->push(picture("A", static_cast<std::uint8_t>(i)));

  std::map<std::string, std::vector<std::uint8_t>> seen;
  while (seen["B"].empty() || seen["A"].empty() || seen["A"].back() != 29) {
    auto [monitor, fill] = page.next();
    seen[monitor].push_back(fill);
    listener_->acknowledge("main", 7, page.read());
  }
  EXPECT_EQ(seen["B"], std::vector<std::uint8_t>{100});
  EXPECT_LE(seen["A"].size(), FramesListener::kInFlight + 1);
}

// Reports for a stream that is not there, of more than was written, or older than one already
// made, let nothing more through.
TEST_F(FramesListenerTest, StrayReportsAreHarmless) {
  listener_->acknowledge("nadie", 3, 100);
  auto stream = listener_->open_stream("main", 2);
  Page page(listener_->port(), stream->url());
  listener_->acknowledge("main", 2, 1000);
  const int pictures = static_cast<int>(FramesListener::kInFlight) + 4;
  for (int i = 0; i < pictures; ++i) stream->push(picture("0", static_cast<std::uint8_t>(i)));
  listener_->acknowledge("main", 2, 0);
  EXPECT_EQ(read_as_stalled_page(page, *listener_, "main", 2, static_cast<std::uint8_t>(pictures - 1)).back(), pictures - 1);
}

// A picture identical to the last one carried is not carried again, until the page's reader says
// it lost its own: then it comes again, whole.
TEST_F(FramesListenerTest, AnIdenticalPictureComesAgainOnlyWhenAsked) {
  auto stream = listener_->open_stream("main", 4);
  Page page(listener_->port(), stream->url());
  stream->push(picture("0", 5));
  EXPECT_EQ(page.next().second, 5);
  listener_->acknowledge("main", 4, page.read());
  for (int i = 0; i < 5; ++i) stream->push(picture("0", 5));
  listener_->want_whole("main", 4);
  EXPECT_EQ(page.next().second, 5);
  listener_->acknowledge("main", 4, page.read());
  stream->push(picture("0", 6));
  EXPECT_EQ(page.next().second, 6);
}

// A still screen writes nothing, yet a page that went away is still noticed: its stream refuses
// pictures, so their sender can drop it.
TEST_F(FramesListenerTest, APageThatLeftIsNoticedWhileNothingChanges) {
  auto stream = listener_->open_stream("main", 5);
  Page page(listener_->port(), stream->url());
  ASSERT_TRUE(stream->push(picture("0", 7)));
  EXPECT_EQ(page.next().second, 7);
  page.close();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !stream->push(picture("0", 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
}
