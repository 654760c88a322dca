// Power state from sysfs.
//
// power_supply: every supply has a "type". Mains, USB and wireless adapters say whether they are
// "online"; batteries give "capacity" (percent) and "status". On mains: any adapter online; on a
// machine that lists no adapter, a battery that is not discharging; with neither (a desktop or a
// virtual machine) mains, as the initial state says. Battery percentage: the mean over present
// batteries, absent without one.
//
// thermal: the hottest zone against its own trip points: at or above a "critical" trip is
// critical, "hot" serious, "passive" fair, else nominal.

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "glimmerbox/screen/power.h"

namespace glimmerbox::screen {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

std::optional<long long> read_integer(const fs::path& path) {
  auto line = read_line(path);
  if (!line) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
  if (ec != std::errc() || end != line->data() + line->size()) return std::nullopt;
  return value;
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

class SysfsPowerReader final : public PowerStateReader {
 public:
  explicit SysfsPowerReader(fs::path root) : root_(std::move(root)) {}

  PowerState read() override {
    PowerState state;
    bool any_adapter = false, adapter_online = false, any_discharging = false;
    long long capacity_sum = 0;
    int batteries = 0;
    for (const auto& supply : entries(root_ / "class/power_supply")) {
      const auto type = read_line(supply / "type");
      if (!type) continue;
      if (*type == "Battery") {
        if (read_integer(supply / "present").value_or(1) == 0) continue;
        if (auto capacity = read_integer(supply / "capacity"); capacity && *capacity >= 0 && *capacity <= 100) {
          capacity_sum += *capacity;
          ++batteries;
        }
        if (read_line(supply / "status").value_or("") == "Discharging") any_discharging = true;
      } else if (*type == "Mains" || *type == "USB" || *type == "Wireless") {
        any_adapter = true;
        if (read_integer(supply / "online").value_or(0) == 1) adapter_online = true;
      }
    }
    if (batteries > 0) state.battery_pct = static_cast<std::uint8_t>(capacity_sum / batteries);
    state.on_ac = any_adapter ? adapter_online : !any_discharging;
    state.os_low_power = read_line(root_ / "firmware/acpi/platform_profile").value_or("") == "low-power";
    state.thermal_state = thermal();
    return state;
  }

 private:
  ThermalState thermal() const {
    ThermalState worst = ThermalState::kNominal;
    for (const auto& zone : entries(root_ / "class/thermal")) {
      if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
      const auto temp = read_integer(zone / "temp");
      if (!temp) continue;
      for (int i = 0; i < 32; ++i) {
        const auto type = read_line(zone / ("trip_point_" + std::to_string(i) + "_type"));
        if (!type) break;
        const auto trip = read_integer(zone / ("trip_point_" + std::to_string(i) + "_temp"));
        if (!trip || *trip <= 0 || *temp < *trip) continue;
        ThermalState reached = ThermalState::kNominal;
        if (*type == "critical") reached = ThermalState::kCritical;
        else if (*type == "hot") reached = ThermalState::kSerious;
        else if (*type == "passive") reached = ThermalState::kFair;
        if (reached > worst) worst = reached;
      }
    }
    return worst;
  }

  fs::path root_;
};

}  // namespace

std::shared_ptr<PowerStateReader> make_sysfs_power_reader(std::filesystem::path root) {
  return std::make_shared<SysfsPowerReader>(std::move(root));
}

}  // namespace glimmerbox::screen
