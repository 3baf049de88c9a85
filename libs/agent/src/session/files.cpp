/*
 * Carries a received file from an offered name to its final place in the downloads folder. The
 * name is first reduced to one usable path component, then a partial file is created under a free
 * numbered name, and at the end it is renamed into place without replacing anything. Creating,
 * moving and removing work relative to the descriptor that open_downloads_folder checked, so they
 * stay in that directory even if its path later leads elsewhere. Names can be taken between steps,
 * so the final say lies with system calls that refuse an existing target, not with the earlier
 * lookups.
 */
#include "vostel/agent/session/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "vostel/runtime/text.hpp"
#include "vostel/runtime/utf8.hpp"

namespace vostel::agent::session {
namespace fs = std::filesystem;

namespace {

// Counted in UTF-8 bytes, before a number or kPartialSuffix is added.
constexpr std::size_t kMaxNameBytes = 200;
// Number 0 is the plain name, so up to 1000 names are tried.
constexpr unsigned kMaxAlternative = 999;

bool is_removed(char32_t c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      break;
  }
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // Bidirectional controls would let a name display as something it is not.
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Expects the part before the first dot and compares it whole: "con" from "con.txt" matches,
// "console" does not.
bool is_reserved_device(std::string_view head) {
  static constexpr std::string_view kReserved[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // No non-ASCII letter upper-cases into one of these names' letters, so ASCII folding suffices.
  std::string upper(head);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (auto r : kReserved)
    if (upper == r) return true;
  return false;
}

// Offsets are bytes into the decoded view, so the original bytes can be copied without encoding
// them again.
struct Decoded {
  char32_t cp;
  std::size_t begin;
  std::size_t len;
};

// lstat does not follow links, so a dangling symbolic link still counts as a taken name.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> sanitize_file_name(std::string_view offered) {
  const auto reject = [] { return fail(std::string(kUnusableName)); };

  // Both separators count on every platform. An offer ending in one leaves an empty name, rejected
  // after trimming.
  const auto cut = offered.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? offered : offered.substr(cut + 1);

  std::vector<Decoded> chars;
  for (std::size_t i = 0; i < last.size();) {
    const auto st = utf8::next(last, i);
    if (!st.valid) return reject();
    chars.push_back({st.cp, i, st.len});
    i += st.len;
  }
  std::size_t first = 0, end = chars.size();
  while (first < end && text::is_white_space(chars[first].cp)) ++first;
  while (end > first && text::is_white_space(chars[end - 1].cp)) --end;

  std::string trimmed;
  for (std::size_t k = first; k < end; ++k) trimmed.append(last.substr(chars[k].begin, chars[k].len));
  // NUL has to be caught here, because is_removed would drop it silently below.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos || trimmed == "." || trimmed == "..")
    return reject();

  std::string name;
  for (std::size_t k = first; k < end; ++k)
    if (!is_removed(chars[k].cp)) name.append(last.substr(chars[k].begin, chars[k].len));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return reject();

  // Checked after the stripping, or "CO?N" would pass and then become "CON".
  if (is_reserved_device(std::string_view(name).substr(0, name.find('.')))) return reject();

  // The result may run slightly over the limit: 199 ASCII bytes followed by a 3-byte character
  // keep 202 bytes.
  if (name.size() > kMaxNameBytes) {
    // Keep every character that begins before the limit, whole.
    std::size_t keep = 0;
    while (keep < kMaxNameBytes) keep += utf8::next(name, keep).len;
    name.resize(keep);
  }
  return name;
}

// The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar (2).gz". A leading dot
// does not start an extension, so ".profile" with 1 gives ".profile (1)".
std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Looks without reserving: the returned path can be taken before the caller uses it.
Result<fs::path> choose_destination(const fs::path& folder, std::string_view name) {
  for (unsigned n = 0; n <= kMaxAlternative; ++n) {
    fs::path candidate = folder / numbered_name(name, n);
    if (!entry_exists(candidate)) return candidate;
  }
  return fail(fmt::format("ya hay demasiados archivos con el nombre {}", name));
}

// `+=` appends to the file name without a separator, so the partial file sits beside the final
// one.
fs::path partial_path_for(const fs::path& final_path) {
  fs::path out = final_path;
  out += std::string(kPartialSuffix);
  return out;
}

std::expected<DownloadsFolder, FolderFailure> open_downloads_folder(const fs::path& path) {
  auto cannot_create = [&](int err) {
    return std::unexpected(FolderFailure{false, Error(fmt::format("creando {}", path.string()), Error(text::errno_text(err)))});
  };
  auto unsafe = [&](std::string_view why) {
    return std::unexpected(FolderFailure{true, Error(std::string(kUnsafeFolder), Error(std::string(why)))});
  };
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(FolderFailure{false, Error(fmt::format("creando {}", path.string()), Error(ec.message()))});
  // An existing entry is accepted for now; the open and the fstat below decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return cannot_create(errno);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the lstat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // O_NOFOLLOW makes the open fail on a link; this tells that case from an ordinary failure.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return unsafe("es un enlace simbólico");
    return cannot_create(err);
  }
  // Owns the descriptor from here on, so the error returns below close it. The checks use fstat on
  // it rather than the path, and therefore judge the very directory later calls work in.
  DownloadsFolder folder{path, UniqueFd(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_create(errno);
  if (st.st_uid != ::geteuid()) return unsafe("es de otro usuario");
  // Mode 0755 passes; 0775 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafe("otros usuarios pueden escribir en ella");
  return folder;
}

namespace {

bool entry_exists_in(const DownloadsFolder& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::expected<PartialFile, PartialFailure> create_partial_file(const DownloadsFolder& folder, std::string_view name) {
  for (unsigned n = 0; n <= kMaxAlternative; ++n) {
    const std::string final_name = numbered_name(name, n);
    if (entry_exists_in(folder, final_name)) continue;
    const std::string partial_name = final_name + std::string(kPartialSuffix);
    // O_EXCL makes the check and the creation one step, so two transfers cannot share a partial
    // file. If "a.txt" exists and the partial file of "a (1).txt" does too, the result is "a
    // (2).txt".
    const int fd = ::openat(folder.fd.get(), partial_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return PartialFile{folder.path / final_name, folder.path / partial_name, UniqueFd(fd)};
    const int err = errno;
    if (err == EEXIST) continue;
    return std::unexpected(
        PartialFailure{PartialFailure::Kind::CreateFailed, folder.path / partial_name, Error(text::errno_text(err))});
  }
  return std::unexpected(PartialFailure{PartialFailure::Kind::NoFreeName, {},
                                        Error(fmt::format("ya hay demasiados archivos con el nombre {}", name))});
}

namespace {

// 0 or the errno; never replaces `to`. Both names are inside the folder.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EEXIST must reach the caller, which answers it with another number; just these two codes lead
  // to the link fallback.
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: linkat() refuses an existing target just the same.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

}  // namespace

// Takes the file names alone from both paths and resolves them through the folder's descriptor.
Result<fs::path> move_into_place(const DownloadsFolder& folder, const fs::path& partial_path, const fs::path& final_path,
                                 std::string_view name) {
  const int dir = folder.fd.get();
  const std::string from = partial_path.filename().native();
  const std::string first = final_path.filename().native();
  int err = rename_no_replace(dir, from, first);
  if (err == 0) return folder.path / first;
  if (err != EEXIST) return fail(text::errno_text(err));
  // Counts from 0 again, since `first` may itself carry a number and a lower name may have become
  // free.
  for (unsigned n = 0; n <= kMaxAlternative; ++n) {
    const std::string candidate = numbered_name(name, n);
    if (candidate == first || entry_exists_in(folder, candidate)) continue;
    err = rename_no_replace(dir, from, candidate);
    if (err == 0) return folder.path / candidate;
    // EEXIST here means the name was taken after the lookup, so the loop moves on.
    if (err != EEXIST) return fail(text::errno_text(err));
  }
  return fail(fmt::format("ya hay demasiados archivos con el nombre {}", name));
}

void remove_partial_file(const DownloadsFolder& folder, const fs::path& partial_path) {
  ::unlinkat(folder.fd.get(), partial_path.filename().c_str(), 0);
}

// Meant for text: bytes that are not valid UTF-8 are replaced, so the result may not match the
// name on disk.
std::string file_name_text(const fs::path& path) { return utf8::lossy(path.filename().native()); }

}  // namespace vostel::agent::session
