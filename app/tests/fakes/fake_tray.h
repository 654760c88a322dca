#pragma once
// A tray that records what it is given; the test clicks it.

#include <functional>
#include <string>
#include <vector>

#include "glimmerbox/app/tray.h"

namespace glimmerbox::app::fakes {

class FakeTray final : public Tray {
 public:
  explicit FakeTray(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  base::Result<void> set_icon(const RgbaImage& image) override {
    icons.push_back(image);
    return {};
  }
  void set_tooltip(const std::string& text) override { tooltip = text; }
  void set_menu(const std::vector<TrayMenuItem>& items) override { menu = items; }
  void on_activate(std::function<void()> handler) override { activate_ = std::move(handler); }
  void on_menu_item(std::function<void(const std::string&)> handler) override { item_ = std::move(handler); }

  void left_click() {
    if (activate_) activate_();
  }
  void click_item(const std::string& id) {
    if (item_) item_(id);
  }

  std::vector<RgbaImage> icons;  // every picture set, oldest first
  std::string tooltip;
  std::vector<TrayMenuItem> menu;

 private:
  std::string id_;
  std::function<void()> activate_;
  std::function<void(const std::string&)> item_;
};

}  // namespace glimmerbox::app::fakes
