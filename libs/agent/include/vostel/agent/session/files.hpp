#pragma once
// Names of received files: turning a name chosen on the device into one that is safe to create
// in the downloads folder, picking a free final name, and the partial file that holds the bytes
// until they are verified.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vostel/agent/session/unique_fd.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::agent::session {

// Text of every rejected name.
inline constexpr std::string_view kUnusableName = "el nombre del archivo no es utilizable";
inline constexpr std::string_view kPartialSuffix = ".parcial";

// The last path component of the offered name, trimmed, without forbidden, control or
// bidirectional-control characters, not a reserved device name, cut to about 200 bytes on a
// character boundary. Fails with kUnusableName. Names that are not valid UTF-8 are rejected.
Result<std::string> sanitize_file_name(std::string_view offered);

// `name` itself (n = 0) or its numbered alternative "stem (n).ext" (n = 1..999).
std::string numbered_name(std::string_view name, unsigned n);

// The first of `name`, "stem (1).ext" ... "stem (999).ext" inside `folder` at which no entry exists
// (a dangling symlink counts as an entry). Fails with "ya hay demasiados archivos con el nombre {}".
// Only inspects the folder.
Result<std::filesystem::path> choose_destination(const std::filesystem::path& folder, std::string_view name);

// `final_path` with ".parcial" appended to its last component.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path);

// The downloads folder, opened once: every file of a transfer is made, renamed and removed
// relative to this descriptor, so the folder cannot be swapped under a transfer.
struct DownloadsFolder {
  std::filesystem::path path;
  UniqueFd fd;  // O_DIRECTORY, opened without following a symlink
};

// Text sent to the device, and shown to the user, when the folder is not safe to write in.
inline constexpr std::string_view kUnsafeFolder = "la carpeta de descargas no es segura";

struct FolderFailure {
  bool unsafe = false;  // the folder exists but is not this user's alone; else it cannot be made
  Error error;          // "creando {folder}" with the system's cause, or kUnsafeFolder with why
};

// Creates the folder if missing (parents as usual, the folder itself 0700) and opens it. Refused
// (unsafe) when it is a symlink, is owned by another user, or its group or others may write in
// it: another user could read, replace or plant files there. Anything else in its place (a file)
// is a folder that cannot be made.
std::expected<DownloadsFolder, FolderFailure> open_downloads_folder(const std::filesystem::path& path);

// A freshly created, empty partial file and the final path it belongs to.
struct PartialFile {
  std::filesystem::path final_path;
  std::filesystem::path partial_path;
  UniqueFd fd;  // write access
};

struct PartialFailure {
  enum class Kind { NoFreeName, CreateFailed } kind;
  std::filesystem::path partial_path;  // the path that could not be created (CreateFailed)
  Error error;
};

// Picks a destination as choose_destination does and creates its partial file exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW). A name whose partial file already exists (another running
// transfer, a leftover or a planted file or symlink) is skipped like a taken final name, so two
// transfers never share a partial file and nothing existing is followed or truncated.
std::expected<PartialFile, PartialFailure> create_partial_file(const DownloadsFolder& folder, std::string_view name);

// Renames the verified partial file to `final_path` without ever replacing an existing entry;
// when `final_path` was taken meanwhile, the next free numbered alternative of `name` in the
// same folder is used. Returns the path the file now has.
Result<std::filesystem::path> move_into_place(const DownloadsFolder& folder, const std::filesystem::path& partial_path,
                                              const std::filesystem::path& final_path, std::string_view name);

// Deletes a partial file of the folder; a failure is ignored.
void remove_partial_file(const DownloadsFolder& folder, const std::filesystem::path& partial_path);

// Text of the last path component, invalid UTF-8 replaced by U+FFFD.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace vostel::agent::session
