// vostel-session: runs one session from the command line against a signaling server.
// A test and development tool: events go to standard output as JSON lines, logs to standard error,
// commands come from standard input as JSON lines.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "commands.hpp"
#include "vostel/app_core/identity_store.hpp"
#include "vostel/app_core/setup.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/runtime/malloc_policy.hpp"
#include "vostel/runtime/text.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/keychain/system_credential_store.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/central.hpp"
#include "vostel/viewer_core/progress.hpp"
#include "vostel/viewer_core/session_task.hpp"

using namespace vostel;
namespace vc = vostel::viewer_core;

namespace {

// Values as parse_args found them. Only the server is required. With --data, main later replaces
// the trust token with the stored one, while a fingerprint given on the command line stays ahead
// of the stored one.
struct Options {
  std::string server;
  std::string device;
  std::string password;
  std::string mode = "attended";
  std::optional<std::string> code;
  std::optional<std::string> trust_token;
  std::optional<std::string> stored_fingerprint;
  std::optional<std::string> accept;  // once | remember | reject
  std::optional<std::string> identity_file;
  std::optional<std::string> downloads;
  std::optional<std::string> frames;
  std::optional<std::string> data;  // the application's data folder: identity, store and trust tokens
  bool solo_terminal = false;
};

// Returns 2 so that main can leave with it directly. Status 2 also stands for an identity that
// could not be loaded, and 1 for a data folder that could not be set up or a session that did not
// end well.
int usage(const char* why) {
  std::fprintf(stderr,
               "vostel-session: %s\n"
               "uso: vostel-session --server URL --device ID [--password P] [--mode M] [--code C]\n"
               "       [--trust-token T] [--stored-fingerprint F] [--accept once|remember|reject]\n"
               "       [--identity-file F] [--downloads DIR] [--frames DIR] [--solo-terminal]\n"
               "       [--data DIR]  (identity, trust tokens and stored fingerprints as the viewer keeps them)\n",
               why);
  return 2;
}

// Gives nothing for an unknown option, an option at the end without its value, a missing server or
// an --accept word outside the three known ones. When an option is repeated, its last value wins.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` onto the value, so the loop does not read it again as an option. Whatever follows
    // is taken as it stands: in `--password --mode`, the password is "--mode".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Reads into a temporary first, so `out` stays unset when the value is missing.
    auto opt_value = [&](std::optional<std::string>& out) {
      std::string v;
      if (!value(v)) return false;
      out = v;
      return true;
    };
    bool ok = true;
    if (a == "--server") ok = value(o.server);
    else if (a == "--device") ok = value(o.device);
    else if (a == "--password") ok = value(o.password);
    else if (a == "--mode") ok = value(o.mode);
    else if (a == "--code") ok = opt_value(o.code);
    else if (a == "--trust-token") ok = opt_value(o.trust_token);
    else if (a == "--stored-fingerprint") ok = opt_value(o.stored_fingerprint);
    else if (a == "--accept") ok = opt_value(o.accept);
    else if (a == "--identity-file") ok = opt_value(o.identity_file);
    else if (a == "--downloads") ok = opt_value(o.downloads);
    else if (a == "--frames") ok = opt_value(o.frames);
    else if (a == "--data") ok = opt_value(o.data);
    else if (a == "--solo-terminal") o.solo_terminal = true;
    else return std::nullopt;
    if (!ok) return std::nullopt;
  }
  if (o.server.empty()) return std::nullopt;
  if (o.accept && *o.accept != "once" && *o.accept != "remember" && *o.accept != "reject") return std::nullopt;
  return o;
}

// The identity's seed in a file of this user only; made on first use. An existing entry must be a
// regular file holding exactly the seed: it is opened without waiting (a FIFO would block) and
// never read past the seed's length (a device would never end).
Result<crypto::Identity> load_identity(const std::optional<std::string>& path) {
  // Without a path the identity lasts for this run only; nothing is written.
  if (!path) return crypto::Identity::generate();
  const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    // The check is made on the open descriptor and not on the path, so the file checked is the
    // very file read below.
    struct stat st {};
    const bool stat_ok = ::fstat(fd, &st) == 0;
    if (!stat_ok || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(*path + " no es un archivo de identidad: no es un archivo regular");
    }
    // One byte more than the seed, to tell an exact file from a longer one: a 40-byte file stops
    // at got = 33 and a 20-byte file at got = 20, and both are refused. Only got = 32 passes.
    std::vector<std::uint8_t> seed(33);
    std::size_t got = 0;
    while (got < seed.size()) {
      const ssize_t n = ::read(fd, seed.data() + got, seed.size() - got);
      // An interrupted read is tried again. End of file and any other error both leave the loop,
      // and the count below decides.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != 32) {
      // The bytes may be key material even when the length is wrong, so they are wiped before the
      // buffer is freed.
      crypto::secure_zero(seed.data(), seed.size());
      return fail(*path + " no es un archivo de identidad: debe tener exactamente 32 bytes");
    }
    // Drops the spare byte, which was never filled. Shrinking a vector does not move its storage,
    // so the wipe after from_seed clears the same memory the seed was read into.
    seed.resize(32);
    auto id = crypto::Identity::from_seed(seed);
    crypto::secure_zero(seed.data(), seed.size());
    if (!id) return fail(Error("leyendo la identidad de " + *path, id.error().to_error()));
    return std::move(*id);
  }
  // Only a file that does not exist leads on to a new identity. An existing one that cannot be
  // opened, for lack of permission for instance, is an error, so it is never replaced by another.
  if (errno != ENOENT) return fail(Error("no se pudo abrir " + *path, Error(text::errno_text(errno))));
  auto id = crypto::Identity::generate();
  // O_EXCL makes this fail if the file appeared since the first open, so a seed just written by
  // another process is not overwritten. Mode 0600 applies from the moment of creation, before the
  // seed is in it.
  int out = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return fail("no se pudo crear " + *path);
  const auto& seed = id.seed();
  // A short write counts as a failure, since a partial seed would be refused on the next run.
  bool written = ::write(out, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size());
  ::close(out);
  if (!written) return fail("no se pudo escribir " + *path);
  return id;
}

// Reads standard input a line at a time. A line longer than a command may be is read to its end
// and thrown away, so it never sits in memory whole; `too_long` then gives its length.
class LineReader {
public:
  // `length` counts the bytes of the line without its newline, and goes on counting after `text`
  // has been dropped.
  struct Line {
    std::string text;
    std::size_t length = 0;
    bool too_long = false;
  };

  // False at the end of the input (a last line without a newline is still returned).
  bool next(Line& line) {
    line = Line{};
    for (;;) {
      // The buffer is refilled only once it is used up; bytes after a newline wait for the next
      // call. With "ab\ncd" in the buffer, the first call takes 2 bytes and leaves pos_ at 3, and
      // the next one starts at "cd".
      if (pos_ == end_) {
        const ssize_t n = ::read(0, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the input like end of file does. An empty line in the middle still
        // returns true, because it is its newline that ends the call below.
        if (n <= 0) return line.length > 0;
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_ + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : end_ - pos_;
      line.length += take;
      // The total is compared and not the piece just read, so once a line is over the limit its
      // later pieces are dropped too. A line exactly at the limit is kept.
      if (line.length > json::max_command_bytes) {
        line.too_long = true;
        line.text.clear();
        line.text.shrink_to_fit();
      } else {
        line.text.append(start, take);
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        return true;
      }
    }
  }

private:
  char buffer_[65536];
  std::size_t pos_ = 0, end_ = 0;
};

// A refused command line, as one JSON line on standard output beside the events.
void print_refused_command(const Error& error) {
  // The newline is added before writing so that the whole line goes out in one fwrite. The stream
  // is locked for each call, which keeps this line from mixing with an event printed by another
  // thread.
  std::string line = json::write(json::OrderedJson{{"tipo", "orden_invalida"}, {"error", error.to_string()}});
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Keeps the newest picture of each monitor on disk, at most once a second per monitor. The sink
// only parks the picture; a thread of its own converts and writes it, so the session never waits
// on the disk, and the newest picture of a burst is written once its second is over.
class FrameWriter {
public:
  explicit FrameWriter(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) log::warn("vostel_session", "no se pudo crear la carpeta de cuadros", {{"error", ec.message()}});
    // Started last, when every member that run() uses is already built.
    thread_ = std::thread([this] { run(); });
  }
  ~FrameWriter() {
    {
      // The flag is set under the mutex that run() holds while testing it, and the join lets a
      // write in progress finish. Pictures still inside their second at that point are not
      // written.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Keeps the newest picture of each monitor; the message is shared, not copied.
  void offer(vc::SharedScreenFrame message) {
    // A message is one byte n, n bytes of monitor name, width and height in 4 bytes each, then the
    // pixels. Hence the least size of 1 + n + 8: with n = 5, anything under 14 bytes is ignored.
    auto frame = message->bytes();
    if (frame.empty() || frame.size() < 9u + frame[0]) return;
    std::string monitor(frame.begin() + 1, frame.begin() + 1 + frame[0]);
    std::lock_guard lock(mutex_);
    pending_[monitor] = std::move(message);
  }

private:
  using Clock = std::chrono::steady_clock;

  // Holds the mutex except while waiting and while writing to disk.
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // offer() does not notify, so this wait also works as a poll: a parked picture is looked at
      // within about 100 ms. Only the destructor cuts the wait short.
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        // A monitor not yet written goes out at once. After a write at 0 s, pictures offered at
        // 0.3 s and 0.6 s share one slot, and the first pass from 1 s on writes the later one.
        auto last = written_.find(it->first);
        if (last != written_.end() && now - last->second < std::chrono::seconds(1)) {
          ++it;
          continue;
        }
        written_[it->first] = now;
        // The name is copied and the picture moved out before the erase, which destroys both in
        // the map.
        std::string monitor = it->first;
        vc::SharedScreenFrame frame = std::move(it->second);
        // Erased before unlocking, so a picture offered during the write gets an entry of its own.
        // `it` stays valid while unlocked: inserting into a map does not invalidate iterators, and
        // no other thread erases.
        it = pending_.erase(it);
        lock.unlock();
        write(monitor, frame->bytes());
        lock.lock();
      }
    }
  }

  void write(const std::string& monitor, std::span<const std::uint8_t> frame) const {
    const std::size_t n = frame[0];
    // Little-endian: the bytes 80 07 00 00 (hex) give 128 + 7 * 256 = 1920.
    auto u32 = [&](std::size_t at) {
      return std::uint32_t(frame[at]) | std::uint32_t(frame[at + 1]) << 8 | std::uint32_t(frame[at + 2]) << 16 |
             std::uint32_t(frame[at + 3]) << 24;
    };
    const std::uint32_t w = u32(1 + n), h = u32(5 + n);
    // The size must match exactly before any pixel is read: a 2 by 2 picture with a 5-byte name
    // takes 9 + 5 + 16 = 30 bytes. The product is widened to 64 bits because w * h * 4 can pass
    // 32.
    if (frame.size() != 9 + n + std::uint64_t(w) * h * 4) return;
    std::string safe;
    // The name comes from the message and becomes a file name, so whatever is not a letter, digit,
    // dash or underscore turns into an underscore: "../a" becomes "___a".
    for (char c : monitor) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    if (safe.empty()) safe = "_";
    // Written beside the final file and renamed over it when complete, so a reader of the .ppm
    // sees the previous picture or the new one, not half of one.
    const std::string tmp = dir_ + "/." + safe + ".ppm.tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "P6\n" << w << " " << h << "\n255\n";
    const std::uint8_t* px = frame.data() + 9 + n;
    std::vector<char> row(std::size_t(w) * 3);
    // PPM has three bytes per pixel and the message four: the first three are kept in their order
    // and the fourth is dropped.
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<char>(px[(std::size_t(y) * w + x) * 4 + c]);
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    // Closed before the stream is tested, because the last buffered bytes are written here and a
    // full disk may only show now.
    out.close();
    std::error_code ec;
    if (out) std::filesystem::rename(tmp, dir_ + "/" + safe + ".ppm", ec);
    if (!out || ec) {
      std::filesystem::remove(tmp, ec);
      log::warn("vostel_session", "no se pudo escribir el cuadro", {{"monitor", safe}});
    }
  }

  std::string dir_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, vc::SharedScreenFrame> pending_;
  std::map<std::string, Clock::time_point> written_;
  std::thread thread_;
};

// Takes the waiting sender out of the handle, leaving it empty, so each verification is answered
// at most once; a second answer only logs a warning. Both --accept and the `verificar` command
// come through here.
rt::Task<void> answer_verification(std::shared_ptr<vc::SessionHandle> handle, vc::VerificationDecision decision) {
  std::optional<rt::OneShotSender<vc::VerificationDecision>> sender;
  {
    // The lock covers only the swap; the decision is sent after it is released.
    auto lock = co_await handle->verification_lock.lock();
    sender.swap(handle->pending_verification);
  }
  if (!sender) {
    log::warn("vostel_session", "no hay ninguna verificación esperando respuesta");
    co_return;
  }
  sender->send(decision);
}

}  // namespace

int main(int argc, char** argv) {
  rt::set_malloc_policy();
  auto options = parse_args(argc, argv);
  if (!options) return usage("argumentos inválidos");
  log::init_from_env();
  log::set_sink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  // Changes the environment before the runtime is built, as setenv must not race with other
  // threads reading it.
  if (options->downloads) ::setenv("XDG_DOWNLOAD_DIR", options->downloads->c_str(), 1);

  rt::Runtime runtime(4);

  // With --data the identity, the trust token and the stored fingerprint come from the data
  // folder exactly as the viewer keeps them, in place of --identity-file and --trust-token.
  std::shared_ptr<app_core::AppState> state;
  if (options->data) {
    auto built = app_core::setup_state(*options->data,
                                       keychain::make_system_credential_store(std::string(app_core::application_identifier)),
                                       runtime.executor());
    if (!built) {
      std::fprintf(stderr, "vostel-session: %s\n", built.error().to_string().c_str());
      return 1;
    }
    state = std::move(*built);
    // Replaces whatever --trust-token gave, even when nothing is stored for this device.
    options->trust_token = state->tokens->read(*state->db, options->device);
    if (!options->stored_fingerprint) {
      // The database mutex is held for as long as the connection is used. If the list cannot be
      // read, the fingerprint simply stays unset.
      std::lock_guard lock(state->db->mutex);
      if (auto devices = app_core::list_devices(state->db->connection)) {
        for (const auto& d : *devices)
          if (d.id == options->device) options->stored_fingerprint = d.fingerprint;
      }
    }
  }
  auto identity = state ? Result<crypto::Identity>(state->identity()) : load_identity(options->identity_file);
  if (!identity) {
    std::fprintf(stderr, "vostel-session: %s\n", identity.error().to_string().c_str());
    return 2;
  }
  auto handle = std::make_shared<vc::SessionHandle>();
  if (options->frames) {
    auto writer = std::make_shared<FrameWriter>(*options->frames);
    // The callback shares ownership of the writer, which lives as long as the subscription does.
    handle->frame_subscriptions.push_back({"principal", std::nullopt, [writer](const vc::SharedScreenFrame& f) { writer->offer(f); }});
  }

  vc::SessionParams params;
  params.device_id = options->device;
  params.password = options->password;
  params.mode = options->mode;
  params.trust_token = options->trust_token;
  // An empty --code counts as no code.
  if (options->code && !options->code->empty()) params.one_time_code = options->code;
  params.solo_terminal = options->solo_terminal;

  // Must come before run_session_task, which takes the identity by move.
  auto central = std::make_shared<vc::Central>(options->server, *identity);
  auto [events_tx, events_rx] = vc::event_channel_new();

  // Stays empty without --accept; a verification is then answered by a `verificar` line on
  // standard input.
  std::optional<vc::VerificationDecision> auto_decision;
  if (options->accept == "once") auto_decision = vc::VerificationDecision::AcceptOnce;
  else if (options->accept == "remember") auto_decision = vc::VerificationDecision::AcceptRemember;
  else if (options->accept == "reject") auto_decision = vc::VerificationDecision::Reject;

  // Session commands keep the order of their lines: one task hands them on, one after the other.
  auto [commands_tx, commands_rx] = rt::make_queue<vc::SessionCommand>(256);
  // Captures nothing and takes the queue and the handle as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would live in the lambda object.
  auto forward = [](rt::Receiver<vc::SessionCommand> rx, std::shared_ptr<vc::SessionHandle> h) -> rt::Task<void> {
    for (;;) {
      std::optional<vc::SessionCommand> command = co_await rx.recv();
      if (!command) break;
      co_await vc::send_session_command(h, std::move(*command));
    }
  };
  rt::spawn(runtime.executor(), forward(std::move(commands_rx), handle));

  // Standard input: one command per line, handed to the session as the bridge would.
  std::thread input([&, handle, commands = std::move(commands_tx)]() mutable {
    // This thread may block: on reading standard input, and on block_on until the queue has dealt
    // with the command, so lines are handed over one at a time.
    LineReader reader;
    LineReader::Line read;
    while (reader.next(read)) {
      if (read.too_long) {
        auto refused = json::check_command_size(read.length);
        print_refused_command(refused.error());
        log::warn("vostel_session", "orden inválida", {{"error", refused.error().to_string()}});
        continue;
      }
      const std::string& line = read.text;
      // The carriage return is included so that a blank line ending in CRLF is skipped too.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto command = tools::parse_command_line(line);
      if (!command) {
        print_refused_command(command.error());
        log::warn("vostel_session", "orden inválida", {{"error", command.error().to_string()}});
        continue;
      }
      // Stopping and answering a verification do not go through the queue, so they do not wait
      // behind commands sent earlier.
      if (std::holds_alternative<tools::Desconectar>(*command)) {
        handle->request_stop();
      } else if (auto* v = std::get_if<tools::Verificar>(&*command)) {
        auto d = !v->aceptar ? vc::VerificationDecision::Reject
                             : (v->recordar ? vc::VerificationDecision::AcceptRemember : vc::VerificationDecision::AcceptOnce);
        rt::spawn(runtime.executor(), answer_verification(handle, d));
      } else {
        (void)rt::block_on(runtime, commands.send(std::get<vc::SessionCommand>(std::move(*command))));
      }
    }
  });
  // Detached because its read may never return while standard input stays open, and joining it
  // would hold up the exit.
  input.detach();

  // Stays false if no Fin event arrives, so the exit status is then 1. With several, the last one
  // counts.
  bool last_ok = false;
  // The coroutine uses this lambda's captures by reference, so `consumer` and the locals it names
  // must outlive it; main waits for the task to finish before leaving.
  auto consumer = [&]() -> rt::Task<void> {
    for (;;) {
      std::optional<vc::ProgressEvent> event = co_await events_rx.recv();
      if (!event) break;
      std::string line = vc::progress_event_json(*event);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      if (auto* f = std::get_if<vc::ev::Fin>(&*event)) last_ok = f->ok;
      // Tokens are kept only with --data. The store runs through run_blocking, away from the
      // coroutine, and is awaited because `keep` refers to the event held in this loop.
      if (auto* t = std::get_if<vc::ev::TokenNuevo>(&*event); t && state) {
        auto keep = [&] { state->tokens->store(*state->history_db, options->device, t->token); };
        co_await rt::run_blocking(std::move(keep));
      }
      if (std::holds_alternative<vc::ev::Verificar>(*event) && auto_decision)
        co_await answer_verification(handle, *auto_decision);
    }
  };
  // Started before the session so that events are printed as they happen. The session task
  // receives the sending end, and the consumer stops once recv() gives nothing more.
  auto consumer_task = rt::spawn(runtime.executor(), consumer());
  rt::block_on(runtime, vc::run_session_task(params, options->stored_fingerprint, central, handle, std::move(events_tx),
                                             std::move(*identity)));
  while (!consumer_task.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // _Exit runs no destructors and flushes no streams, hence this flush. Nothing is torn down under
  // the input thread, which still refers to the runtime and may be blocked in its read.
  std::fflush(stdout);
  std::_Exit(last_ok ? 0 : 1);
}
