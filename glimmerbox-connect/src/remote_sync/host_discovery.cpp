// Candidate remote-sync targets from the user's SSH files and the Tailscale peers.

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/connect/remote_sync.h"
#include "glimmerbox/core/data_dir.h"

namespace glimmerbox::connect {
namespace fs = std::filesystem;

namespace {

// Public code-hosting services and a cloud development environment: not the user's machines.
constexpr std::string_view kExcludedHosts[] = {"github.com", "gitlab.com", "bitbucket.org", "gitpod"};

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(base::trim(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A 16-bit decimal port, a leading '+' allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

struct ConfigEntry {
  std::string host_value;
  std::optional<std::string> hostname, user, identity_file;
  std::optional<std::uint16_t> port;
};

void finish_entry(std::optional<ConfigEntry>& entry, std::vector<DiscoveredHost>& out) {
  if (!entry) return;
  ConfigEntry e = std::move(*entry);
  entry.reset();
  if (e.host_value.find_first_of("*?") != std::string::npos) return;
  DiscoveredHost host;
  host.host = e.hostname ? *e.hostname : e.host_value;
  if (e.hostname && *e.hostname != e.host_value) host.alias = e.host_value;
  host.port = e.port.value_or(22);
  host.user = e.user;
  host.key_path = e.identity_file;
  host.source = "ssh_config";
  out.push_back(std::move(host));
}

void from_ssh_config(const std::string& text, std::vector<DiscoveredHost>& out) {
  std::optional<ConfigEntry> entry;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    const auto split = line.find_first_of(" =\t");
    if (split == std::string_view::npos) return;
    const std::string keyword = base::ascii_lower(line.substr(0, split));
    std::string_view value = base::trim(line.substr(split + 1));
    value = base::trim(base::trim(value, "="));
    if (keyword == "host") {
      finish_entry(entry, out);
      entry = ConfigEntry{std::string(value), {}, {}, {}, {}};
    } else if (!entry) {
      return;
    } else if (keyword == "hostname") {
      entry->hostname = std::string(value);
    } else if (keyword == "user") {
      entry->user = std::string(value);
    } else if (keyword == "identityfile") {
      entry->identity_file = std::string(value);
    } else if (keyword == "port") {
      entry->port = parse_port(value);
    }
  });
  finish_entry(entry, out);
}

void from_known_hosts(const std::string& text, std::vector<DiscoveredHost>& out) {
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#' || line.front() == '@') return;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view hosts = line.substr(0, space);
    while (!hosts.empty()) {
      const auto comma = hosts.find(',');
      std::string_view item = hosts.substr(0, comma);
      hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
      std::string_view name = item;
      std::uint16_t port = 22;
      if (item.starts_with('[')) {
        const auto close = item.find(']');
        if (close == std::string_view::npos) continue;
        name = item.substr(1, close - 1);
        const std::string_view after = item.substr(close + 1);
        if (after.starts_with(':')) port = parse_port(after.substr(1)).value_or(22);
      }
      if (name.starts_with('|') || name.empty()) continue;
      DiscoveredHost host;
      host.host = std::string(name);
      host.port = port;
      host.source = "known_hosts";
      out.push_back(std::move(host));
    }
  });
}

void from_tailscale(const DiscoveryOptions& options, std::vector<DiscoveredHost>& out) {
  base::ProcessOptions run;
  run.program = options.tailscale;
  run.args = {"status", "--json"};
  run.new_process_group = true;
  run.kill_grace = std::chrono::milliseconds(500);
  run.max_output_bytes = std::size_t{8} << 20;
  auto output = base::run_process(run, options.tailscale_timeout);
  if (!output || !output->status.success()) return;
  nlohmann::json status = nlohmann::json::parse(output->out, nullptr, false);
  if (status.is_discarded() || !status.is_object()) return;
  const auto peers = status.find("Peer");
  if (peers == status.end() || !peers->is_object()) return;
  for (const auto& [key, peer] : peers->items()) {  // keys in sorted order
    if (!peer.is_object()) continue;
    const auto ips = peer.find("TailscaleIPs");
    if (ips == peer.end() || !ips->is_array() || ips->empty() || !(*ips)[0].is_string()) continue;
    const std::string address = (*ips)[0].get<std::string>();
    const auto online = peer.find("Online");
    if (online == peer.end() || !online->is_boolean() || !online->get<bool>()) continue;
    std::string name = address;
    const auto dns = peer.find("DNSName");
    const auto host_name = peer.find("HostName");
    std::string dns_name = dns != peer.end() && dns->is_string() ? dns->get<std::string>() : std::string();
    while (dns_name.ends_with('.')) dns_name.pop_back();
    if (!dns_name.empty()) {
      name = dns_name;
    } else if (host_name != peer.end() && host_name->is_string()) {
      name = host_name->get<std::string>();
    }
    DiscoveredHost host;
    host.host = address;
    host.alias = name;
    host.source = "tailscale (" + name + ")";
    out.push_back(std::move(host));
  }
}

std::optional<std::string> default_key(const fs::path& ssh_dir) {
  std::vector<std::string> kept;
  std::error_code ec;
  fs::directory_iterator it(ssh_dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with("id_") && !name.ends_with(".pub")) kept.push_back(name);
  }
  for (std::string_view preferred : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    for (const std::string& name : kept) {
      if (name == preferred) return "~/.ssh/" + name;
    }
  }
  if (kept.empty()) return std::nullopt;
  return "~/.ssh/" + kept.front();
}

std::optional<std::string> default_user() {
  for (const char* variable : {"USER", "USERNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && base::is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::vector<DiscoveredHost> discover_hosts(const DiscoveryOptions& options) {
  const std::optional<fs::path> home = options.home ? options.home : core::home_dir();
  std::vector<DiscoveredHost> found;
  if (home) {
    if (auto text = read_text(*home / ".ssh" / "config")) from_ssh_config(*text, found);
    if (auto text = read_text(*home / ".ssh" / "known_hosts")) from_known_hosts(*text, found);
  }
  from_tailscale(options, found);

  std::vector<DiscoveredHost> hosts;
  std::set<std::string> seen;
  for (DiscoveredHost& host : found) {
    if (!seen.insert(host.host).second) continue;
    bool excluded = false;
    for (std::string_view service : kExcludedHosts) excluded = excluded || host.host.find(service) != std::string::npos;
    if (!excluded) hosts.push_back(std::move(host));
  }
  const std::optional<std::string> key = home ? default_key(*home / ".ssh") : std::nullopt;
  const std::optional<std::string> user = default_user();
  for (DiscoveredHost& host : hosts) {
    if (!host.user) host.user = user;
    if (!host.key_path) host.key_path = key;
  }
  return hosts;
}

nlohmann::ordered_json discovered_hosts_json(const std::vector<DiscoveredHost>& hosts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DiscoveredHost& host : hosts) {
    nlohmann::ordered_json item;
    item["host"] = host.host;
    item["port"] = host.port;
    item["user"] = host.user ? nlohmann::ordered_json(*host.user) : nlohmann::ordered_json(nullptr);
    item["key_path"] = host.key_path ? nlohmann::ordered_json(*host.key_path) : nlohmann::ordered_json(nullptr);
    item["source"] = host.source;
    if (host.alias) item["alias"] = *host.alias;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace glimmerbox::connect
