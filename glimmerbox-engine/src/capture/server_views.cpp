#include "glimmerbox/engine/capture/server_views.h"

#include "glimmerbox/screen/capture_signals.h"
#include "glimmerbox/screen/display_state.h"
#include "glimmerbox/screen/monitors.h"
#include "glimmerbox/screen/session_layer.h"

namespace glimmerbox::engine::capture {
namespace {

class PipelineMetricsSource final : public server::VisionMetricsSource {
 public:
  explicit PipelineMetricsSource(std::shared_ptr<screen::VisionPipelineMetrics> metrics) : metrics_(std::move(metrics)) {}
  server::VisionMetricsSnapshot snapshot() const override { return metrics_->snapshot(); }

 private:
  std::shared_ptr<screen::VisionPipelineMetrics> metrics_;
};

class CaptureScreenView final : public server::ScreenView {
 public:
  explicit CaptureScreenView(std::shared_ptr<screen::ScreenSource> source) : source_(std::move(source)) {}

  bool screen_locked() const override { return screen::screen_locked().load(); }
  bool display_lost() const override { return screen::display_lost(); }
  std::vector<std::string> monitor_descriptions() const override { return screen::monitor_descriptions(); }
  std::optional<server::TreeWalkerSnapshot> tree_walker_snapshot() const override {
    return server::TreeWalkerSnapshot{};
  }

  base::Task<base::Result<std::vector<std::uint32_t>>> try_list_monitors() override {
    if (!source_) co_return base::fail(base::ErrorCode::kUnavailable, kNotShared);
    auto listed = co_await screen::try_list_monitors(source_);
    if (!listed) {
      const auto code = listed.error().kind == screen::MonitorListError::Kind::kNoMonitorsFound
                            ? base::ErrorCode::kNotFound
                        : listed.error().kind == screen::MonitorListError::Kind::kPermissionDenied
                            ? base::ErrorCode::kPermissionDenied
                            : base::ErrorCode::kUnavailable;
      co_return base::fail(code, listed.error().text());
    }
    std::vector<std::uint32_t> ids;
    for (const auto& monitor : *listed) ids.push_back(monitor.id);
    co_return ids;
  }

  base::Task<std::optional<server::MonitorDetails>> find_monitor_by_id(std::uint32_t id) override {
    if (!source_) co_return std::nullopt;
    auto found = co_await screen::find_monitor_by_id(source_, id);
    if (!found) co_return std::nullopt;
    const screen::MonitorData& data = *found->data;
    co_return server::MonitorDetails{found->id, data.name, data.width, data.height, data.x, data.y, data.is_primary};
  }

  std::optional<server::DisplayHealthInfo> display_session() const override {
    const screen::DisplayLayer layer = screen::session_display_layer();
    const screen::ScreenAccessState access = screen::screen_access();
    server::DisplayHealthInfo info;
    info.layer = std::string(screen::display_layer_name(layer));
    info.screen_access = std::string(screen::screen_access_name(access.state));
    if (!access.message.empty()) info.screen_access_message = access.message;
    info.input_capture_reason = screen::input_capture_unavailable_reason(layer);
    info.input_capture = info.input_capture_reason ? "off" : "on";
    return info;
  }

 private:
  // What a view without a source (a Wayland session that does not record) answers a listing.
  static constexpr const char* kNotShared =
      "the monitors of a Wayland session are known once the screen is shared for recording";

  std::shared_ptr<screen::ScreenSource> source_;
};

}  // namespace

std::shared_ptr<server::VisionMetricsSource> make_vision_metrics_source(
    std::shared_ptr<screen::VisionPipelineMetrics> metrics) {
  return std::make_shared<PipelineMetricsSource>(std::move(metrics));
}

std::shared_ptr<server::ScreenView> make_screen_view(std::shared_ptr<screen::ScreenSource> source) {
  return std::make_shared<CaptureScreenView>(std::move(source));
}

}  // namespace glimmerbox::engine::capture
