/*
 * Runs both directions of a file transfer as handlers over a TransferRegistry, handing back
 * control messages (with raw bytes for chunks) instead of sending them. To send,
 * open_file_for_offer comes first, since hashing and registering need its OpenedFile;
 * pump_file_chunks then reads as far as the window allows and on_file_ack runs it again. To
 * receive, on_file_offer creates a partial file, on_file_chunk feeds it through an IncomingFile,
 * and on_file_complete moves it into place only if size and hash match. Registry entries can
 * vanish or be replaced during a co_await, so no iterator is used across one.
 */
#include "vostel/agent/session/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "session/async.hpp"
#include "session/incoming_file.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/text.hpp"
#include "vostel/agent/session/files.hpp"
#include "vostel/crypto/base64.hpp"

namespace vostel::agent::session {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vostel_agent::session::transfer";
constexpr std::size_t kHashBlock = 65536;

Error system_error(int err) { return Error(text::errno_text(err)); }

// Retries a read broken off by a signal. It may return fewer bytes than asked, and it advances the
// descriptor's own position, which read_chunks relies on.
ssize_t read_some(int fd, void* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The text form used both for the hash announced in an offer and for the one computed on arrival;
// on_file_complete compares the two as strings.
std::string digest_b64(const Sha256::Digest& d) {
  return crypto::b64_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

}  // namespace

// An early refusal by path only. stat follows symbolic links, so a link to a folder is refused
// too. The path may change before it is opened, which is why open_file_for_offer checks the
// descriptor again.
Status check_sendable(const fs::path& path) {
  // A FIFO or a device would never end, a folder is no file. What cannot be opened at all (a
  // missing file, a socket) is left to the opening, which says why.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return fail("solo se pueden enviar archivos normales");
  return {};
}

Result<OpenedFile> open_file_for_offer(const fs::path& path) {
  // The system reads a path only up to its first NUL: opening it would send another file.
  if (path.native().find('\0') != std::string::npos) {
    // The path holds a NUL, so the message is built byte by byte in visible form instead of from
    // the raw string.
    std::string shown;
    for (const char c : path.native()) text::append_visible_byte(shown, static_cast<unsigned char>(c));
    return fail(Error(fmt::format("no se pudo abrir {}", shown), Error("la ruta contiene un carácter nulo")));
  }
  // Opened without waiting: a FIFO would block here until a writer came.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return fail(Error(fmt::format("no se pudo abrir {}", path.string()), system_error(errno)));
  // The descriptor has an owner before the first check, so the failing returns below need no close
  // of their own.
  auto file = std::make_shared<UniqueFd>(raw);
  struct stat st;
  // Asks about the descriptor, not the path: kind and size belong to the file actually opened,
  // even if the path has been pointed elsewhere since.
  if (::fstat(raw, &st) != 0) return fail(system_error(errno));
  // Only a regular file has an end and a size to announce: a FIFO, a device or a folder would
  // keep the hash (and the session waiting for it) going forever or fail half-way.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("no se puede mandar {}: no es un archivo regular", path.string()));
  // O_NONBLOCK was wanted only for the open. F_SETFL replaces the whole set of status flags, so
  // the current ones are read first and just that bit is cleared.
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(system_error(errno));
  return OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// Reads with pread at its own offset, so the descriptor's position stays at the start, where
// read_chunks later begins. The cancel flag is looked at before each block, so a cancel waits for
// one read of at most 64 KiB.
Result<std::string> hash_file_for_offer(const OpenedFile& opened, const std::atomic<bool>& cancelled) {
  Sha256 hasher;
  std::vector<std::uint8_t> block(kHashBlock);
  const int fd = opened.file->get();
  for (off_t at = 0;;) {
    if (cancelled.load(std::memory_order_relaxed)) return fail("cancelado");
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(errno));
    if (n == 0) break;
    hasher.update(block.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return digest_b64(hasher.finish());
}

namespace {

// Chunks read before a failure are still in here, but pump_file_chunks drops them all when error
// or short_file is set.
struct ReadOutcome {
  std::vector<Bytes> chunks;
  int error = 0;       // errno of a failed read
  bool short_file = false;
};

// Up to `count` chunks from the current position, never past the announced size.
ReadOutcome read_chunks(int fd, std::uint32_t count, std::uint64_t offset, std::uint64_t size, std::uint64_t chunk) {
  ReadOutcome out;
  out.chunks.reserve(count);
  while (out.chunks.size() < count && offset < size) {
    // The last chunk is cut to what remains: with chunk 100, offset 200 and size 250 the buffer is
    // 50 bytes. Bytes appended to the file after the offer are therefore not sent.
    Bytes buf(static_cast<std::size_t>(std::min(chunk, size - offset)));
    const ssize_t n = read_some(fd, buf.data(), buf.size());
    if (n < 0) {
      out.error = errno;
      break;
    }
    // End of file before the announced size: the file has shrunk since it was opened.
    if (n == 0) {
      out.short_file = true;
      break;
    }
    // A short read gives a smaller chunk, not an error. The offset moves by what was really read,
    // so the next chunk starts right behind it.
    buf.resize(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    out.chunks.push_back(std::move(buf));
  }
  return out;
}

// Both sides use "file.complete": here the sender says all bytes are out, while on_file_complete
// answers with the receiver's verdict.
ControlMessage sender_complete(const std::string& id, const std::string& name) {
  return control_message("file.complete", {{"ok", true}, {"saved_as", name}, {"transfer_id", id}});
}

ControlMessage refused(const std::string& id, std::string_view reason) {
  return control_message("file.accept", {{"accepted", false}, {"reason", reason}, {"transfer_id", id}});
}

ControlMessage failed_complete(const std::string& id, std::string_view reason) {
  return control_message("file.complete", {{"ok", false}, {"reason", reason}, {"transfer_id", id}});
}

}  // namespace

// Reads a decimal size sent by the peer, with one optional leading plus. Empty text, any other
// character and a value beyond 64 bits all give 0, so a caller can't tell these from a real zero.
std::uint64_t parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 lowers the
    // limit to 1844674407370955160 and returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// ---- sending ----

ControlMessage register_file_offer(TransferRegistry& registry, std::string transfer_id, const fs::path& path,
                                   OpenedFile opened, std::string hash) {
  std::string name = path.has_filename() ? file_name_text(path) : std::string("archivo");
  const std::uint64_t size = opened.size;
  // An offer under an id already in use replaces the older entry. The size was copied out above
  // and the name is copied here, since the message below still needs both.
  registry.outgoing.insert_or_assign(transfer_id, OutgoingTransfer{name, std::move(opened.file), size, 0, 0,
                                                                   kChunkSize, 0});
  return control_message("file.offer", {{"chunk_size", kChunkSize},
                                        {"hash", hash},
                                        {"name", name},
                                        {"purpose", "transfer"},
                                        {"size", decimal(size)},
                                        {"transfer_id", transfer_id}});
}

// Fills the free part of the window with chunks, and adds the completion message once the last
// announced byte is among them. An unknown id gives an empty list, not an error. Chunks are read
// from the descriptor's current position, so that position has to agree with the entry's offset
// when this is called.
rt::Task<Result<std::vector<ControlOutput>>> pump_file_chunks(TransferRegistry& registry, std::string transfer_id) {
  std::vector<ControlOutput> out;
  auto it = registry.outgoing.find(transfer_id);
  if (it == registry.outgoing.end()) co_return out;

  OutgoingTransfer& t = it->second;
  // Guards the unsigned subtraction: a full window must give 0, not a huge count.
  const std::uint32_t room = t.in_flight < kWindow ? kWindow - t.in_flight : 0;
  if (room > 0 && t.offset < t.size) {
    // This copy keeps the file open while the worker reads, even if the entry is erased meanwhile.
    // It also identifies the entry after the wait.
    auto file = t.file;
    auto work = [file, room, offset = t.offset, size = t.size, chunk = t.chunk_size] {
      return read_chunks(file->get(), room, offset, size, chunk);
    };
    ReadOutcome read = co_await run_blocking(std::move(work));
    it = registry.outgoing.find(transfer_id);
    // The transfer may have been cancelled, or its id offered again with another file, during the
    // read. The chunks then belong to nobody and are dropped.
    if (it == registry.outgoing.end() || it->second.file != file) co_return std::vector<ControlOutput>{};
    OutgoingTransfer& cur = it->second;
    if (read.error != 0 || read.short_file) {
      // Sending a gap or waiting forever for bytes that will not come helps no one.
      const std::string name = cur.name;
      registry.outgoing.erase(it);
      if (read.error != 0)
        co_return fail(Error(fmt::format("no se pudo leer el archivo {}", name), system_error(read.error)));
      co_return fail(fmt::format("el archivo {} es más corto de lo que se anunció", name));
    }
    // One more slot for the completion message.
    out.reserve(read.chunks.size() + 1);
    for (auto& bytes : read.chunks) {
      out.push_back({control_message("file.chunk",
                                     {{"offset", decimal(cur.offset)}, {"seq", cur.seq}, {"transfer_id", transfer_id}}),
                     std::move(bytes)});
      // The header above carries the offset before this step. Chunks of 100 and 50 bytes from
      // offset 200 are labelled 200 and 300, and the entry ends at 350. The size comes from out
      // because bytes has been moved from.
      cur.offset += out.back().raw->size();
      cur.seq += 1;
      cur.in_flight += 1;
    }
    it = registry.outgoing.find(transfer_id);
  }
  // Completion follows the last chunk without waiting for its acks. An empty file gets here on the
  // first call, as 0 >= 0, and sends only this message.
  if (it->second.offset >= it->second.size) {
    out.push_back({sender_complete(transfer_id, it->second.name), std::nullopt});
    registry.outgoing.erase(it);
  }
  co_return out;
}

rt::Task<Result<std::vector<ControlOutput>>> on_file_ack(TransferRegistry& registry, std::string transfer_id) {
  auto it = registry.outgoing.find(transfer_id);
  if (it != registry.outgoing.end()) {
    OutgoingTransfer& t = it->second;
    // One ack stands for kAckRelease chunks, the number after which on_file_chunk sends one.
    // Clamped at 0, so a surplus ack can't wrap the counter and close the window.
    t.in_flight = t.in_flight > kAckRelease ? t.in_flight - kAckRelease : 0;
    if (t.offset >= t.size) {
      std::vector<ControlOutput> out;
      out.push_back({sender_complete(transfer_id, t.name), std::nullopt});
      registry.outgoing.erase(it);
      co_return out;
    }
  }
  co_return co_await pump_file_chunks(registry, std::move(transfer_id));
}

// Hands the entry to the caller. A pump still waiting on its read finds the id gone and returns
// nothing.
std::optional<OutgoingTransfer> remove_outgoing_transfer(TransferRegistry& registry, const std::string& transfer_id) {
  auto node = registry.outgoing.extract(transfer_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// ---- receiving ----

namespace {

// on_file_offer tests the flags in the order unsafe_folder, no_space, create_failed; with none
// set, the peer is told the name is unusable.
struct OfferRefusal {
  bool create_failed = false;  // else the name, the folder or the numbering
  fs::path partial_path;
  Error error;
  bool no_space = false;
  bool unsafe_folder = false;
};

// Room the disk keeps beyond an offered file and what the open transfers still have to write,
// for everything else on it.
constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{64} << 20;

// Wants room for the file, for everything already promised and for the margin: 10 MiB offered with
// 20 MiB promised needs 94 MiB free.
bool fits(std::optional<std::uint64_t> available, std::uint64_t size, std::uint64_t promised) {
  if (!available) return true;  // unknown: the writes say so if it does not fit
  std::uint64_t need = size;
  for (const std::uint64_t more : {promised, kFreeSpaceMargin}) {
    // The size is the peer's claim and may be close to UINT64_MAX; a wrapped sum would look small
    // and pass.
    if (need > UINT64_MAX - more) return false;
    need += more;
  }
  return need <= *available;
}

// The folder is returned even when dest is a refusal, so a folder opened for a refused offer can
// be kept for the next one.
struct Prepared {
  std::shared_ptr<const DownloadsFolder> folder;
  std::expected<PartialFile, OfferRefusal> dest = std::unexpected(OfferRefusal{});
};

// Blocking: opens the folder unless it is open already, then makes the partial file in it.
Prepared prepare_destination(const fs::path& path, std::shared_ptr<const DownloadsFolder> folder,
                             const std::string& name, std::uint64_t size, std::uint64_t promised,
                             const FreeSpaceProbe& free_space) {
  Prepared out;
  if (!folder) {
    auto opened = open_downloads_folder(path);
    if (!opened) {
      FolderFailure& f = opened.error();
      out.dest = std::unexpected(OfferRefusal{false, {}, std::move(f.error), false, f.unsafe});
      return out;
    }
    folder = std::make_shared<const DownloadsFolder>(std::move(*opened));
  }
  out.folder = folder;
  // Checked before the partial file is created, so an offer refused for space leaves nothing
  // behind to remove.
  if (!fits(free_space(*folder), size, promised)) {
    out.dest = std::unexpected(OfferRefusal{false, {}, Error(std::string(kNoRoom)), true});
    return out;
  }
  auto partial = create_partial_file(*folder, name);
  if (!partial) {
    auto& f = partial.error();
    out.dest = std::unexpected(
        OfferRefusal{f.kind == PartialFailure::Kind::CreateFailed, std::move(f.partial_path), std::move(f.error)});
    return out;
  }
  out.dest = std::move(*partial);
  return out;
}

// Bytes the open incoming transfers of every session have been promised and not yet written,
// but those of the transfer `replaced` (an offer under its id takes its place).
std::uint64_t still_promised(const TransferRegistry& registry, const std::string& replaced) {
  // Writer tasks lower both counters while these lines run, so the two loads may not match and the
  // subtraction is clamped. With 300 promised in total and 100 of it by the replaced transfer, 200
  // is left.
  const std::uint64_t total = IncomingFile::outstanding_everywhere();
  auto it = registry.incoming.find(replaced);
  if (it == registry.incoming.end()) return total;
  const std::uint64_t own = it->second.file->outstanding();
  return total > own ? total - own : 0;
}

// The transfer is over without a file: what is still queued is dropped, the partial file goes.
void discard(IncomingTransfer& t) {
  // cancel() doesn't wait for the writer: a batch already being written goes on into the open
  // descriptor while the name is removed.
  t.file->cancel();
  remove_partial_file(*t.folder, t.partial_path);
}

}  // namespace

rt::Task<ControlMessage> on_file_offer(TransferRegistry& registry, FileOffer offer) {
  // An offer that reuses an open id takes that entry's place instead of adding one, so it is let
  // through at the limit.
  if (registry.incoming.size() >= kMaxIncoming && !registry.incoming.contains(offer.transfer_id)) {
    log::warn(kTarget, "demasiadas transferencias a la vez", {{"transfer", offer.transfer_id}, {"nombre", offer.name}});
    co_return refused(offer.transfer_id, kTooMany);
  }
  auto usable = sanitize_file_name(offer.name);
  std::expected<PartialFile, OfferRefusal> dest = std::unexpected(OfferRefusal{});
  if (!usable) {
    dest = std::unexpected(OfferRefusal{false, {}, usable.error()});
  } else {
    // Everything is captured by value, and still_promised runs here, before the wait: the worker
    // never touches the registry, which other handlers may change meanwhile.
    auto work = [path = registry.downloads_dir, folder = registry.folder, name = *usable,
                 size = parse_size(offer.size), promised = still_promised(registry, offer.transfer_id),
                 free_space = registry.free_space] {
      return prepare_destination(path, folder, name, size, promised, free_space);
    };
    Prepared prepared = co_await run_blocking(std::move(work));
    // Another offer may have stored a folder during the wait; the one stored first stays.
    if (prepared.folder && !registry.folder) registry.folder = prepared.folder;
    dest = std::move(prepared.dest);
  }
  if (!dest) {
    const OfferRefusal& r = dest.error();
    if (r.unsafe_folder) {
      log::warn(kTarget, "carpeta de descargas rechazada",
                {{"carpeta", registry.downloads_dir.string()}, {"error", r.error.to_string()}});
      co_return refused(offer.transfer_id, r.error.to_string());
    }
    if (r.no_space) {
      log::warn(kTarget, "no hay lugar para el archivo", {{"transfer", offer.transfer_id}, {"tamaño", offer.size}});
      co_return refused(offer.transfer_id, kNoRoom);
    }
    // The path and the system error go to the log only; the peer gets a general reason.
    if (r.create_failed) {
      log::warn(kTarget, "no se pudo crear el archivo",
                 {{"ruta", r.partial_path.string()}, {"error", r.error.to_string()}});
      co_return refused(offer.transfer_id, "no se pudo crear el archivo en el destino");
    }
    log::warn(kTarget, "nombre de archivo rechazado", {{"nombre", offer.name}, {"error", r.error.to_string()}});
    co_return refused(offer.transfer_id, kUnusableName);
  }

  log::info(kTarget, "aceptando un archivo",
             {{"transfer", offer.transfer_id}, {"nombre", offer.name}, {"destino", dest->final_path.string()}});
  // From here the announced size counts as promised, so later offers are measured against it.
  auto file = std::make_shared<IncomingFile>(std::move(dest->fd), parse_size(offer.size));
  IncomingTransfer t{registry.folder, std::move(dest->final_path), std::move(dest->partial_path), std::move(*usable), offer.hash,
                     std::move(file), parse_size(offer.size), 0, 0};
  // Assigning over the old entry would leave its partial file on disk, so it is discarded first.
  if (auto old = registry.incoming.find(offer.transfer_id); old != registry.incoming.end()) discard(old->second);
  registry.incoming.insert_or_assign(offer.transfer_id, std::move(t));
  co_return control_message("file.accept", {{"accepted", true}, {"resume_from", 0}, {"transfer_id", offer.transfer_id}});
}

// Returns an ack when one is due and nothing otherwise. A chunk for an unknown id is ignored,
// since it may still be on its way after a cancel.
rt::Task<Result<std::optional<ControlMessage>>> on_file_chunk(TransferRegistry& registry, std::string transfer_id,
                                                              Bytes bytes) {
  auto it = registry.incoming.find(transfer_id);
  if (it == registry.incoming.end()) co_return std::optional<ControlMessage>{};
  const std::uint64_t len = bytes.size();
  // Compares with what is left, because received + len could overflow. With size 100 and 90
  // received, a chunk of 11 exceeds the remaining 10 and ends the transfer.
  if (len > it->second.size - std::min(it->second.size, it->second.received)) {
    cancel_transfer(registry, transfer_id);
    co_return fail(fmt::format("el archivo {} mandó más bytes de los que prometió", transfer_id));
  }
  auto file = it->second.file;
  // Writes happen behind this handler, so an error seen here comes from an earlier chunk. One that
  // strikes after the last chunk is caught in on_file_complete.
  if (const int err = file->first_error(); err != 0) {
    log::warn(kTarget, "no se pudo escribir el archivo",
              {{"transfer", transfer_id}, {"ruta", it->second.partial_path.string()}, {"error", text::errno_text(err)}});
    cancel_transfer(registry, transfer_id);
    co_return fail(Error(std::string(kWriteFailed), system_error(err)));
  }
  // An empty chunk isn't queued but still counts towards the next ack. len was taken earlier
  // because the bytes are moved away here.
  if (len > 0) {
    co_await file->write(std::move(bytes));
    // The wait for room in the queue may have let a cancel or a new offer in; counting this chunk
    // on another transfer would spoil its total.
    it = registry.incoming.find(transfer_id);
    if (it == registry.incoming.end() || it->second.file != file) co_return std::optional<ControlMessage>{};
  }
  IncomingTransfer& t = it->second;
  // Counts bytes handed to the queue, so an ack doesn't mean they are on disk.
  t.received += len;
  if (++t.chunks_since_ack < kAckRelease) co_return std::optional<ControlMessage>{};
  t.chunks_since_ack = 0;
  co_return control_message("file.ack",
                            {{"received_bytes", decimal(t.received)}, {"transfer_id", transfer_id}, {"window", kWindow}});
}

rt::Task<ControlMessage> on_file_complete(TransferRegistry& registry, std::string transfer_id) {
  // Taken out before the first wait: late chunks, a cancel or the registry's destructor no longer
  // find this transfer, and its partial file is this function's to move or remove.
  auto node = registry.incoming.extract(transfer_id);
  if (node.empty()) co_return failed_complete(transfer_id, "no hay ninguna transferencia con ese id");
  IncomingTransfer t = std::move(node.mapped());

  // Waits until the writer has emptied its queue and closed the file. Only then are the digest and
  // first_error() final and the file ready to be moved.
  const auto digest = co_await t.file->finish();
  struct Outcome {
    bool verified = false;
    // Starts as a failure, so a move that was never tried can't pass for a saved file.
    Result<fs::path> saved = fail("");
  };
  // The work owns what it touches: it may outlive this frame if the attempt is cancelled.
  auto work = [folder = t.folder, partial = t.partial_path, final_path = t.final_path, name = t.name,
               verified = digest && digest_b64(*digest) == t.hash && t.received == t.size] {
    Outcome o;
    o.verified = verified;
    if (o.verified) o.saved = move_into_place(*folder, partial, final_path, name);
    // Nothing but a saved file stays: a partial file would hold the disk for no one.
    if (!o.verified || !o.saved) remove_partial_file(*folder, partial);
    return o;
  };
  Outcome out = co_await run_blocking(std::move(work));

  // Tested before verified: a failed write also leaves no digest, and would otherwise be reported
  // as content that doesn't match.
  if (const int err = t.file->first_error(); err != 0) {
    log::warn(kTarget, "no se pudo escribir el archivo",
              {{"transfer", transfer_id}, {"ruta", t.partial_path.string()}, {"error", text::errno_text(err)}});
    co_return failed_complete(transfer_id, Error(std::string(kWriteFailed), system_error(err)).to_string());
  }
  if (!out.verified) {
    log::warn(kTarget, "el archivo llegó incompleto o corrupto", {{"transfer", transfer_id}});
    co_return failed_complete(transfer_id, "el contenido no coincide con lo que se anunció");
  }
  if (!out.saved) {
    log::warn(kTarget, "no se pudo renombrar el archivo terminado", {{"error", out.saved.error().to_string()}});
    co_return failed_complete(transfer_id, "no se pudo guardar el archivo");
  }
  // Taken from the path move_into_place returned, so the sender learns the name really used.
  const std::string saved = file_name_text(*out.saved);
  log::info(kTarget, "archivo recibido", {{"transfer", transfer_id}, {"guardado", saved}, {"bytes", t.received}});
  co_return control_message("file.complete", {{"ok", true}, {"saved_as", saved}, {"transfer_id", transfer_id}});
}

// Looks at incoming transfers only; an id that is merely being sent gives false.
bool transfer_lookup(const TransferRegistry& registry, const std::string& transfer_id) {
  return registry.incoming.contains(transfer_id);
}

// Ends the id in both directions; an unknown id changes nothing. The peer isn't told from here.
void cancel_transfer(TransferRegistry& registry, const std::string& transfer_id) {
  if (auto node = registry.incoming.extract(transfer_id); !node.empty()) discard(node.mapped());
  registry.outgoing.erase(transfer_id);
}

// Transfers still open will not be finished, so their partial files go too. Completed ones were
// already taken out of the map.
TransferRegistry::~TransferRegistry() {
  for (auto& [id, t] : incoming) discard(t);
}

std::optional<std::uint64_t> available_space(const DownloadsFolder& folder) {
  struct statvfs st {};
  if (::fstatvfs(folder.fd.get(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged users: 1000 blocks of 4096 give
  // 4096000. The cast makes the product 64 bits wide. When the call fails, the empty result makes
  // fits() accept the offer.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Unlike cancel_transfer, this neither cancels the writer nor removes the partial file; both pass
// to the caller with the entry.
std::optional<IncomingTransfer> remove_incoming_transfer(TransferRegistry& registry, const std::string& transfer_id) {
  auto node = registry.incoming.extract(transfer_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace vostel::agent::session
