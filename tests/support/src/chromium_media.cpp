/*
 * Starts a Chromium process, loads a page that holds the peer connection, and turns method calls
 * into script evaluations sent over one pipe while a reader thread drains the other. Replies are
 * matched to their command by id; what the page reports through its binding updates the shared
 * state or goes out through the device callbacks. The startup order matters: the reader must run
 * before the first call that waits, the page needs a session before it can be spoken to, and the
 * binding must exist before the page starts. Callbacks run on the reader thread, so one that waits
 * for a reply blocks the thread that would deliver it.
 */
#include "chromium_media.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "vostel/test/deadline.hpp"

namespace vostel::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string base64_encode(std::span<const std::uint8_t> in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Bytes past the end count as zero and their characters become '='. The single byte 77 gives n
    // = 77 << 16, whose top sextets are 19 and 16, so the result is "TQ==".
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (i + 1 < in.size() ? std::uint32_t{in[i + 1]} << 8 : 0) |
                            (i + 2 < in.size() ? std::uint32_t{in[i + 2]} : 0);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[n & 63] : '=';
  }
  return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    // Padding and anything else outside the alphabet is skipped, so malformed input yields fewer
    // bytes and no error.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 6 bits wait here before a character adds 6 more, so one byte at a time is enough.
    // For "TQ==" the two values make 19 << 6 | 16 = 1232 with 12 bits; shifting out the spare 4
    // gives 77. Bits left at the end are dropped, and old bits overflowing acc do no harm because
    // only the low ones are read.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The page: the device's peer connection. It waits for vostel.start(config) and talks back through
// the vostelOut binding, one JSON message a call.
constexpr const char* kPage = R"PAGE(<!doctype html>
<meta charset="utf-8"><title>equipo de prueba</title>
<body style="margin:0">
<script>
window.vostel = (() => {
  let pc = null;
  const channels = {};
  const out = (m) => window.vostelOut(JSON.stringify(m));
  const enc = (buf) => { const u8 = new Uint8Array(buf); let s = ''; for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000)); return btoa(s); };
  const dec = (s) => { const b = atob(s); const u8 = new Uint8Array(b.length); for (let i = 0; i < b.length; ++i) u8[i] = b.charCodeAt(i); return u8; };

  // A moving picture: a background whose shade drifts, bars and blocks that travel, a counter.
  function painter(canvas, index) {
    const ctx = canvas.getContext('2d', {alpha: false});
    const w = canvas.width, h = canvas.height;
    let n = 0;
    return () => {
      ++n;
      ctx.fillStyle = `hsl(${(n + index * 120) % 360}, 35%, 30%)`;
      ctx.fillRect(0, 0, w, h);
      for (let i = 0; i < 12; ++i) {
        const x = (n * (4 + i) + i * 97) % w, y = (i * h) / 12;
        ctx.fillStyle = `hsl(${(i * 30 + n * 2) % 360}, 70%, 55%)`;
        ctx.fillRect(x, y, w / 8, h / 14);
      }
      for (let i = 0; i < 40; ++i) {
        const x = (Math.sin(n / 20 + i) * 0.45 + 0.5) * w, y = (Math.cos(n / 27 + i * 1.7) * 0.45 + 0.5) * h;
        ctx.fillStyle = `rgb(${(i * 53) % 255}, ${(n * 3 + i * 19) % 255}, ${(i * 97) % 255})`;
        ctx.fillRect(x, y, w / 40, w / 40);
      }
      ctx.fillStyle = '#fff';
      ctx.font = `${Math.round(h / 10)}px sans-serif`;
      ctx.fillText(String(n), w / 20, h / 6);
    };
  }

  function wire(label, ch) {
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => out({t: 'open', label});
    ch.onclose = () => out({t: 'closed', label});
    ch.onbufferedamountlow = () => out({t: 'low', label, n: ch.bufferedAmount});
    ch.onmessage = (e) => {
      if (typeof e.data === 'string') out({t: 'msg', label, binary: false, text: e.data});
      else out({t: 'msg', label, binary: true, data: enc(e.data)});
    };
  }

  async function stats() {
    if (!pc) return;
    const report = await pc.getStats();
    const m = {t: 'stats'};
    report.forEach((r) => {
      if (r.type === 'outbound-rtp' && r.kind === 'video') {
        for (const k of ['bytesSent', 'packetsSent', 'framesEncoded', 'framesSent', 'keyFramesEncoded', 'nackCount',
                         'pliCount', 'firCount', 'frameWidth', 'frameHeight', 'framesPerSecond', 'targetBitrate',
                         'encoderImplementation', 'qualityLimitationReason', 'retransmittedPacketsSent', 'timestamp'])
          if (r[k] !== undefined) m[k] = r[k];
      }
      if (r.type === 'candidate-pair' && r.nominated && r.availableOutgoingBitrate !== undefined)
        m.availableOutgoingBitrate = r.availableOutgoingBitrate;
    });
    for (const [label, ch] of Object.entries(channels)) m['buffered:' + label] = ch.bufferedAmount;
    out(m);
  }

  async function start(cfg) {
    // The page's own permission to a camera lets the stack gather on every interface, loopback included.
    try { const g = await navigator.mediaDevices.getUserMedia({video: true}); g.getTracks().forEach((t) => t.stop()); }
    catch (e) { out({t: 'log', text: 'getUserMedia: ' + e}); }
    pc = new RTCPeerConnection({});
    const codecs = RTCRtpSender.getCapabilities('video').codecs;
    const preferred = [...codecs.filter((c) => c.mimeType === 'video/H264'), ...codecs.filter((c) => c.mimeType !== 'video/H264')];
    cfg.monitors.forEach((name, i) => {
      const canvas = document.createElement('canvas');
      canvas.width = cfg.width;
      canvas.height = cfg.height;
      document.body.appendChild(canvas);
      const paint = painter(canvas, i);
      paint();
      setInterval(paint, 1000 / cfg.fps);
      const stream = canvas.captureStream(cfg.fps);
      const tr = pc.addTransceiver(stream.getVideoTracks()[0], {direction: 'sendonly', streams: [stream]});
      tr.setCodecPreferences(preferred);
    });
    for (const label of cfg.labels) {
      const ch = pc.createDataChannel(label);
      channels[label] = ch;
      wire(label, ch);
    }
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) out({t: 'candidate', mline: e.candidate.sdpMLineIndex || 0, candidate: e.candidate.candidate});
    };
    pc.onconnectionstatechange = () => out({t: 'state', state: pc.connectionState});
    await pc.setLocalDescription(await pc.createOffer());
    out({t: 'offer', sdp: pc.localDescription.sdp});
    setInterval(stats, 1000);
  }

  return {
    start: (cfg) => { start(cfg).catch((e) => out({t: 'log', text: 'start: ' + e})); },
    answer: (sdp) => { pc.setRemoteDescription({type: 'answer', sdp}).catch((e) => out({t: 'log', text: 'answer: ' + e})); },
    candidate: (mline, candidate) => { pc.addIceCandidate({candidate, sdpMLineIndex: mline}).catch((e) => out({t: 'log', text: 'candidate: ' + e})); },
    send: (label, binary, data) => { const ch = channels[label]; if (ch && ch.readyState === 'open') ch.send(binary ? dec(data) : data); },
    threshold: (label, n) => { if (channels[label]) channels[label].bufferedAmountLowThreshold = n; },
    close: (label) => { if (channels[label]) channels[label].close(); },
    closePeer: () => { if (pc) pc.close(); },
  };
})();
</script>
)PAGE";

// The offer's video sections carry each monitor's stream as "vostel-<name>", as the device names them.
std::string with_stream_ids(const std::string& sdp, const std::vector<DeviceMonitor>& monitors) {
  // Works line by line and writes CRLF endings whatever the input used. The nth video section
  // takes the name of the nth monitor, which relies on the page adding its tracks in the order of
  // config.monitors.
  std::string out;
  std::size_t video = 0;
  bool in_video = false;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    const std::size_t nl = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? sdp.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      in_video = line.starts_with("m=video");
      // Counted from 1, hence monitors[video - 1] below; a video section beyond the last monitor
      // keeps its msid.
      if (in_video) ++video;
    }
    if (in_video && video <= monitors.size() && line.starts_with("a=msid:")) {
      const auto& name = monitors[video - 1].name;
      line = "a=msid:vostel-" + name + " " + name + "-video";
    }
    // These per-SSRC attributes repeat the browser's own stream name and would contradict the msid
    // written above, so they go; other a=ssrc lines stay.
    if (in_video && line.starts_with("a=ssrc:") && line.find(" msid:") != std::string::npos) continue;
    out += line + "\r\n";
  }
  return out;
}

// Only the loopback address is handed to the viewer: the session stays on 127.0.0.1.
bool loopback_candidate(const std::string& line) { return line.find(" 127.0.0.1 ") != std::string::npos; }

}  // namespace

// Shared between the caller's threads and the reader thread. config and callbacks are filled in
// before the reader starts and only read afterwards, which is why they are used without a lock.
struct ChromiumMedia::State {
  DeviceMediaConfig config;
  DeviceCallbacks callbacks;
  std::filesystem::path dir;
  pid_t pid = -1;
  int to_browser = -1;    // its fd 3
  int from_browser = -1;  // its fd 4
  std::thread reader;

  // Guards the fields from next_id to ended. It is released before a device callback is called and
  // before writing to the pipe.
  mutable std::mutex mutex;
  std::condition_variable changed;
  int next_id = 0;
  std::map<int, json> replies;
  std::string session;
  // Labels that have opened at some time; closing a channel does not take its label out.
  std::set<std::string> open;
  // Last reported bytes queued per label. The transparent comparator lets buffered_amount() look
  // up a string_view directly.
  std::map<std::string, std::uint64_t, std::less<>> buffered;
  std::optional<std::chrono::steady_clock::time_point> viewer_gone;
  std::uint64_t nacks = 0;
  bool ended = false;  // the browser's pipe closed

  // The order matters: the reader leaves its loop when the browser's end of the pipe closes, so
  // the browser dies first, and from_browser is closed only after the join, when nobody reads it.
  // The folder goes last because the browser's profile and log live in it.
  ~State() {
    kill_browser(SIGTERM);
    if (to_browser >= 0) ::close(to_browser);
    if (reader.joinable()) reader.join();
    if (from_browser >= 0) ::close(from_browser);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // The browser and every process it started (its own process group), then its exit collected.
  void kill_browser(int sig) {
    // Also makes a second call harmless, as when the destructor follows stop(). Without it, -pid
    // would be process 1 for a pid of -1, and the caller's own group for 0.
    if (pid <= 0) return;
    ::kill(-pid, sig);
    // Up to 100 waits of 20 ms, about 2 seconds for an orderly exit, before the group gets
    // SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Sends one DevTools command and returns its id without waiting for the reply. in_page adds the
  // page's session; the commands that come before a session exists pass false.
  int command(const std::string& method, json params, bool in_page = true) {
    json m = {{"method", method}, {"params", std::move(params)}};
    int id = 0;
    {
      // Held only for the id and the session. If it were still held during a write that blocks on
      // a full pipe, the reader could not store replies, and the browser might stop reading in
      // turn.
      std::lock_guard lock(mutex);
      id = ++next_id;
      if (in_page) m["sessionId"] = session;
    }
    m["id"] = id;
    // Invalid UTF-8 is replaced instead of throwing, which matters for text messages built from
    // arbitrary bytes.
    std::string text = m.dump(-1, ' ', false, json::error_handler_t::replace);
    // A NUL ends each message on the pipe. It cannot occur inside one, since the JSON writer
    // escapes control characters.
    text.push_back('\0');
    // Keeps messages from different threads whole, as a long one may take several writes.
    std::lock_guard lock(write_mutex);
    for (std::size_t done = 0; done < text.size() && to_browser >= 0;) {
      const ssize_t n = ::write(to_browser, text.data() + done, text.size() - done);
      // With SIGPIPE ignored, a browser that is gone shows up here as a failed write. The id is
      // returned all the same; call() then learns of it through ended or its timeout.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return id;
  }
  std::mutex write_mutex;

  // Sends a command and blocks until the reader stores its reply. An empty result covers a
  // timeout, a browser that has gone and a protocol error alike. Must not be called on the reader
  // thread, which is the one that stores the reply.
  std::optional<json> call(const std::string& method, json params, bool in_page = true,
                           std::chrono::milliseconds timeout = 20s) {
    const int id = command(method, std::move(params), in_page);
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, scaled(timeout), [&] { return replies.count(id) || ended; })) return std::nullopt;
    auto it = replies.find(id);
    // Looked up again because the wait also ends on ended; a reply that arrived before the pipe
    // closed is still used.
    if (it == replies.end()) return std::nullopt;
    json reply = std::move(it->second);
    replies.erase(it);
    if (reply.contains("error")) return std::nullopt;
    return reply.value("result", json::object());
  }

  // Calls the page's vostel.<fn>(args...) without waiting.
  void page(const std::string& fn, const json& args) {
    // Arguments are written as JSON, which is also valid script, so quotes and line breaks in an
    // SDP need no further escaping. For example, page("threshold", ["a", 1024]) evaluates
    // vostel.threshold("a",1024).
    std::string expr = "vostel." + fn + "(";
    for (std::size_t i = 0; i < args.size(); ++i) expr += (i ? "," : "") + args[i].dump(-1, ' ', false, json::error_handler_t::replace);
    expr += ")";
    command("Runtime.evaluate", {{"expression", expr}});
  }

  // Body of the reader thread. A read can end in the middle of a message or carry several, so
  // bytes pile up in buf and are cut at each NUL; the rest waits for the next read.
  void read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from_browser, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buf.find('\0')) != std::string::npos;) {
        json m = json::parse(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        // Erased before the checks below, so that skipping a message still moves on to the next
        // one.
        buf.erase(0, end + 1);
        if (!m.is_object()) continue;
        // Only replies carry an id; events such as a binding call have a method instead.
        if (m.contains("id") && m["id"].is_number_integer()) {
          const int id = m["id"].get<int>();
          std::lock_guard lock(mutex);
          replies[id] = std::move(m);
          changed.notify_all();
        } else if (m.value("method", "") == "Runtime.bindingCalled") {
          const auto& p = m["params"];
          if (p.value("name", "") != "vostelOut") continue;
          json msg = json::parse(p.value("payload", ""), nullptr, false);
          if (!msg.is_object()) continue;
          // A field of an unexpected type makes the JSON accessors throw, and an exception leaving
          // the thread's function would end the process.
          try {
            from_page(msg);
          } catch (const json::exception& e) {
            std::fprintf(stderr, "chromium: mensaje de la página no leído (%s): %s\n", e.what(), msg.dump().c_str());
          }
        }
      }
    }
    std::lock_guard lock(mutex);
    // Wakes call() at once instead of letting it run to its timeout. It does not count as the
    // viewer leaving: viewer_gone stays as it was.
    ended = true;
    changed.notify_all();
  }

  // Closing a session can report several channels and a connection state; only the first report
  // sets the time and reaches the callback. The callback runs unlocked, so it may use methods that
  // take the mutex.
  void note_viewer_gone() {
    {
      std::lock_guard lock(mutex);
      if (viewer_gone) return;
      viewer_gone = std::chrono::steady_clock::now();
      changed.notify_all();
    }
    if (callbacks.on_viewer_gone) callbacks.on_viewer_gone();
  }

  void from_page(const json& msg) {
    const std::string t = msg.value("t", "");
    if (t == "offer") {
      if (callbacks.on_offer) callbacks.on_offer(with_stream_ids(msg.value("sdp", ""), config.monitors));
    } else if (t == "candidate") {
      const std::string line = msg.value("candidate", "");
      // The address stands between spaces in a candidate line, so the match cannot be part of a
      // longer address.
      if (callbacks.on_candidate && loopback_candidate(line)) callbacks.on_candidate(msg.value("mline", 0u), line);
    } else if (t == "open") {
      std::lock_guard lock(mutex);
      open.insert(msg.value("label", ""));
      changed.notify_all();
    } else if (t == "closed") {
      note_viewer_gone();
    } else if (t == "state") {
      const std::string s = msg.value("state", "");
      // "disconnected" is left out because a connection can recover from it.
      if (s == "failed" || s == "closed") note_viewer_gone();
    } else if (t == "msg") {
      if (!callbacks.on_message) return;
      const bool binary = msg.value("binary", false);
      std::vector<std::uint8_t> data;
      if (binary) {
        // The binding carries only strings, so the page sends binary messages as base64.
        data = base64_decode(msg.value("data", ""));
      } else {
        const std::string text = msg.value("text", "");
        data.assign(text.begin(), text.end());
      }
      callbacks.on_message(msg.value("label", ""), std::move(data), binary);
    } else if (t == "low") {
      {
        std::lock_guard lock(mutex);
        // Stored before the callback, so that a handler asking for buffered_amount() gets the new
        // figure.
        buffered[msg.value("label", "")] = msg.value("n", std::uint64_t{0});
      }
      if (callbacks.on_buffered_amount_low) callbacks.on_buffered_amount_low(msg.value("label", ""));
    } else if (t == "stats") {
      {
        std::lock_guard lock(mutex);
        // A report without the field keeps the previous count.
        nacks = msg.value("nackCount", nacks);
        // The page puts queue sizes in the same object under prefixed keys; substr(9) removes
        // "buffered:", leaving the label.
        for (auto it = msg.begin(); it != msg.end(); ++it)
          if (it.key().starts_with("buffered:") && it->is_number()) buffered[it.key().substr(9)] = it->get<std::uint64_t>();
      }
      if (callbacks.on_sender_stats) callbacks.on_sender_stats(msg.dump());
    } else if (t == "log") {
      std::fprintf(stderr, "chromium: %s\n", msg.value("text", "").c_str());
    }
  }
};

ChromiumMedia::ChromiumMedia(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Once start() has returned nothing else owns the state, so this runs its destructor, which joins
// the reader. It must therefore not happen inside a device callback, where the reader would be
// joining itself.
ChromiumMedia::~ChromiumMedia() = default;

// Returns once the page has been told to start, not when the session is up. A failure on the way
// drops the only State, whose destructor stops a browser already launched and removes the folder.
Result<std::unique_ptr<ChromiumMedia>> ChromiumMedia::start(const DeviceMediaConfig& config, DeviceCallbacks callbacks) {
  // A browser gone while a command is on its way must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto s = std::make_shared<State>();
  s->config = config;
  s->callbacks = std::move(callbacks);
  char tmpl[] = "/tmp/vostel-chromium-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("el equipo de prueba no pudo crear su carpeta de Chromium");
  s->dir = tmpl;
  const auto page_path = s->dir / "equipo.html";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the browser loads it.
  std::ofstream(page_path) << kPage;

  int in[2], out[2];
  // in carries commands to the browser, out its replies. Close-on-exec matters because a write end
  // of out left open in some other child would keep the reader from seeing the end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail("el equipo de prueba no pudo abrir tuberías");
  const char* program = std::getenv("VOSTEL_CHROMIUM");
  // An empty variable counts as unset.
  const std::string chromium = program && *program ? program : "/usr/bin/chromium";
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-background-timer-throttling",
                                   "--disable-renderer-backgrounding",
                                   "--disable-backgrounding-occluded-windows",
                                   "--remote-debugging-pipe",
                                   // Candidates on 127.0.0.1, without mDNS names.
                                   "--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--use-fake-ui-for-media-stream",
                                   "--use-fake-device-for-media-stream",
                                   "--user-data-dir=" + (s->dir / "perfil").string(),
                                   "about:blank"};
  // Chromium refuses to run as root with its sandbox on. The option goes right after the program
  // name.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  const std::string log_path = (s->dir / "chromium.log").string();
  s->pid = ::fork();
  if (s->pid < 0) return fail("el equipo de prueba no pudo arrancar Chromium");
  // Parent and child both set the process group, so it exists whichever runs first; kill_browser()
  // depends on it. If the program cannot be executed, the child exits with 127, its pipe ends
  // close, and the first call() below fails without waiting out its timeout.
  if (s->pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 3);
    ::dup2(out[1], 4);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_in >= 0) ::dup2(null_in, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // The pointers refer to the strings in args, which outlive the exec; the list must end with a
    // null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(s->pid, s->pid);
  ::close(in[0]);
  ::close(out[1]);
  s->to_browser = in[1];
  s->from_browser = out[0];
  // The thread gets a raw pointer on purpose: a shared one would keep State alive, and its
  // destructor, which ends the thread, would not run.
  s->reader = std::thread([raw = s.get()] { raw->read_loop(); });

  // Addressed to the browser itself, as there is no page session yet.
  auto target = s->call("Target.createTarget", {{"url", "file://" + page_path.string()}}, false);
  if (!target) return fail("Chromium no abrió la página del equipo");
  auto attached =
      s->call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
  if (!attached) return fail("no se pudo conectar con la página del equipo");
  {
    std::lock_guard lock(s->mutex);
    // With a flattened session, page commands share the same pipe and are told apart by this id,
    // which command() adds from here on.
    s->session = (*attached)["sessionId"].get<std::string>();
  }
  // The page is ready once its own script has run.
  bool loaded = false;
  // Up to 200 tries with 50 ms between them. The check for "file:" is needed because a new tab may
  // still show its initial blank document, which also reports itself complete.
  for (int i = 0; i < 200 && !loaded; ++i) {
    auto r = s->call("Runtime.evaluate",
                     {{"expression", "location.protocol === 'file:' && document.readyState === 'complete' && !!window.vostel"},
                      {"returnByValue", true}});
    loaded = r && r->contains("result") && (*r)["result"].value("value", false);
    if (!loaded) std::this_thread::sleep_for(50ms);
  }
  if (!loaded) return fail("la página del equipo no cargó");
  // The page's script reports through window.vostelOut, so the binding has to be there before
  // start runs.
  if (!s->call("Runtime.addBinding", {{"name", "vostelOut"}})) return fail("la página del equipo no acepta el enlace");
  json monitors = json::array();
  for (const auto& m : config.monitors) monitors.push_back(m.name);
  // Not waited for: the offer comes later through on_offer, possibly before this function returns,
  // and a failure in the page comes back as a "log" message.
  s->page("start", json::array({json{{"width", config.width},
                                     {"height", config.height},
                                     {"fps", config.fps},
                                     {"labels", config.channel_labels},
                                     {"monitors", monitors}}}));
  return std::unique_ptr<ChromiumMedia>(new ChromiumMedia(std::move(s)));
}

// Not waited for either; an answer the page rejects appears only as a line on stderr.
void ChromiumMedia::set_answer(const std::string& sdp) {
  state_->page("answer", json::array({sdp}));
}

void ChromiumMedia::add_candidate(std::uint32_t mline_index, const std::string& candidate) {
  state_->page("candidate", json::array({mline_index, candidate}));
}

// True at once when no channels were configured. Labels stay counted after closing, so this tells
// that the channels have opened, not that they still are.
bool ChromiumMedia::wait_open(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, scaled(timeout),
                                  [&] { return state_->open.size() >= state_->config.channel_labels.size(); });
}

// Success means the command was handed over, not that the message left: the page silently drops
// data for a channel that is no longer open.
Status ChromiumMedia::send(std::string_view label, std::span<const std::uint8_t> bytes, bool binary) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->open.count(std::string(label))) return fail("el equipo de prueba no tiene el canal " + std::string(label));
  }
  if (binary) state_->page("send", json::array({std::string(label), true, base64_encode(bytes)}));
  else state_->page("send", json::array({std::string(label), false, std::string(bytes.begin(), bytes.end())}));
  return {};
}

// As the page last reported it (once a second, and when it fell to its threshold).
std::uint64_t ChromiumMedia::buffered_amount(std::string_view label) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->buffered.find(label);
  // Zero also stands for a label the page has not reported yet.
  return it == state_->buffered.end() ? 0 : it->second;
}

void ChromiumMedia::set_buffered_amount_low_threshold(std::string_view label, std::uint64_t bytes) {
  state_->page("threshold", json::array({std::string(label), bytes}));
}

void ChromiumMedia::close_channel(std::string_view label) { state_->page("close", json::array({std::string(label)})); }

std::optional<std::chrono::steady_clock::time_point> ChromiumMedia::wait_viewer_gone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The result of the wait is not needed: on a timeout viewer_gone is still empty and is returned
  // as such.
  state_->changed.wait_for(lock, scaled(timeout), [&] { return state_->viewer_gone.has_value(); });
  return state_->viewer_gone;
}

std::uint64_t ChromiumMedia::nacks_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->nacks;
}

// SIGKILL gives the page no chance to close its connection, so the viewer is left with silence
// instead of a goodbye. The state stays valid until destruction.
void ChromiumMedia::stop() { state_->kill_browser(SIGKILL); }

bool ChromiumMedia::close_peer() {
  state_->call("Runtime.evaluate", {{"expression", "vostel.closePeer()"}}, true, 2s);
  // Gives the closing packets time to leave the browser before it is told to exit; killed straight
  // away, it might take them with it.
  std::this_thread::sleep_for(100ms);
  state_->kill_browser(SIGTERM);
  return true;
}

}  // namespace vostel::test
