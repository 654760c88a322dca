#pragma once
// Every file the engine and the application write goes through here, so that no write lands
// anywhere but where it was meant to, whatever was planted in the folder beforehand:
//
//   - a file is never opened through a link at its name (O_NOFOLLOW), and a name that is taken
//     by a hard link to a file elsewhere is never written through either: whole files are
//     written to a temporary name created exclusively (O_EXCL, a random part no other writer
//     can guess) in the target's own folder and renamed over the target, which replaces
//     whatever stood at the name (a file, a link) without touching what a link pointed to;
//   - with `FileWrite::within` set (the data folder), the target must lie inside that folder,
//     and every folder from it down to the target's own is entered without following a link,
//     so a folder swapped for a link to elsewhere is refused instead of written into.
//
// Whole files are flushed before the rename and the folder after it, so a reader sees the old
// content or the new one, never half a file, and the rename survives a crash. Thread-safe for
// distinct targets; writers of one target serialise themselves.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/owned_fd.h"

namespace glimmerbox::base {

// How a file is written.
struct FileWrite {
  mode_t mode = 0644;  // the file's mode exactly, whatever the umask says (0600 for secrets)
  // The folder the target must lie in, reached from it through real folders only (the folder
  // itself may be a link: a data folder moved to another disk). Empty: the target's folder is
  // taken as it is.
  std::filesystem::path within;
  // Whole files are flushed to the disk before they replace the old one; a cache that can
  // make its files again skips that.
  bool durable = true;
};

// Failures name the file and the cause: kIo for the file system's own errors;
// kPermissionDenied "refusing to write <target>: <folder> is not a real folder inside <within>"
// when a folder on the way is a link or no folder; kInvalidInput "refusing to write <target>:
// it lies outside <within>". A temporary file is removed on failure.

// Replaces the whole file with `content`.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                                        mode_t mode = 0644);
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                                        const FileWrite& how);

// Writes `content` as a new file only while its name is free: a file or a link already there
// is kAlreadyExists and left as it is. The file appears whole or not at all.
[[nodiscard]] Result<void> create_file(const std::filesystem::path& target, std::string_view content,
                                       const FileWrite& how = {});

// Replaces `target` with a copy of the bytes of `source` (read as it is named, links followed:
// choosing the source is the caller's part).
[[nodiscard]] Result<void> copy_file_replacing(const std::filesystem::path& source,
                                               const std::filesystem::path& target, const FileWrite& how = {});

// A whole file written piece by piece (downloads, indexes, encoders handed a descriptor), then
// put in place by commit(). Dropped before commit(), it removes its temporary file and the
// target is unchanged. Not thread-safe; movable.
class FileReplacement {
 public:
  [[nodiscard]] static Result<FileReplacement> begin(const std::filesystem::path& target, const FileWrite& how = {});
  // With a temporary name others may watch (a download's "<target>.part", whose size shows
  // its progress): whatever stands at that name is removed first (a link as a link), then the
  // name is created exclusively, so nothing planted there is written through.
  [[nodiscard]] static Result<FileReplacement> begin_named(const std::filesystem::path& target,
                                                           std::string_view temporary_suffix,
                                                           const FileWrite& how = {});
  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  // The temporary file, for writers that take a descriptor; valid until commit().
  [[nodiscard]] int fd() const { return file_.get(); }
  // Its path, for writers that take a name; valid until commit().
  [[nodiscard]] std::filesystem::path temporary_path() const;
  // Its path for a child process that writes by name (an encoder): through this process's
  // descriptor of the folder entered at begin() ("/proc/<pid>/fd/<n>/<name>"), so no folder on
  // the way is looked up by its name again, and one swapped for a link since is not followed.
  // Valid while this object lives and until commit().
  [[nodiscard]] std::filesystem::path child_path() const;
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Flushes, closes and renames over the target, then flushes the folder.
  [[nodiscard]] Result<void> commit();

 private:
  FileReplacement() = default;
  void discard();

  OwnedFd folder_;
  OwnedFd file_;
  bool durable_ = true;
  std::filesystem::path target_;
  std::string temporary_;  // name in the target's folder; empty once renamed or removed
};

// A new file for a writer that streams into it (snapshots, recordings): created exclusively,
// so a name already taken (a file, a link) is kAlreadyExists.
[[nodiscard]] Result<OwnedFd> create_new_file(const std::filesystem::path& target, const FileWrite& how = {});

// A new file at a fixed name of the writer's own (the vault's staged copies, whose names its
// journal knows): whatever stands at the name is removed first (a link as a link), then the
// name is created exclusively, so nothing planted there is written through.
[[nodiscard]] Result<OwnedFd> create_fresh_file(const std::filesystem::path& target, const FileWrite& how = {});

// A file appended to (created when missing; logs): never opened through a link, and a file
// that has other names too (a hard link to it from elsewhere) is refused (kPermissionDenied).
[[nodiscard]] Result<OwnedFd> open_for_append(const std::filesystem::path& target, const FileWrite& how = {});

// A new file of a free name "<prefix><6 random letters or digits><suffix>" in `folder`
// (temporary inputs of a child process).
struct UniqueFile {
  std::filesystem::path path;
  OwnedFd fd;
};
[[nodiscard]] Result<UniqueFile> create_unique_file(const std::filesystem::path& folder, std::string_view prefix,
                                                    std::string_view suffix, const FileWrite& how = {});

// Creates `dir` and its missing parents below `within` (mode 0755 and the umask), entering
// each folder on the way without following a link: a link where a folder should be is
// refused as FileWrite::within describes, and nothing is created where it points. `within`
// itself is made when missing. With `within` empty, std::filesystem::create_directories.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& dir, const std::filesystem::path& within);

// A new folder "<prefix><6 random letters or digits>" in `parent`, mode 0700 exactly (private
// work folders of one task): `parent` and its missing parents are made as create_folders makes
// them, bounded by `within` alike. Its path.
[[nodiscard]] Result<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent,
                                                                 std::string_view prefix,
                                                                 const std::filesystem::path& within);

// Creates `dir` and its missing parents, each new folder with mode 0700 exactly (the umask
// cannot widen or narrow it). Folders that exist keep their mode: they may be the user's own,
// such as ~/.local/share. A failure is kIo "failed to create {what} {dir}: {cause}".
[[nodiscard]] Result<void> create_private_dirs(const std::filesystem::path& dir, std::string_view what = "folder");

// As create_private_dirs, then `dir` itself gets `mode` also when it existed: for folders that
// are ours alone and must not stay readable by others after an older version made them so.
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace glimmerbox::base
