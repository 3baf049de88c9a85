#pragma once
// File transfers of one session, in both directions.
//
// A connection attempt owns one TransferRegistry and calls these operations from its own task, one
// at a time, without locks; each returns the messages to send on "vostel/bulk", in order. Disk
// reads, writes and hashing run on the runtime's blocking pool, so the operations that touch the
// disk are awaitable; the registry must not be used by anything else while one of them is
// suspended (the attempt awaits them in turn).
//
// Sending: open_file_for_offer and hash_file_for_offer (blocking) -> register_file_offer ->
// (device "file.accept" true) pump_file_chunks -> on_file_ack per device "file.ack". At most 16 chunks of 16384 bytes are unacknowledged; each ack releases 8.
// "file.complete" follows the last chunk at once.
//
// Receiving: on_file_offer -> on_file_chunk per "file.chunk" (a "file.ack" every 8th chunk) ->
// on_file_complete when transfer_lookup is true for the id of a device "file.complete". Bytes go
// to "<final name>.parcial", created exclusively; the verified file is renamed to its final name
// without ever replacing an existing entry.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/session/control.hpp"
#include "vostel/agent/session/files.hpp"
#include "vostel/agent/session/unique_fd.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::agent::session {

inline constexpr std::uint64_t kChunkSize = 16384;
inline constexpr std::uint32_t kWindow = 16;       // chunks unacknowledged at most
inline constexpr std::uint32_t kAckRelease = 8;    // chunks released by one "file.ack"
// Incoming transfers open at once; their chunks not yet on disk together stay under
// kMaxIncoming times 4 MiB.
inline constexpr std::size_t kMaxIncoming = 8;
inline constexpr std::string_view kTooMany = "demasiadas transferencias a la vez";
inline constexpr std::string_view kNoRoom = "no hay lugar en el disco";
// Context of a failed write of a received file; the system's reason is its cause.
inline constexpr std::string_view kWriteFailed = "escribiendo el chunk";

// Bytes the disk holding the folder still has for this user; none when it cannot be told.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const DownloadsFolder& folder)>;
std::optional<std::uint64_t> available_space(const DownloadsFolder& folder);

// Payload of a received "file.offer", decoded by the session driver.
struct FileOffer {
  std::string transfer_id;
  std::string name;
  std::string size;  // decimal text
  std::string hash;  // base64 of the SHA-256, compared as text
  std::uint32_t chunk_size = 0;
  std::optional<std::string> purpose;
  std::optional<std::string> dest_path;
};

// The partial file, its running hash and the chunks still being written, with the task that
// writes them.
class IncomingFile;

struct IncomingTransfer {
  std::shared_ptr<const DownloadsFolder> folder;  // the partial file's, held while it exists
  std::filesystem::path final_path;
  std::filesystem::path partial_path;
  std::string name;  // the sanitised name: the numbering base if the final name is taken meanwhile
  std::string hash;
  std::shared_ptr<IncomingFile> file;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint32_t chunks_since_ack = 0;
};

struct OutgoingTransfer {
  std::string name;
  std::shared_ptr<UniqueFd> file;  // read access
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t seq = 0;
  std::uint64_t chunk_size = kChunkSize;
  std::uint32_t in_flight = 0;
};

class TransferRegistry {
public:
  // The folder is created only when an offer arrives.
  explicit TransferRegistry(std::filesystem::path downloads_dir) : downloads_dir(std::move(downloads_dir)) {}
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;
  // Incoming transfers still open are abandoned: their partial files are deleted.
  ~TransferRegistry();

  std::filesystem::path downloads_dir;
  // Opened by the first offer that finds it safe, then used for every file of the session.
  std::shared_ptr<const DownloadsFolder> folder;
  FreeSpaceProbe free_space = available_space;
  std::map<std::string, IncomingTransfer> incoming;
  std::map<std::string, OutgoingTransfer> outgoing;
};

// A local file opened for sending, and its length when opened.
struct OpenedFile {
  std::shared_ptr<UniqueFd> file;  // read access
  std::uint64_t size = 0;
};

// Refuses a folder, a FIFO or a device with "solo se pueden enviar archivos normales"; a path that
// cannot be opened is left to open_file_for_offer. Blocking (it looks at the disk).
Status check_sendable(const std::filesystem::path& path);

// Opens a local file for sending. Only a regular file is taken: a FIFO or a device never ends.
// Blocking (run it on the blocking pool); never waits on the file itself. Errors: "no se pudo
// abrir {path}" with the system's cause; "no se puede mandar {path}: no es un archivo regular".
Result<OpenedFile> open_file_for_offer(const std::filesystem::path& path);

// Standard base64 of the SHA-256 of the whole file; the file's position is left where it was.
// Blocking. Gives up with "cancelado" soon after `cancelled` is set, and with the system's error
// of a failed read.
Result<std::string> hash_file_for_offer(const OpenedFile& file, const std::atomic<bool>& cancelled);

// Registers an opened and hashed file under `transfer_id` (replacing, and closing, an older
// transfer of that id) and returns its "file.offer".
ControlMessage register_file_offer(TransferRegistry& registry, std::string transfer_id,
                                   const std::filesystem::path& path, OpenedFile file, std::string hash);

// Chunks while the window has room and bytes remain, then "file.complete" once everything is
// read (the transfer is then removed). Unknown id: empty list. A failed read, or a file shorter
// than offered, cancels the transfer and returns an error saying so.
rt::Task<Result<std::vector<ControlOutput>>> pump_file_chunks(TransferRegistry& registry, std::string transfer_id);

// One "file.ack" of the device: releases 8 slots, then as pump_file_chunks.
rt::Task<Result<std::vector<ControlOutput>>> on_file_ack(TransferRegistry& registry, std::string transfer_id);

std::optional<OutgoingTransfer> remove_outgoing_transfer(TransferRegistry& registry, const std::string& transfer_id);

// Always answers with one "file.accept", accepted or refused (nothing is registered then).
// Refused also when kMaxIncoming transfers are open already (kTooMany), and when the downloads
// folder's disk cannot hold the offered size, what the open incoming transfers of every session
// still have to write, and a margin (kNoRoom), and when the downloads folder is not this user's alone
// (kUnsafeFolder and why; nothing is written there). An open transfer of the same id is replaced
// and its partial file deleted.
rt::Task<ControlMessage> on_file_offer(TransferRegistry& registry, FileOffer offer);

// Appends one chunk. Unknown id: nothing. Every 8th accepted chunk: "file.ack". A chunk past
// the announced size cancels the transfer and fails with "el archivo {id} mandó más bytes de los
// que prometió". Chunks are written behind the attempt (it waits only while the writer's
// queue is full); once a write has failed, the next chunk ends the transfer (its partial file
// deleted) and fails with kWriteFailed and the system's cause.
rt::Task<Result<std::optional<ControlMessage>>> on_file_chunk(TransferRegistry& registry, std::string transfer_id,
                                                              Bytes bytes);

// Always answers with one "file.complete": saved under its final name, or the reason (after a
// failed write, kWriteFailed and the system's cause). Only a saved file is left behind.
rt::Task<ControlMessage> on_file_complete(TransferRegistry& registry, std::string transfer_id);

// True when an incoming transfer has this id.
bool transfer_lookup(const TransferRegistry& registry, const std::string& transfer_id);

// Ends the transfer of this id in both directions: the incoming one's partial file is deleted,
// the outgoing one's file closed. An unknown id changes nothing.
void cancel_transfer(TransferRegistry& registry, const std::string& transfer_id);

std::optional<IncomingTransfer> remove_incoming_transfer(TransferRegistry& registry, const std::string& transfer_id);

// The offer's size text: optional "+", then decimal digits fitting 64 bits; anything else is 0.
std::uint64_t parse_size(std::string_view text);

}  // namespace vostel::agent::session
