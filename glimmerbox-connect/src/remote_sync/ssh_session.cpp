// The SSH connection of remote sync (libssh) and the pipelined upload channel.

#include "ssh_session.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/data_dir.h"

namespace glimmerbox::connect {
namespace fs = std::filesystem;

namespace {

std::string endpoint_text(const SyncConfig& config) { return config.host + ":" + std::to_string(config.port); }

fs::path home_of(const RemoteSyncOptions& options) {
  if (options.home) return *options.home;
  return core::home_dir().value_or(fs::path());
}

// "~/x" -> <home>/x; anything else unchanged (a lone "~", "~\", "~user" included).
std::string resolve_key_path(const std::string& key_path, const RemoteSyncOptions& options) {
  if (key_path.size() < 2 || !key_path.starts_with("~/")) return key_path;
  const fs::path home = home_of(options);
  if (home.empty()) return key_path;
  return (home / key_path.substr(2)).string();
}

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Only the OpenSSH form; no passphrase is ever applied, so a protected key fails here.
base::Result<Key> load_ssh_key(const std::string& path) {
  // The key's path is a setting a page writes: read through the road that never opens a file
  // of the database this process holds.
  std::string text;
  bool read = false;
  if (!path.empty()) {
    if (base::Result<std::string> content = base::read_file_outside_sqlite(path)) {
      text = std::move(*content);
      read = base::is_valid_utf8(text);
    }
  }
  if (!read) return base::fail(base::ErrorCode::kNotFound, "failed to read SSH key: " + path);
  const auto parse_failed = [&] { return base::fail(base::ErrorCode::kInvalidInput, "failed to parse SSH key: " + path); };
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos) return parse_failed();
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return parse_failed();
  }
  return Key(key);
}

struct SessionDeleter {
  void operator()(ssh_session session) const {
    if (ssh_is_connected(session) != 0) ssh_disconnect(session);
    ssh_free(session);
  }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

}  // namespace

// ---- the session ------------------------------------------------------------------------------

SshSftpSession::SshSftpSession(ssh_session session, ssh_channel channel, sftp_session sftp,
                               std::chrono::milliseconds timeout)
    : session_(session), channel_(channel), sftp_(sftp), timeout_(timeout) {}

SshSftpSession::~SshSftpSession() {
  uploader_.reset();
  // sftp_free closes and frees the channel it runs on.
  if (sftp_ != nullptr) {
    sftp_free(sftp_);
  } else if (channel_ != nullptr) {
    ssh_channel_free(channel_);
  }
  // The disconnect message: reason 11, by application.
  if (ssh_is_connected(session_) != 0) ssh_disconnect(session_);
  ssh_free(session_);
}

std::string SshSftpSession::last_error() const { return ssh_get_error(session_); }

base::Result<SftpUploader*> SshSftpSession::uploader(const RemoteSyncOptions& options) {
  if (!uploader_) {
    auto opened = SftpUploader::open(session_, options);
    if (!opened) return base::fail(opened.error());
    uploader_ = std::move(*opened);
  }
  return uploader_.get();
}

void SshSftpSessionDeleter::operator()(SshSftpSession* session) const { delete session; }

base::Result<SshSftpSessionPtr> ssh_connect(const SyncConfig& config, const RemoteSyncOptions& options) {
  const std::string key_path = resolve_key_path(config.key_path, options);
  auto key = load_ssh_key(key_path);
  if (!key) return base::fail(key.error());

  Session session(ssh_new());
  if (!session) return base::fail(base::ErrorCode::kInternal, "SSH connection to " + endpoint_text(config) + " failed");
  const std::string known_hosts = (home_of(options) / ".ssh" / "known_hosts").string();
  const unsigned int port = config.port;
  const long timeout_s = std::max<long>(1, static_cast<long>((options.request_timeout.count() + 999) / 1000));
  bool processed_config = false;
  int set = SSH_OK;
  const auto option = [&](ssh_options_e which, const void* value) {
    if (set == SSH_OK) set = ssh_options_set(session.get(), which, value);
  };
  option(SSH_OPTIONS_HOST, config.host.c_str());
  option(SSH_OPTIONS_PORT, &port);
  option(SSH_OPTIONS_USER, config.user.c_str());
  // The user's ~/.ssh/config is not read: the target is exactly what the settings say.
  option(SSH_OPTIONS_PROCESS_CONFIG, &processed_config);
  option(SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  option(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  option(SSH_OPTIONS_TIMEOUT, &timeout_s);
  // An RSA key signs with SHA-256, never SHA-1 (nor SHA-512).
  const ssh_keytypes_e type = ssh_key_type(key->get());
  if (type == SSH_KEYTYPE_RSA) option(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "rsa-sha2-256");
  const std::string failed = "SSH connection to " + endpoint_text(config) + " failed";
  if (set != SSH_OK) return base::fail(base::ErrorCode::kInvalidInput, failed);
  if (ssh_connect(session.get()) != SSH_OK) return base::fail(base::ErrorCode::kUnavailable, failed);

  // The host key, before any name or signature of the user is sent.
  switch (ssh_session_is_known_server(session.get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return base::fail(base::ErrorCode::kPermissionDenied,
                        "host key of " + endpoint_text(config) +
                            " has changed: it is not the key listed in ~/.ssh/known_hosts; refusing to connect");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return base::fail(base::ErrorCode::kPermissionDenied,
                        "host key of " + endpoint_text(config) +
                            " is not in ~/.ssh/known_hosts; connect once with ssh to add it, then try again");
    default:
      return base::fail(base::ErrorCode::kUnavailable, failed);
  }

  switch (ssh_userauth_publickey(session.get(), nullptr, key->get())) {
    case SSH_AUTH_SUCCESS:
      break;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return base::fail(base::ErrorCode::kPermissionDenied,
                        "SSH auth rejected for " + config.user + "@" + endpoint_text(config));
    default:
      if (ssh_is_connected(session.get()) == 0) {
        return base::fail(base::ErrorCode::kPermissionDenied,
                          "SSH auth rejected for " + config.user + "@" + endpoint_text(config));
      }
      return base::fail(base::ErrorCode::kUnavailable, "SSH authentication failed");
  }
  key->reset();

  ssh_channel channel = ssh_channel_new(session.get());
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    if (channel != nullptr) ssh_channel_free(channel);
    return base::fail(base::ErrorCode::kUnavailable, "failed to open SSH channel");
  }
  if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
    // A refusal by the server arrives on an open channel of a live connection: the server has
    // no SFTP; anything else never reached it.
    const bool refused = ssh_is_connected(session.get()) != 0 && ssh_channel_is_open(channel) != 0;
    ssh_channel_free(channel);
    if (refused) return base::fail(base::ErrorCode::kUnavailable, "SFTP init failed: the server has no SFTP subsystem");
    return base::fail(base::ErrorCode::kUnavailable, "SFTP subsystem request failed");
  }
  sftp_session sftp = sftp_new_channel(session.get(), channel);
  if (sftp == nullptr) {
    ssh_channel_free(channel);
    return base::fail(base::ErrorCode::kUnavailable, "SFTP init failed: " + std::string(ssh_get_error(session.get())));
  }
  if (sftp_init(sftp) != SSH_OK) {
    std::string cause = ssh_get_error(session.get());
    if (cause.empty()) cause = "error " + std::to_string(sftp_get_error(sftp));
    sftp_free(sftp);
    return base::fail(base::ErrorCode::kUnavailable, "SFTP init failed: " + cause);
  }
  return SshSftpSessionPtr(new SshSftpSession(session.release(), channel, sftp, options.request_timeout));
}

// ---- the upload channel -----------------------------------------------------------------------

namespace {

enum : std::uint8_t {
  kFxpInit = 1, kFxpVersion = 2, kFxpOpen = 3, kFxpClose = 4, kFxpWrite = 6, kFxpFsetstat = 10,
  kFxpRemove = 13, kFxpRename = 18, kFxpStatus = 101, kFxpHandle = 102, kFxpExtended = 200,
};
constexpr std::uint32_t kFxfWrite = 0x02, kFxfCreat = 0x08, kFxfTrunc = 0x10;
constexpr std::uint32_t kAttrAcModTime = 0x08;

// SSH_FX_* status texts, for servers that send no message of their own.
std::string status_text(std::uint32_t code) {
  static constexpr const char* kTexts[] = {"success", "end of file", "no such file", "permission denied",
                                           "failure", "bad message", "no connection", "connection lost",
                                           "operation unsupported"};
  return code < std::size(kTexts) ? kTexts[code] : "error " + std::to_string(code);
}

class Packet {
 public:
  explicit Packet(std::uint8_t type) {
    bytes_.resize(4);
    byte(type);
  }
  Packet& byte(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); return *this; }
  Packet& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>((v >> shift) & 0xFF));
    return *this;
  }
  Packet& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  Packet& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  // The length prefix filled in.
  std::string& finish() {
    const auto n = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    return bytes_;
  }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool str(std::string& s) {
    std::uint32_t n = 0;
    if (!u32(n) || data_.size() < n) return false;
    s.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

}  // namespace

struct SftpUploader::Impl {
  ssh_channel channel = nullptr;
  RemoteSyncOptions options;
  std::uint32_t next_id = 1;
  bool posix_rename = false;
  std::string input;  // bytes read and not yet taken
  std::size_t writes_pending = 0;
  std::optional<std::string> write_error;  // the first failed write since the last finish

  ~Impl() {
    if (channel != nullptr) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
  }

  base::Result<void> send(Packet& packet) {
    const std::string& bytes = packet.finish();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
      const int n = ssh_channel_write(channel, bytes.data() + sent, chunk);
      if (n <= 0) return base::fail(base::ErrorCode::kClosed, "connection lost");
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

  // One whole packet: its type and the rest after the type byte.
  base::Result<std::pair<std::uint8_t, std::string>> receive() {
    const auto fill = [&](std::size_t want) -> base::Result<void> {
      char buffer[65536];
      while (input.size() < want) {
        const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0,
                                               static_cast<int>(options.request_timeout.count()));
        if (n < 0) return base::fail(base::ErrorCode::kClosed, "connection lost");
        if (n == 0) {
          if (ssh_channel_is_eof(channel) != 0) return base::fail(base::ErrorCode::kClosed, "connection lost");
          return base::fail(base::ErrorCode::kTimeout, "no answer from the server within " +
                                                           std::to_string(options.request_timeout.count()) + " ms");
        }
        input.append(buffer, static_cast<std::size_t>(n));
      }
      return {};
    };
    if (auto r = fill(4); !r) return base::fail(r.error());
    std::uint32_t length = 0;
    Reader(input).u32(length);
    if (length == 0 || length > (1u << 24)) return base::fail(base::ErrorCode::kIo, "bad message from the server");
    if (auto r = fill(4 + length); !r) return base::fail(r.error());
    const auto type = static_cast<std::uint8_t>(input[4]);
    std::string rest = input.substr(5, length - 1);
    input.erase(0, 4 + length);
    return std::make_pair(type, std::move(rest));
  }

  // The answer to request `id`; answers to pipelined writes met on the way are taken in.
  base::Result<std::pair<std::uint8_t, std::string>> answer(std::uint32_t id) {
    for (;;) {
      auto packet = receive();
      if (!packet) return packet;
      Reader reader(packet->second);
      std::uint32_t got = 0;
      if (!reader.u32(got)) return base::fail(base::ErrorCode::kIo, "bad message from the server");
      if (got == id) return packet;
      take_write_answer(packet->first, packet->second);
    }
  }

  void take_write_answer(std::uint8_t type, const std::string& body) {
    if (writes_pending > 0) --writes_pending;
    if (auto status = status_of(type, body); !status && !write_error) write_error = status.error().message;
  }

  // A STATUS answer: success, or its message.
  static base::Result<void> status_of(std::uint8_t type, const std::string& body) {
    if (type != kFxpStatus) return base::fail(base::ErrorCode::kIo, "unexpected answer from the server");
    Reader reader(body);
    std::uint32_t id = 0, code = 0;
    std::string message;
    if (!reader.u32(id) || !reader.u32(code)) return base::fail(base::ErrorCode::kIo, "bad message from the server");
    if (code == 0) return {};
    reader.str(message);
    return base::fail(base::ErrorCode::kIo, message.empty() ? status_text(code) : message);
  }

  base::Result<void> request_status(Packet& packet, std::uint32_t id) {
    if (auto sent = send(packet); !sent) return sent;
    auto reply = answer(id);
    if (!reply) return base::fail(reply.error());
    return status_of(reply->first, reply->second);
  }
};

SftpUploader::SftpUploader(ssh_channel channel, const RemoteSyncOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->channel = channel;
  impl_->options = options;
  impl_->options.writes_in_flight = std::max<std::size_t>(1, options.writes_in_flight);
}

SftpUploader::~SftpUploader() = default;

base::Result<std::unique_ptr<SftpUploader>> SftpUploader::open(ssh_session session, const RemoteSyncOptions& options) {
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    if (channel != nullptr) ssh_channel_free(channel);
    return base::fail(base::ErrorCode::kUnavailable, "failed to open SSH channel");
  }
  if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
    ssh_channel_free(channel);
    return base::fail(base::ErrorCode::kUnavailable, "SFTP subsystem request failed");
  }
  std::unique_ptr<SftpUploader> uploader(new SftpUploader(channel, options));
  Impl& impl = *uploader->impl_;
  Packet init(kFxpInit);
  init.u32(3);
  if (auto sent = impl.send(init); !sent) return base::fail(sent.error().prefixed("SFTP init failed: "));
  auto version = impl.receive();
  if (!version) return base::fail(version.error().prefixed("SFTP init failed: "));
  if (version->first != kFxpVersion) return base::fail(base::ErrorCode::kIo, "SFTP init failed: bad version answer");
  Reader reader(version->second);
  std::uint32_t number = 0;
  reader.u32(number);
  std::string name, data;
  while (!reader.empty() && reader.str(name) && reader.str(data)) {
    if (name == "posix-rename@openssh.com") impl.posix_rename = true;
  }
  return uploader;
}

base::Result<SftpUploader::Handle> SftpUploader::create(std::string_view path) {
  const std::uint32_t id = impl_->next_id++;
  Packet open(kFxpOpen);
  open.u32(id).str(path).u32(kFxfWrite | kFxfCreat | kFxfTrunc).u32(0);
  if (auto sent = impl_->send(open); !sent) return base::fail(sent.error());
  auto reply = impl_->answer(id);
  if (!reply) return base::fail(reply.error());
  if (reply->first == kFxpHandle) {
    Reader reader(reply->second);
    std::uint32_t got = 0;
    Handle handle;
    if (reader.u32(got) && reader.str(handle.bytes)) return handle;
    return base::fail(base::ErrorCode::kIo, "bad message from the server");
  }
  auto status = Impl::status_of(reply->first, reply->second);
  return base::fail(status ? base::Error(base::ErrorCode::kIo, "unexpected answer from the server") : status.error());
}

base::Result<void> SftpUploader::write(const Handle& handle, std::uint64_t offset, std::string_view data) {
  Impl& impl = *impl_;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), impl.options.write_size);
    while (impl.writes_pending >= impl.options.writes_in_flight) {
      auto packet = impl.receive();
      if (!packet) return base::fail(packet.error());
      impl.take_write_answer(packet->first, packet->second);
    }
    if (impl.write_error) return base::fail(base::ErrorCode::kIo, *impl.write_error);
    Packet write(kFxpWrite);
    write.u32(impl.next_id++).str(handle.bytes).u64(offset).str(data.substr(0, n));
    if (auto sent = impl.send(write); !sent) return sent;
    ++impl.writes_pending;
    offset += n;
    data.remove_prefix(n);
  }
  return {};
}

base::Result<void> SftpUploader::finish_writes() {
  Impl& impl = *impl_;
  while (impl.writes_pending > 0) {
    auto packet = impl.receive();
    if (!packet) return base::fail(packet.error());
    impl.take_write_answer(packet->first, packet->second);
  }
  std::optional<std::string> error = std::exchange(impl.write_error, std::nullopt);
  if (error) return base::fail(base::ErrorCode::kIo, *error);
  return {};
}

base::Result<void> SftpUploader::set_mtime(const Handle& handle, std::uint32_t atime, std::uint32_t mtime) {
  const std::uint32_t id = impl_->next_id++;
  Packet setstat(kFxpFsetstat);
  setstat.u32(id).str(handle.bytes).u32(kAttrAcModTime).u32(atime).u32(mtime);
  return impl_->request_status(setstat, id);
}

base::Result<void> SftpUploader::close(const Handle& handle) {
  const std::uint32_t id = impl_->next_id++;
  Packet close(kFxpClose);
  close.u32(id).str(handle.bytes);
  return impl_->request_status(close, id);
}

base::Result<void> SftpUploader::rename(std::string_view from, std::string_view to) {
  if (impl_->posix_rename) {
    const std::uint32_t id = impl_->next_id++;
    Packet extended(kFxpExtended);
    extended.u32(id).str("posix-rename@openssh.com").str(from).str(to);
    return impl_->request_status(extended, id);
  }
  // Plain SFTP v3 refuses to rename over an existing file.
  const std::uint32_t remove_id = impl_->next_id++;
  Packet remove(kFxpRemove);
  remove.u32(remove_id).str(to);
  (void)impl_->request_status(remove, remove_id);
  const std::uint32_t id = impl_->next_id++;
  Packet rename(kFxpRename);
  rename.u32(id).str(from).str(to);
  return impl_->request_status(rename, id);
}

}  // namespace glimmerbox::connect
