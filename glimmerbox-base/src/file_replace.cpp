#include "glimmerbox/base/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace glimmerbox::base {
namespace fs = std::filesystem;

namespace {

std::string cause(int err) { return std::strerror(err); }

Error io_error(std::string_view what, const fs::path& path, int err) {
  return Error(ErrorCode::kIo, std::string(what) + " " + path.string() + ": " + cause(err));
}

// `folder` opened for the *at calls, entered from `within` one level at a time without
// following a link, missing folders created on the way when `create`. Messages say "refusing
// to <verb> <subject>". Paths are compared after making them absolute and dropping "." and
// ".." lexically: the check is on the folders as the kernel walks them, one openat a level.
Result<OwnedFd> open_folder_within(const fs::path& folder, const fs::path& within, bool create, std::string_view verb,
                                   const fs::path& subject) {
  const std::string refusing = "refusing to " + std::string(verb) + " " + subject.string() + ": ";
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
  const fs::path root = fs::absolute(within, ec).lexically_normal();
  if (ec) return fail(ErrorCode::kIo, "failed to resolve " + within.string() + ": " + ec.message());
  fs::path inside = absolute.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return fail(ErrorCode::kInvalidInput, refusing + "it lies outside " + within.string());
  OwnedFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(io_error("failed to open the folder", root, errno));
  fs::path reached = root;
  for (const fs::path& part : inside) {
    if (part == "." || part.empty()) continue;
    reached /= part;
    if (create && ::mkdirat(fd.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(io_error("failed to create", reached, errno));
    }
    OwnedFd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return fail(ErrorCode::kPermissionDenied,
                    refusing + reached.string() + " is not a real folder inside " + within.string());
      }
      return fail(io_error("failed to open the folder", reached, err));
    }
    fd = std::move(next);
  }
  return fd;
}

// The folder `target` is written in, opened for the *at calls, checked against `within` as
// FileWrite describes.
Result<OwnedFd> open_target_folder(const fs::path& target, const fs::path& within) {
  std::error_code ec;
  const fs::path folder = fs::absolute(target, ec).lexically_normal().parent_path();
  if (ec) return fail(ErrorCode::kIo, "failed to resolve " + target.string() + ": " + ec.message());
  if (!within.empty()) return open_folder_within(folder, within, false, "write", target);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error("failed to open the folder", folder, errno));
  return OwnedFd(fd);
}

// Six letters or digits from the kernel's generator: a name no other writer expects.
std::string random_part() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

struct Created {
  std::string name;
  OwnedFd fd;
};

// Creates `name` in the folder `dir` exclusively (never through a link, never over anything)
// with `mode` exactly; `shown` names it in messages. kAlreadyExists when the name is taken.
Result<OwnedFd> create_named(int dir, const std::string& name, const fs::path& shown, mode_t mode) {
  OwnedFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const int err = errno;
    if (err == EEXIST) return fail(ErrorCode::kAlreadyExists, shown.string() + " exists already");
    return fail(io_error("failed to create", shown, err));
  }
  if (::fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    ::unlinkat(dir, name.c_str(), 0);
    return fail(io_error("failed to set the mode of", shown, err));
  }
  return fd;
}

// As create_named, after removing whatever stands at the name (a link as a link).
Result<OwnedFd> create_fresh_named(int dir, const std::string& name, const fs::path& shown, mode_t mode) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(io_error("failed to remove", shown, errno));
  return create_named(dir, name, shown, mode);
}

// A new file "<prefix><random><suffix>" in the folder `dir`, created exclusively with `mode`
// exactly. `where` names the folder in messages.
Result<Created> create_exclusive(int dir, const fs::path& where, std::string_view prefix, std::string_view suffix,
                                 mode_t mode) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = std::string(prefix) + random_part() + std::string(suffix);
    auto fd = create_named(dir, name, where / name, mode);
    if (fd) return Created{std::move(name), std::move(*fd)};
    if (fd.error().code != ErrorCode::kAlreadyExists) return fail(fd.error());
  }
  return fail(ErrorCode::kIo, "failed to create a temporary file in " + where.string() + ": every name tried was taken");
}

// The temporary sibling's prefix: hidden, and short enough that the whole name stays within
// the 255 bytes a name may have.
std::string temporary_prefix(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.size() > 200) name.resize(200);
  return "." + name + ".";
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (const int err = write_fully(fd, bytes); err != 0) return fail(io_error("failed to write", path, err));
  return {};
}

Result<void> check_name(const fs::path& target) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return fail(ErrorCode::kInvalidInput, "refusing to write " + target.string() + ": it names no file");
  }
  return {};
}

}  // namespace

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      durable_(other.durable_),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    durable_ = other.durable_;
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, std::string());
  }
  return *this;
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
  file_.close();
  if (!temporary_.empty() && folder_.valid()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
  temporary_.clear();
}

Result<FileReplacement> FileReplacement::begin(const fs::path& target, const FileWrite& how) {
  if (auto named = check_name(target); !named) return fail(named.error());
  auto folder = open_target_folder(target, how.within);
  if (!folder) return fail(folder.error());
  auto created = create_exclusive(folder->get(), target.parent_path(), temporary_prefix(target), ".tmp", how.mode);
  if (!created) return fail(created.error());
  FileReplacement out;
  out.folder_ = std::move(*folder);
  out.file_ = std::move(created->fd);
  out.durable_ = how.durable;
  out.target_ = target;
  out.temporary_ = std::move(created->name);
  return out;
}

Result<FileReplacement> FileReplacement::begin_named(const fs::path& target, std::string_view temporary_suffix,
                                                     const FileWrite& how) {
  if (auto named = check_name(target); !named) return fail(named.error());
  auto folder = open_target_folder(target, how.within);
  if (!folder) return fail(folder.error());
  std::string name = target.filename().string() + std::string(temporary_suffix);
  auto fd = create_fresh_named(folder->get(), name, target.parent_path() / name, how.mode);
  if (!fd) return fail(fd.error());
  FileReplacement out;
  out.folder_ = std::move(*folder);
  out.file_ = std::move(*fd);
  out.durable_ = how.durable;
  out.target_ = target;
  out.temporary_ = std::move(name);
  return out;
}

fs::path FileReplacement::temporary_path() const { return target_.parent_path() / temporary_; }

fs::path FileReplacement::child_path() const {
  return fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(folder_.get()) / temporary_;
}

Result<void> FileReplacement::write(std::string_view bytes) { return write_all(file_.get(), bytes, temporary_path()); }

Result<void> FileReplacement::commit() {
  const fs::path temporary = temporary_path();
  if (durable_ && ::fsync(file_.get()) != 0) return fail(io_error("failed to write", temporary, errno));
  if (const int err = file_.close(); err != 0) return fail(io_error("failed to write", temporary, err));
  const std::string name = target_.filename().string();
  if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name.c_str()) != 0) {
    return fail(io_error("failed to move into place", target_, errno));
  }
  temporary_.clear();
  // Without this the rename may still be lost in a crash, leaving the old file.
  if (durable_) ::fsync(folder_.get());
  return {};
}

Result<void> replace_file(const fs::path& target, std::string_view content, mode_t mode) {
  return replace_file(target, content, FileWrite{.mode = mode, .within = {}});
}

Result<void> replace_file(const fs::path& target, std::string_view content, const FileWrite& how) {
  auto replacement = FileReplacement::begin(target, how);
  if (!replacement) return fail(replacement.error());
  if (auto written = replacement->write(content); !written) return written;
  return replacement->commit();
}

Result<void> create_file(const fs::path& target, std::string_view content, const FileWrite& how) {
  if (auto named = check_name(target); !named) return fail(named.error());
  auto folder = open_target_folder(target, how.within);
  if (!folder) return fail(folder.error());
  auto created = create_exclusive(folder->get(), target.parent_path(), temporary_prefix(target), ".tmp", how.mode);
  if (!created) return fail(created.error());
  const fs::path temporary = target.parent_path() / created->name;
  struct Removal {
    int dir;
    const std::string& name;
    ~Removal() { ::unlinkat(dir, name.c_str(), 0); }
  } removal{folder->get(), created->name};
  if (auto written = write_all(created->fd.get(), content, temporary); !written) return written;
  if (::fsync(created->fd.get()) != 0) return fail(io_error("failed to write", temporary, errno));
  if (const int err = created->fd.close(); err != 0) return fail(io_error("failed to write", temporary, err));
  // A second name for the finished file: linkat never replaces a name, so the file appears
  // whole, and only while the name was free. The temporary name goes with `removal`.
  const std::string name = target.filename().string();
  if (::linkat(folder->get(), created->name.c_str(), folder->get(), name.c_str(), 0) != 0) {
    const int err = errno;
    if (err == EEXIST) return fail(ErrorCode::kAlreadyExists, target.string() + " exists already");
    return fail(io_error("failed to create", target, err));
  }
  ::fsync(folder->get());
  return {};
}

Result<void> copy_file_replacing(const fs::path& source, const fs::path& target, const FileWrite& how) {
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(io_error("failed to read", source, errno));
  auto replacement = FileReplacement::begin(target, how);
  if (!replacement) return fail(replacement.error());
  std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error("failed to read", source, errno));
    if (n == 0) break;
    if (auto written = replacement->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
  return replacement->commit();
}

Result<OwnedFd> create_new_file(const fs::path& target, const FileWrite& how) {
  if (auto named = check_name(target); !named) return fail(named.error());
  auto folder = open_target_folder(target, how.within);
  if (!folder) return fail(folder.error());
  return create_named(folder->get(), target.filename().string(), target, how.mode);
}

Result<OwnedFd> create_fresh_file(const fs::path& target, const FileWrite& how) {
  if (auto named = check_name(target); !named) return fail(named.error());
  auto folder = open_target_folder(target, how.within);
  if (!folder) return fail(folder.error());
  return create_fresh_named(folder->get(), target.filename().string(), target, how.mode);
}

Result<OwnedFd> open_for_append(const fs::path& target, const FileWrite& how) {
  if (auto named = check_name(target); !named) return fail(named.error());
  auto folder = open_target_folder(target, how.within);
  if (!folder) return fail(folder.error());
  const std::string name = target.filename().string();
  OwnedFd fd(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, how.mode));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return fail(ErrorCode::kPermissionDenied, "refusing to append to " + target.string() + ": it is a link");
    return fail(io_error("failed to open", target, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error("failed to open", target, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorCode::kPermissionDenied, "refusing to append to " + target.string() + ": not a regular file");
  }
  if (st.st_nlink > 1) {
    return fail(ErrorCode::kPermissionDenied,
                "refusing to append to " + target.string() + ": the file has another name (a hard link) elsewhere");
  }
  return fd;
}

Result<UniqueFile> create_unique_file(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                      const FileWrite& how) {
  // The folder is checked as a target inside it would be.
  auto opened = open_target_folder(folder / "x", how.within);
  if (!opened) return fail(opened.error());
  auto created = create_exclusive(opened->get(), folder, prefix, suffix, how.mode);
  if (!created) return fail(created.error());
  return UniqueFile{folder / created->name, std::move(created->fd)};
}

Result<void> create_folders(const fs::path& dir, const fs::path& within) {
  if (within.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ErrorCode::kIo, "failed to create " + dir.string() + ": " + ec.message());
    return {};
  }
  // `within` itself is taken as it is, as everywhere here (it may be a link): made when missing.
  std::error_code ec;
  fs::create_directories(within, ec);
  if (ec) return fail(ErrorCode::kIo, "failed to create " + within.string() + ": " + ec.message());
  auto opened = open_folder_within(dir, within, true, "create", dir);
  if (!opened) return fail(opened.error());
  return {};
}

Result<fs::path> create_unique_folder(const fs::path& parent, std::string_view prefix, const fs::path& within) {
  if (auto made = create_folders(parent, within); !made) return fail(made.error());
  auto opened = within.empty() ? open_target_folder(parent / "x", within)
                               : open_folder_within(parent, within, false, "create a folder in", parent);
  if (!opened) return fail(opened.error());
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string name = std::string(prefix) + random_part();
    if (::mkdirat(opened->get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(io_error("failed to create", parent / name, errno));
    }
    // The umask may have taken bits away; none are added.
    ::fchmodat(opened->get(), name.c_str(), 0700, 0);
    return parent / name;
  }
  return fail(ErrorCode::kIo, "failed to create a folder in " + parent.string() + ": every name tried was taken");
}

Result<void> create_private_dirs(const fs::path& dir, std::string_view what) {
  const auto failed = [&](std::string_view why) {
    return fail(ErrorCode::kIo, "failed to create " + std::string(what) + " " + dir.string() + ": " + std::string(why));
  };
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      ::chmod(partial.c_str(), 0700);  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      return failed(std::strerror(errno));
    }
  }
  if (!fs::is_directory(dir, ec)) return failed("not a directory");
  return {};
}

Result<void> create_private_dir(const fs::path& dir, mode_t mode) {
  if (auto made = create_private_dirs(dir); !made) return made;
  if (::chmod(dir.c_str(), mode) != 0) {
    return fail(ErrorCode::kIo, "failed to set the mode of " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace glimmerbox::base
