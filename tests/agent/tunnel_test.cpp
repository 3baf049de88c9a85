/*
 * Runs tunnels over real loopback TCP: the test is the local program through a blocking client,
 * and also stands in for the session task and the remote device by calling the registry functions
 * itself. Accepted connections and uploaded bytes come out as events on one queue, which the test
 * drains by hand and turns into control output. Bytes from the device go in through
 * deliver_tunnel_data. A StreamOpened event has to pass through tunnel_event_output before data is
 * delivered to its stream, because handling it registers the stream's writer. In both directions
 * an empty chunk means the end of the stream.
 */
#include "vostel/agent/session/tunnel.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

using namespace vostel;
using namespace vostel::agent::session;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A blocking local client with a receive timeout, so a fault fails the test instead of hanging it.
struct Client {
  // Never run: the client makes synchronous calls only, which need no handler thread. Declared
  // before the socket so that it outlives it.
  asio::io_context io;
  tcp::socket s{io};
  explicit Client(std::uint16_t port) {
    s.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& data) { asio::write(s, asio::buffer(data)); }
  // Ends the sending side alone, so the client can still read what the device sends afterwards.
  void half_close() { s.shutdown(tcp::socket::shutdown_send); }
  // Everything until the other side half-closes.
  std::string read_to_end() {
    std::string out;
    boost::system::error_code ec;
    // The buffer grows until the read stops with an error, so a clean end shows up as eof. After a
    // reset the expectation fails, but the bytes read so far are still returned.
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return out;
  }
};

bool port_bindable(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  // On Linux this lets the bind pass over old connections in TIME_WAIT, while a socket still
  // listening on the port makes it fail. Without it, a released port could look taken.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

class Tunnels : public ::testing::Test {
protected:
  // Declared first and so destroyed last, after the registry and the queue that its tasks use.
  rt::Runtime runtime{2};
  std::pair<rt::Sender<TunnelEvent>, rt::Receiver<TunnelEvent>> queue = rt::make_queue<TunnelEvent>(kTunnelEventQueue);
  // Optional so that a test can destroy the registry midway; TearDown's reset then finds it empty
  // and does nothing.
  std::optional<TunnelRegistry> registry{std::in_place, queue.first};

  void TearDown() override {
    registry.reset();
  }

  // Asks for port 0, which lets the system pick a free port, and returns the port really bound.
  std::uint16_t open(const std::string& id) {
    auto r = rt::block_on(runtime, open_tunnel_listener(*registry, id, 0));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_NE(*r, 0);
    return *r;
  }
  // Polls because try_recv does not wait. After five seconds it records a failure and returns a
  // placeholder StreamClosed, so that callers still get a value.
  TunnelEvent next_event() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = queue.second.try_recv()) return std::move(*e);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no tunnel event";
    return StreamClosed{"", 0};
  }
  // Takes the next event as the session task would; returns its output, if any.
  std::optional<ControlOutput> handle_next() { return tunnel_event_output(*registry, next_event()); }
  void deliver(const std::string& tunnel, std::uint64_t stream, const std::string& data) {
    deliver_tunnel_data(*registry, tunnel, stream, Bytes(data.begin(), data.end()));
  }
  // Handles the opening as the session task would, and checks that it produces no control output.
  // The 0 returned on failure matches none of the ids the tests expect.
  std::uint64_t expect_opened(const std::string& tunnel) {
    auto e = next_event();
    auto* opened = std::get_if<StreamOpened>(&e);
    if (!opened) {
      ADD_FAILURE() << "expected StreamOpened";
      return 0;
    }
    EXPECT_EQ(opened->tunnel_id, tunnel);
    // Copied out before the event is moved, since opened points into it.
    const auto id = opened->stream_id;
    EXPECT_FALSE(tunnel_event_output(*registry, std::move(e)).has_value());
    return id;
  }
  // The caller must take the control before closing the tunnel, because closing removes the
  // registry entry that holds it.
  void join_accept_loop(const std::string& tunnel, const std::shared_ptr<ListenerControl>& control) {
    rt::block_on(runtime, control->accept_loop.join());
    EXPECT_FALSE(registry && registry->tunnels.contains(tunnel));
  }
};

}  // namespace

TEST_F(Tunnels, CarriesBothDirectionsWithHalfClose) {
  const auto port = open("tn_a");
  Client client(port);
  ASSERT_EQ(expect_opened("tn_a"), 1u);

  const std::string upload(40000, 'u');
  std::string seen;
  client.send(upload.substr(0, 20000));
  client.send(upload.substr(20000));
  client.half_close();
  for (;;) {
    auto out = handle_next();
    ASSERT_TRUE(out && out->raw);
    // Checks the serialised text as well as the values: d comes first, and stream_id before
    // tunnel_id.
    EXPECT_EQ(write_control_message(out->json).find(R"({"d":{"stream_id":1,"tunnel_id":"tn_a"},)"), 0u);
    EXPECT_EQ(out->json["t"], "tunnel.data");
    if (out->raw->empty()) break;  // the local side's end
    EXPECT_LE(out->raw->size(), kTunnelReadBuffer);
    seen.append(out->raw->begin(), out->raw->end());
  }
  EXPECT_EQ(seen, upload);
  // The end of the upload closes one half only, so the stream stays registered for the device's
  // bytes.
  EXPECT_TRUE(registry->streams.contains({"tn_a", 1}));

  // The device's bytes still reach the client; queued chunks are written before the half-close.
  deliver("tn_a", 1, "uno ");
  deliver("tn_a", 1, "dos ");
  deliver("tn_a", 1, "tres");
  deliver("tn_a", 1, "");
  // The entry goes as soon as the end is delivered, whether or not the writer has finished
  // sending.
  EXPECT_FALSE(registry->streams.contains({"tn_a", 1}));
  EXPECT_EQ(client.read_to_end(), "uno dos tres");
}

TEST_F(Tunnels, EmptyConnectionAndStreamNumbering) {
  const auto a = open("tn_a");
  const auto b = open("tn_b");
  {
    Client c(a);
    c.half_close();
    ASSERT_EQ(expect_opened("tn_a"), 1u);
    auto out = handle_next();
    ASSERT_TRUE(out && out->raw);
    EXPECT_TRUE(out->raw->empty());
  }
  // Numbering continues from the earlier connection, giving 2 and 3, while the other tunnel starts
  // at 1 on its own count.
  Client c2(a), c3(a);
  EXPECT_EQ(expect_opened("tn_a"), 2u);
  EXPECT_EQ(expect_opened("tn_a"), 3u);
  Client d1(b);
  EXPECT_EQ(expect_opened("tn_b"), 1u);
}

TEST_F(Tunnels, BindFailureRecordsNothing) {
  asio::io_context io;
  // Stays bound through the test, so opening a tunnel on the same port has to fail.
  tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = taken.local_endpoint().port();
  auto r = rt::block_on(runtime, open_tunnel_listener(*registry, "tn_x", port));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no se pudo abrir el puerto local " + std::to_string(port) + ": Address already in use");
  EXPECT_TRUE(registry->tunnels.empty());
}

TEST_F(Tunnels, CloseReleasesPortAndOnlyThatTunnelsStreams) {
  const auto port = open("tn_a");
  // This id begins with the other tunnel's id, so a close that matched by prefix would wrongly end
  // its stream too.
  open("tn_ab");
  auto control = registry->tunnels.at("tn_a").listener;
  auto [s1, r1] = rt::make_queue<Bytes>(kStreamQueue);
  auto [s2, r2] = rt::make_queue<Bytes>(kStreamQueue);
  auto [s3, r3] = rt::make_queue<Bytes>(kStreamQueue);
  register_tunnel_stream(*registry, "tn_a", 1, s1);
  register_tunnel_stream(*registry, "tn_a", 2, s2);
  register_tunnel_stream(*registry, "tn_ab", 1, s3);
  // Drops the test's own senders, leaving the registry's copies as the last ones. Otherwise the
  // queues could not end when the tunnel closes.
  s1 = {}, s2 = {}, s3 = {};

  close_tunnel(*registry, "tn_a");
  EXPECT_TRUE(r1.ended());
  EXPECT_TRUE(r2.ended());
  EXPECT_FALSE(r3.ended());
  EXPECT_TRUE(registry->tunnels.contains("tn_ab"));
  join_accept_loop("tn_a", control);
  EXPECT_TRUE(port_bindable(port));
  EXPECT_FALSE(queue.second.try_recv().has_value());

  close_tunnel(*registry, "tn_nunca");  // unknown: nothing changes
  EXPECT_EQ(registry->tunnels.size(), 1u);
}

TEST_F(Tunnels, DroppingTheRegistryClosesListenersAndWriters) {
  const auto port = open("tn_a");
  Client client(port);
  ASSERT_EQ(expect_opened("tn_a"), 1u);
  auto control = registry->tunnels.at("tn_a").listener;
  deliver("tn_a", 1, "antes");
  registry.reset();
  // Waiting for the accept loop keeps the port check from racing with its shutdown.
  rt::block_on(runtime, control->accept_loop.join());
  EXPECT_TRUE(port_bindable(port));
  EXPECT_EQ(client.read_to_end(), "antes");
}

TEST_F(Tunnels, DeviceDataForUnknownOrEndedStreams) {
  const auto port = open("tn_a");
  deliver("tn_a", 9, "x");    // known tunnel, unregistered stream: dropped, nothing opened
  deliver("tn_zz", 1, "x");   // unknown tunnel: dropped
  deliver("tn_a", 9, "");     // empty for an unknown stream: nothing
  EXPECT_TRUE(registry->streams.empty());
  EXPECT_FALSE(queue.second.try_recv().has_value());

  // A writer that has ended refuses the bytes; the stream is then removed.
  auto [tx, rx] = rt::make_queue<Bytes>(kStreamQueue);
  register_tunnel_stream(*registry, "tn_a", 5, tx);
  { auto gone = std::move(rx); }
  deliver("tn_a", 5, "x");
  EXPECT_FALSE(registry->streams.contains({"tn_a", 5}));

  // Re-registering a stream ends the first writer after its queued chunks.
  Client client(port);
  auto e = next_event();
  auto& opened = std::get<StreamOpened>(e);
  auto first = opened.sender;
  tunnel_event_output(*registry, std::move(e));
  deliver("tn_a", 1, "previo");
  // While this copy lived, replacing the registry's sender would not end the first writer's queue.
  first = {};
  auto [again, again_rx] = rt::make_queue<Bytes>(kStreamQueue);
  register_tunnel_stream(*registry, "tn_a", 1, again);
  EXPECT_EQ(client.read_to_end(), "previo");
}

TEST_F(Tunnels, ProgramThatStopsReadingLosesOnlyItsOwnStream) {
  const auto port = open("tn_a");
  Client stuck(port);
  ASSERT_EQ(expect_opened("tn_a"), 1u);
  Client reading(port);
  ASSERT_EQ(expect_opened("tn_a"), 2u);

  // Far more than the stream's queue and the socket's buffers hold; no delivery may wait.
  const std::string chunk(16384, 'd');
  const auto started = std::chrono::steady_clock::now();
  // At most 2000 chunks of 16384 bytes, about 32 MB; the loop stops as soon as a delivery has
  // removed the stream.
  for (int i = 0; i < 2000 && registry->streams.contains({"tn_a", 1}); ++i) {
    deliver("tn_a", 1, chunk);
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the writer fill the socket
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(registry->streams.contains({"tn_a", 1}));

  // Its local connection is closed outright: after what got through, the end (or a reset).
  std::string got;
  boost::system::error_code ec;
  asio::read(stuck.s, asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The device hears the stream's end like any other.
  for (;;) {
    auto out = handle_next();
    ASSERT_TRUE(out && out->raw);
    // Outputs before the empty chunk of stream 1 are skipped.
    if (out->json["d"]["stream_id"] == 1 && out->raw->empty()) break;
  }

  // The other stream of the tunnel goes on.
  deliver("tn_a", 2, "sigue");
  deliver("tn_a", 2, "");
  EXPECT_EQ(reading.read_to_end(), "sigue");
}
