#pragma once
// The parts of an SshSftpSession that the run uses: libssh's session and SFTP session, and a
// second SFTP channel of our own that pipelines the writes of uploads (libssh 0.10 waits for
// each write's answer before it sends the next). Not thread-safe: one run uses one session.

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/connect/remote_sync.h"

namespace glimmerbox::connect {

class SftpUploader;

class SshSftpSession {
 public:
  SshSftpSession(ssh_session session, ssh_channel channel, sftp_session sftp, std::chrono::milliseconds timeout);
  ~SshSftpSession();
  SshSftpSession(const SshSftpSession&) = delete;
  SshSftpSession& operator=(const SshSftpSession&) = delete;

  [[nodiscard]] ssh_session ssh() const { return session_; }
  [[nodiscard]] sftp_session sftp() const { return sftp_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }
  // The upload channel, opened on first use.
  [[nodiscard]] base::Result<SftpUploader*> uploader(const RemoteSyncOptions& options);
  // The text of libssh's last error on this session.
  [[nodiscard]] std::string last_error() const;

 private:
  ssh_session session_;
  ssh_channel channel_;
  sftp_session sftp_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<SftpUploader> uploader_;
};

// File attributes the run compares and sets.
struct RemoteTimes {
  std::uint32_t mtime = 0;  // seconds since the epoch
};

// An SFTP version 3 client of our own on a channel of its own, for uploads: OPEN, WRITE with
// several requests in flight, FSETSTAT (modification time), CLOSE, and the server's
// posix-rename extension (else REMOVE and RENAME). Every answer is awaited at most `timeout`.
class SftpUploader {
 public:
  struct Handle {
    std::string bytes;
  };

  static base::Result<std::unique_ptr<SftpUploader>> open(ssh_session session, const RemoteSyncOptions& options);
  ~SftpUploader();

  // OPEN with write, create and truncate; the SFTP error's text on failure.
  base::Result<Handle> create(std::string_view path);
  // Writes `data` at `offset`; the writes of one file are kept in flight up to the window and
  // their answers collected by finish_writes() (or by later writes). An I/O error's text.
  base::Result<void> write(const Handle& handle, std::uint64_t offset, std::string_view data);
  base::Result<void> finish_writes();
  base::Result<void> set_mtime(const Handle& handle, std::uint32_t atime, std::uint32_t mtime);
  base::Result<void> close(const Handle& handle);
  // Replaces `to` with `from`.
  base::Result<void> rename(std::string_view from, std::string_view to);

 private:
  SftpUploader(ssh_channel channel, const RemoteSyncOptions& options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::connect
