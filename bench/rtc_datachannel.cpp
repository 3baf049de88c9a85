// Data-channel throughput between two processes on loopback: a device-like webrtcbin peer
// in a child process (this program run with --sender) offers one channel and sends 16 KiB
// messages as fast as its buffered amount allows; this process receives them through the
// adapter (PeerConnection / DataChannel) and with a bare webrtcbin, alternately in the same
// run so that the two figures are comparable. Time runs from the first received message to
// the last byte.
#define GST_USE_UNSTABLE_API
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/runtime.hpp"

namespace rtc = vostel::agent::rtc;
namespace rt = vostel::rt;

namespace {

// Times a fixed amount of data over a WebRTC data channel, received and sent, once through the
// adapter and once through a bare webrtcbin. For each transfer the parent starts this program
// again as a child, which offers the channel while the parent answers. Descriptions, candidates
// and the child's completion report travel as frames over the child's standard input and output.
// In the parent a signaling thread handles those frames while the benchmark thread waits, with a
// time limit, on a Progress or Done object that the data path fills in.
constexpr std::size_t kMessage = 16384;
// 48 MiB is 50,331,648 bytes, exactly 3072 messages of kMessage, so the sending loops end on this
// figure and not beyond it.
constexpr std::size_t kTotal = std::size_t{48} << 20;
constexpr guint64 kHigh = 1u << 20;  // the sender stops above this buffered amount
constexpr guint64 kLow = 256u << 10;  // and goes on when it falls to this

// ---- signaling between the processes: "<type> <length>\n<payload>" ---------------------

std::mutex write_mutex;
// Candidate callbacks and the signaling code write to the same pipe from different threads, so a
// whole frame goes out under one lock, and the loop carries on after partial writes. The length
// counts the payload alone: a 'D' frame without payload is "D 0" and a newline. A failed write
// ends the attempt without telling the caller.
void write_frame(int fd, char type, std::string_view payload) {
  std::string out = std::string(1, type) + " " + std::to_string(payload.size()) + "\n" + std::string(payload);
  std::lock_guard lock(write_mutex);
  for (std::size_t done = 0; done < out.size();) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The newline is taken with fgetc because white space in the scanf format would also swallow
// blanks at the start of the payload. The payload is read by length, so the line breaks inside an
// SDP do no harm. End of stream or a malformed header gives false, which ends the callers' loops.
bool read_frame(FILE* in, char& type, std::string& payload) {
  std::size_t len = 0;
  if (std::fscanf(in, " %c %zu", &type, &len) != 2 || std::fgetc(in) != '\n') return false;
  payload.resize(len);
  return std::fread(payload.data(), 1, len, in) == len;
}

// "mline candidate"
std::pair<guint, std::string> split_candidate(const std::string& payload) {
  // Splits at the first space only, since a candidate contains spaces itself: "0 candidate:1 1
  // UDP" gives 0 and "candidate:1 1 UDP".
  auto sp = payload.find(' ');
  return {static_cast<guint>(std::stoul(payload.substr(0, sp))), payload.substr(sp + 1)};
}

// ---- bare webrtcbin ----------------------------------------------------------------------

struct Bare {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  Bare() {
    gst_init(nullptr, nullptr);
    pipeline = gst_pipeline_new(nullptr);
    // Turns the floating reference into one owned by this struct, which the destructor gives back.
    gst_object_ref_sink(pipeline);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // The bin takes over the element, so webrtc is a borrowed pointer, valid as long as the
    // pipeline.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // No loop reads this bus, so messages are dropped as they are posted instead of queueing up.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* m, gpointer) {
          // A sync handler that returns GST_BUS_DROP has to release the message itself.
          gst_message_unref(m);
          return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);
    GObject* ice = nullptr;
    // The libnice agent is reached through webrtcbin's ICE object; both reads return new
    // references, released below.
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    // With an address added by hand, libnice gathers on that address instead of on the interfaces
    // it would detect, which keeps the traffic on loopback. It has to be added before gathering
    // starts.
    nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);
    g_object_unref(ice);
  }
  ~Bare() {
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  // Emits `signal` with a promise and waits for it (never on webrtcbin's own thread).
  const GstStructure* call(const char* signal, GstWebRTCSessionDescription* desc, GstPromise** keep) {
    GstPromise* p = gst_promise_new();
    // For the signals that set a description, desc fills the first argument; for those that create
    // one, that place holds the options, left null here.
    if (desc) g_signal_emit_by_name(webrtc, signal, desc, p);
    else g_signal_emit_by_name(webrtc, signal, nullptr, p);
    gst_promise_wait(p);
    *keep = p;
    // The reply belongs to the promise, so the caller must keep the promise until it has finished
    // with the reply, and then unref it.
    return gst_promise_get_reply(p);
  }

  // Returns once webrtcbin has replied, so that a following create-answer works on the description
  // set here. The description takes over msg, so freeing desc frees the parsed SDP too.
  void set_description(const char* signal, GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
    GstPromise* p = nullptr;
    call(signal, desc, &p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
  }

  // The order is fixed: remote offer, answer created from it, answer set as local description.
  // Waiting for each promise keeps the steps from overlapping, and it also means this must run on
  // a thread webrtcbin doesn't need.
  std::string answer(const std::string& offer) {
    set_description("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer);
    GstPromise* p = nullptr;
    const GstStructure* reply = call("create-answer", nullptr, &p);
    GstWebRTCSessionDescription* answer = nullptr;
    // The structure hands out a copy of the description, so answer outlives the promise and is
    // freed at the end of this method.
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    GstPromise* q = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-local-description", answer, q);
    gst_promise_wait(q);
    gst_promise_unref(q);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return out;
  }
};

// ---- the child: the device's end ---------------------------------------------------------

// A bare channel's open and buffered-amount-low signals, for a sending loop to wait on.
struct Flow {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Set by the channel's signal and cleared by the sending loop just before it waits.
  bool low = false;

  // Connects the handlers first and reads the state afterwards, so an opening in between isn't
  // lost; for a channel that was open already, the state is the only sign. The handlers keep a
  // plain pointer to this Flow, which must outlive their use.
  void watch(GstWebRTCDataChannel* ch) {
    // The value goes through variadic arguments, so kLow has to keep its 64-bit type to match the
    // property.
    g_object_set(ch, "buffered-amount-low-threshold", kLow, nullptr);
    g_signal_connect(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) { static_cast<Flow*>(d)->set(&Flow::open); }),
                     this);
    g_signal_connect(ch, "on-buffered-amount-low",
                     G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) { static_cast<Flow*>(d)->set(&Flow::low); }), this);
    GstWebRTCDataChannelState state{};
    g_object_get(ch, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) set(&Flow::open);
  }
  // The flag is changed under the mutex, so a waiter can't miss the change between testing its
  // condition and going to sleep.
  void set(bool Flow::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
};

// Sends kTotal bytes in kMessage messages, pausing above kHigh until the amount is low.
void bare_send_all(GstWebRTCDataChannel* ch, Flow& flow) {
  {
    std::unique_lock lock(flow.mutex);
    // If the channel doesn't open within 20 seconds, nothing is sent.
    if (!flow.changed.wait_for(lock, std::chrono::seconds(20), [&] { return flow.open; })) return;
  }
  std::vector<std::uint8_t> message(kMessage, 0x5a);
  for (std::size_t sent = 0; sent < kTotal; sent += kMessage) {
    guint64 buffered = 0;
    g_object_get(ch, "buffered-amount", &buffered, nullptr);
    // With 1,064,960 bytes buffered, or 65 messages, the loop pauses; at exactly 1,048,576 it
    // still sends. The low signal comes when the amount is down to 262,144, or 16 messages.
    if (buffered > kHigh) {
      std::unique_lock lock(flow.mutex);
      // The low signal may have come after the amount was read but before this line, and is then
      // wiped out. The 20 ms limit bounds that loss: the loop then sends one message and reads the
      // amount again.
      flow.low = false;
      flow.changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return flow.low; });
    }
    GBytes* bytes = g_bytes_new_static(message.data(), message.size());
    gst_webrtc_data_channel_send_data_full(ch, bytes, nullptr);
    g_bytes_unref(bytes);
  }
}

// Offers one channel; with `send` it sends kTotal bytes on it, else it counts what it
// receives and reports "D" once kTotal bytes arrived.
int run_child(bool send) {
  Bare peer;
  Flow flow;
  GstWebRTCDataChannel* channel = nullptr;
  // Standard output carries the frames, so anything else printed by the child would break the
  // parent's parsing.
  g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer) {
                     write_frame(STDOUT_FILENO, 'C', std::to_string(mline) + " " + c);
                   }),
                   nullptr);
  // webrtcbin accepts create-data-channel only once it has left the NULL state.
  gst_element_set_state(peer.pipeline, GST_STATE_READY);
  // The channel must exist before the offer is created, as it is what puts a data section into the
  // offer.
  g_signal_emit_by_name(peer.webrtc, "create-data-channel", "vostel/bulk", nullptr, &channel);
  flow.watch(channel);
  // Static, so the captureless lambda below can reach it. A child does one transfer and exits, so
  // the count never needs a reset.
  static std::size_t received = 0;
  if (!send)
    g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer) {
                       // Compares the total before and after the message, so only the one that
                       // crosses kTotal reports: the step from 50,315,264 to 50,331,648 writes
                       // 'D', later ones don't.
                       const bool before = received >= kTotal;
                       received += b ? g_bytes_get_size(b) : 0;
                       if (!before && received >= kTotal) write_frame(STDOUT_FILENO, 'D', "");
                     }),
                     nullptr);
  gst_element_set_state(peer.pipeline, GST_STATE_PLAYING);

  GstPromise* p = nullptr;
  const GstStructure* reply = peer.call("create-offer", nullptr, &p);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(p);
  GstPromise* q = gst_promise_new();
  g_signal_emit_by_name(peer.webrtc, "set-local-description", offer, q);
  gst_promise_wait(q);
  gst_promise_unref(q);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  write_frame(STDOUT_FILENO, 'O', text);
  g_free(text);
  gst_webrtc_session_description_free(offer);

  // Not joined anywhere: the function leaves through std::_Exit, which runs no destructors.
  std::thread sending;
  // Sending needs its own thread because it waits for the channel to open, and that takes the
  // answer and candidates which the loop below applies.
  if (send) sending = std::thread([&] { bare_send_all(channel, flow); });

  char type = 0;
  std::string payload;
  while (read_frame(stdin, type, payload)) {
    if (type == 'A') {
      peer.set_description("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, payload);
    } else if (type == 'C') {
      auto [mline, cand] = split_candidate(payload);
      g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, cand.c_str());
    }
  }
  // The parent closed its end: done. Leave without tearing the stack down.
  std::_Exit(0);
}

// ---- the receiving side in this process -----------------------------------------------------

struct Child {
  pid_t pid = -1;
  int to = -1;
  FILE* from = nullptr;

  static Child spawn(bool child_sends) {
    int down[2], up[2];
    // Without pipes no measurement is possible, so a failure ends the whole program.
    if (pipe(down) != 0 || pipe(up) != 0) std::abort();
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(down[0], STDIN_FILENO);
      dup2(up[1], STDOUT_FILENO);
      // The duplicates on 0 and 1 are enough. A copy of down[1] left open here would keep the
      // child's own standard input from ever reaching its end when the parent closes its side.
      close(down[0]), close(down[1]), close(up[0]), close(up[1]);
      // Executes the same binary afresh, so the child starts without the parent's GStreamer state.
      // The name given is argv[0], which puts the role in argv[1], where main looks for it.
      execl("/proc/self/exe", "rtc_datachannel_child", child_sends ? "--sender" : "--receiver",
            static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    // The parent drops the child's ends; while it held up[1], reading from the child would never
    // come to an end.
    close(down[0]);
    close(up[1]);
    c.to = down[1];
    c.from = fdopen(up[0], "r");
    return c;
  }

  // SIGKILL stops the child even in the middle of a transfer, and waitpid reaps it. With the child
  // gone, the write end of its pipe closes, and the signaling thread's read_frame loop can finish;
  // callers therefore run this before they join that thread.
  void finish() {
    close(to);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fclose(from);
  }
};

// Links the receiving callbacks, which call add() for each message, with the benchmark thread
// blocked in wait().
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> first, last;

  void add(std::size_t n) {
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    // The clock starts at the first message, so process start and connection setup aren't
    // measured, though that message's bytes do count towards the total.
    if (!first) first = now;
    bytes += n;
    // Waiters are woken only from here on, since wait() has nothing to look at before the total is
    // reached.
    if (bytes >= kTotal) {
      last = now;
      changed.notify_all();
    }
  }
  // Seconds from the first message to the last byte, or nothing after a stall.
  std::optional<double> wait() {
    std::unique_lock lock(mutex);
    // The 60 seconds cover connection setup as well as the transfer, as waiting begins before the
    // first message.
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return last.has_value(); })) return std::nullopt;
    return std::chrono::duration<double>(*last - *first).count();
  }
};

// One transfer received by a bare webrtcbin: seconds, or nothing after a stall.
std::optional<double> transfer_bare() {
  Progress progress;
  auto peer = std::make_unique<Bare>();
  // The message handler is attached inside the announcement itself, so counting begins as soon as
  // the channel is known.
  g_signal_connect(peer->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                     g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                                        static_cast<Progress*>(d)->add(b ? g_bytes_get_size(b) : 0);
                                      }),
                                      d);
                   }),
                   &progress);
  Child child = Child::spawn(true);
  // Connected after the spawn because the callback needs the child's pipe, and before PLAYING, so
  // that no candidate is missed.
  g_signal_connect(peer->webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                     write_frame(*static_cast<int*>(d), 'C', std::to_string(mline) + " " + c);
                   }),
                   &child.to);
  gst_element_set_state(peer->pipeline, GST_STATE_PLAYING);
  // answer() blocks on promises, so signaling runs on its own thread while this one waits with a
  // time limit.
  std::thread signaling([&] {
    char type = 0;
    std::string payload;
    while (read_frame(child.from, type, payload)) {
      if (type == 'O') write_frame(child.to, 'A', peer->answer(payload));
      else if (type == 'C') {
        auto [mline, cand] = split_candidate(payload);
        g_signal_emit_by_name(peer->webrtc, "add-ice-candidate", mline, cand.c_str());
      }
    }
  });
  auto seconds = progress.wait();
  child.finish();
  signaling.join();
  return seconds;
}

// The adapter's counterpart of the bare callbacks. It keeps references to the caller's Progress
// and pipe descriptor, so both must outlive the connection's use of the handler.
class CountingHandler final : public rtc::PeerHandler {
public:
  CountingHandler(rt::Executor ex, Progress& progress, int& to) : ex_(std::move(ex)), progress_(progress), to_(to) {}
  rt::Task<void> on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override {
    // Reading runs as a separate coroutine, so the handler returns at once. The lambda takes
    // everything as parameters, which live in the coroutine's frame; captures would be gone with
    // the temporary lambda.
    rt::spawn(ex_, [](std::shared_ptr<rtc::DataChannel> ch, Progress& p) -> rt::Task<void> {
      while (auto ev = co_await ch->next_event())
        if (ev->kind == rtc::DataChannelEvent::Kind::Message) p.add(ev->data.size());
    }(std::move(channel), progress_));
    co_return;
  }
  rt::Task<void> on_ice_candidate(rtc::LocalIceCandidate c) override {
    write_frame(to_, 'C', std::to_string(c.mline_index) + " " + c.line);
    co_return;
  }

private:
  rt::Executor ex_;
  Progress& progress_;
  int& to_;
};

// One transfer received through the adapter.
std::optional<double> transfer_adapter(rt::Runtime& runtime) {
  Progress progress;
  Child child = Child::spawn(true);
  rtc::PeerConfig config;
  // The same address the bare peer gives its agent, so both ways of receiving use the same path.
  config.local_addresses = {"127.0.0.1"};
  auto peer = rtc::PeerConnection::create(runtime.executor(), config,
                                          std::make_shared<CountingHandler>(runtime.executor(), progress, child.to));
  if (!peer) {
    child.finish();
    return std::nullopt;
  }
  std::thread signaling([&] {
    char type = 0;
    std::string payload;
    while (read_frame(child.from, type, payload)) {
      if (type == 'O') {
        // block_on makes each step finish before the next frame is read, so offer, answer and
        // candidates are applied in the order they arrive.
        rt::block_on(runtime, (*peer)->set_remote_offer(payload));
        auto answer = rt::block_on(runtime, (*peer)->create_answer());
        // Without an answer no 'A' frame goes out, and the transfer ends as a stall when the
        // waiting time is over.
        if (!answer) continue;
        rt::block_on(runtime, (*peer)->set_local_answer(*answer));
        write_frame(child.to, 'A', *answer);
      } else if (type == 'C') {
        auto [mline, cand] = split_candidate(payload);
        rt::block_on(runtime, (*peer)->add_remote_candidate(cand, std::nullopt, mline));
      }
    }
  });
  auto seconds = progress.wait();
  child.finish();
  signaling.join();
  // Closed after the signaling thread has been joined, so no other call from that thread can reach
  // the connection any more.
  rt::block_on(runtime, (*peer)->close());
  return seconds;
}

// Each iteration is one transfer each way of receiving, in alternating order so that a
// change in the machine's load falls on both; the counters give both rates and their ratio.
void BM_DataChannelReceive(benchmark::State& state) {
  // Created once for all iterations, so its start-up isn't part of any transfer.
  rt::Runtime runtime(4);
  double bare = 0, adapter = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::optional<double> b, a;
    if (runs % 2 == 0) {
      b = transfer_bare();
      a = transfer_adapter(runtime);
    } else {
      a = transfer_adapter(runtime);
      b = transfer_bare();
    }
    // A pair counts only when both transfers finished; otherwise the sums would cover different
    // numbers of runs.
    if (!a || !b) {
      state.SkipWithError("a transfer stalled");
      break;
    }
    // The benchmark's reported time is the adapter's alone; the bare figure appears only in the
    // counters.
    state.SetIterationTime(*a);
    bare += *b;
    adapter += *a;
    ++runs;
  }
  // With no finished run, the rates below would divide by zero.
  if (runs == 0) return;
  const double bytes = static_cast<double>(kTotal) * static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));  // the adapter's
  // MB means a million bytes: two runs of 0.5 s each give 100,663,296 bytes in 1 s, about 100.7.
  state.counters["adapter_MB_per_s"] = bytes / adapter / 1e6;
  state.counters["bare_MB_per_s"] = bytes / bare / 1e6;
  // Both ways moved the same bytes, so the ratio of the rates is the inverse ratio of the times:
  // 0.6 s bare against 0.8 s through the adapter gives 0.75.
  state.counters["adapter_to_bare"] = bare / adapter;
}

// ---- sending from this process ------------------------------------------------------------

// Seconds from the first message sent to the child's report that all arrived.
struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> start, end;
  // The first call for a moment wins, and later ones leave it as it is. Both moments come from
  // this process's clock, so the child's clock plays no part.
  void mark(std::optional<std::chrono::steady_clock::time_point> Done::*which) {
    std::lock_guard lock(mutex);
    if (!(this->*which)) this->*which = std::chrono::steady_clock::now();
    changed.notify_all();
  }
  std::optional<double> wait() {
    std::unique_lock lock(mutex);
    // Both are tested because send_adapter starts waiting before its coroutine has marked the
    // start.
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return start && end; })) return std::nullopt;
    return std::chrono::duration<double>(*end - *start).count();
  }
};

// The reverse of transfer_bare: the child offers and counts, this thread sends, and the signaling
// thread turns the child's 'D' into the end time. The result is empty if no channel is announced
// within 20 seconds or the report fails to come within 60 seconds of waiting for it.
std::optional<double> send_bare() {
  Done done;
  Flow flow;
  auto peer = std::make_unique<Bare>();
  struct Announced {
    std::mutex mutex;
    std::condition_variable changed;
    GstWebRTCDataChannel* channel = nullptr;
  } announced;
  g_signal_connect(peer->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                     auto* a = static_cast<Announced*>(d);
                     std::lock_guard lock(a->mutex);
                     // The channel is used after this callback has returned, so it needs a
                     // reference of its own, released at the end of send_bare.
                     a->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
                     a->changed.notify_all();
                   }),
                   &announced);
  Child child = Child::spawn(false);
  g_signal_connect(peer->webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                     write_frame(*static_cast<int*>(d), 'C', std::to_string(mline) + " " + c);
                   }),
                   &child.to);
  gst_element_set_state(peer->pipeline, GST_STATE_PLAYING);
  std::thread signaling([&] {
    char type = 0;
    std::string payload;
    while (read_frame(child.from, type, payload)) {
      if (type == 'O') write_frame(child.to, 'A', peer->answer(payload));
      else if (type == 'D') done.mark(&Done::end);
      else if (type == 'C') {
        auto [mline, cand] = split_candidate(payload);
        g_signal_emit_by_name(peer->webrtc, "add-ice-candidate", mline, cand.c_str());
      }
    }
  });
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::unique_lock lock(announced.mutex);
    // On a timeout the channel stays null, and the code below goes straight to the clean-up.
    announced.changed.wait_for(lock, std::chrono::seconds(20), [&] { return announced.channel != nullptr; });
    ch = announced.channel;
  }
  std::optional<double> seconds;
  if (ch) {
    flow.watch(ch);
    {
      std::unique_lock lock(flow.mutex);
      // Waiting here keeps the connection setup out of the measurement; bare_send_all then finds
      // the flag already set.
      flow.changed.wait_for(lock, std::chrono::seconds(20), [&] { return flow.open; });
    }
    done.mark(&Done::start);
    bare_send_all(ch, flow);
    seconds = done.wait();
  }
  child.finish();
  signaling.join();
  // Destroyed by hand because announced and child are declared after peer and would otherwise go
  // first, while its callbacks hold pointers to them.
  peer.reset();
  if (ch) g_object_unref(ch);
  return seconds;
}

// Sends kTotal bytes through the adapter's channel, pausing above kHigh until the
// channel reports its buffered amount low.
class SendingHandler final : public rtc::PeerHandler {
public:
  SendingHandler(rt::Executor ex, Done& done, int& to) : ex_(std::move(ex)), done_(done), to_(to) {}
  rt::Task<void> on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override {
    rt::spawn(ex_, [](std::shared_ptr<rtc::DataChannel> ch, Done& done) -> rt::Task<void> {
      ch->set_buffered_amount_low_threshold(kLow);
      // Events before the opening are discarded, and the clock starts only after this loop.
      while (auto ev = co_await ch->next_event())
        if (ev->kind == rtc::DataChannelEvent::Kind::Opened) break;
      done.mark(&Done::start);
      std::vector<std::uint8_t> message(kMessage, 0x5a);
      for (std::size_t sent = 0; sent < kTotal;) {
        // Waiting for an event suspends the coroutine instead of blocking a runtime thread. The
        // amount is then read again before anything is sent.
        if (ch->buffered_amount() > kHigh) {
          std::optional<rtc::DataChannelEvent> ev;
          do ev = co_await ch->next_event();
          while (ev && ev->kind != rtc::DataChannelEvent::Kind::BufferedAmountLow);
          // No event means that the channel will deliver none any more, so sending stops.
          if (!ev) co_return;
          continue;
        }
        // Only an accepted message counts as sent. After a refusal the child never reaches kTotal,
        // and Done::wait runs into its limit.
        if (!ch->send(message)) co_return;
        sent += kMessage;
      }
    }(std::move(channel), done_));
    co_return;
  }
  rt::Task<void> on_ice_candidate(rtc::LocalIceCandidate c) override {
    write_frame(to_, 'C', std::to_string(c.mline_index) + " " + c.line);
    co_return;
  }

private:
  rt::Executor ex_;
  Done& done_;
  int& to_;
};

// Signaling as in transfer_adapter, but here SendingHandler's coroutine marks the start and
// supplies the data, while the child's 'D' frame marks the end.
std::optional<double> send_adapter(rt::Runtime& runtime) {
  Done done;
  Child child = Child::spawn(false);
  rtc::PeerConfig config;
  config.local_addresses = {"127.0.0.1"};
  auto peer = rtc::PeerConnection::create(runtime.executor(), config,
                                          std::make_shared<SendingHandler>(runtime.executor(), done, child.to));
  if (!peer) {
    child.finish();
    return std::nullopt;
  }
  std::thread signaling([&] {
    char type = 0;
    std::string payload;
    while (read_frame(child.from, type, payload)) {
      if (type == 'O') {
        rt::block_on(runtime, (*peer)->set_remote_offer(payload));
        auto answer = rt::block_on(runtime, (*peer)->create_answer());
        if (!answer) continue;
        rt::block_on(runtime, (*peer)->set_local_answer(*answer));
        write_frame(child.to, 'A', *answer);
      } else if (type == 'D') {
        done.mark(&Done::end);
      } else if (type == 'C') {
        auto [mline, cand] = split_candidate(payload);
        rt::block_on(runtime, (*peer)->add_remote_candidate(cand, std::nullopt, mline));
      }
    }
  });
  auto seconds = done.wait();
  child.finish();
  signaling.join();
  rt::block_on(runtime, (*peer)->close());
  return seconds;
}

// Pairs send_bare with send_adapter, swapping their order from one iteration to the next: the bare
// one goes first in runs 0 and 2, the adapter in runs 1 and 3.
void BM_DataChannelSend(benchmark::State& state) {
  rt::Runtime runtime(4);
  double bare = 0, adapter = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::optional<double> b, a;
    if (runs % 2 == 0) {
      b = send_bare();
      a = send_adapter(runtime);
    } else {
      a = send_adapter(runtime);
      b = send_bare();
    }
    if (!a || !b) {
      state.SkipWithError("a transfer stalled");
      break;
    }
    state.SetIterationTime(*a);
    bare += *b;
    adapter += *a;
    ++runs;
  }
  if (runs == 0) return;
  const double bytes = static_cast<double>(kTotal) * static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["adapter_MB_per_s"] = bytes / adapter / 1e6;
  state.counters["bare_MB_per_s"] = bytes / bare / 1e6;
  state.counters["adapter_to_bare"] = bare / adapter;
}

}  // namespace

// Manual time makes the value given to SetIterationTime count instead of the loop's own duration.
// An even number of iterations gives each order the same share.
BENCHMARK(BM_DataChannelReceive)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_DataChannelSend)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

int main(int argc, char** argv) {
  // The child roles are handled before the benchmark library sees the arguments, since it has no
  // part in a child.
  if (argc > 1 && std::strcmp(argv[1], "--sender") == 0) return run_child(true);
  if (argc > 1 && std::strcmp(argv[1], "--receiver") == 0) return run_child(false);
  // Writing to a child that is gone would otherwise end this process; with the signal ignored, the
  // write fails and write_frame returns.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
