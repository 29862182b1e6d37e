#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/app.h"
#include "shell/core/plugins.h"
#include "shell/core/window.h"
#include "shell/objc/runtime.h"
#include "src/panel/panel_classes.h"

namespace quorvel {

// A converted window, shared between the native-panel registry and its users. Its virtual
// operations are the panel's operation table, in their fixed order; the destructor is the
// release entry. Every operation messages the native panel and runs on the main thread.
class QuorvelPanel : public shell::NativePanelManager::Panel {
 public:
  QuorvelPanel(shell::App app, std::string label, objc::Strong panel, objc::Class* previous_class);
  QuorvelPanel(const QuorvelPanel&) = delete;
  QuorvelPanel& operator=(const QuorvelPanel&) = delete;
  ~QuorvelPanel() override;

  virtual void show();
  virtual void hide();
  // Takes the panel out of the registry and gives the window its class and delegate back;
  // none when the label is no longer registered.
  virtual std::shared_ptr<shell::Window> revert_to_window();
  virtual objc::Id native_panel() const;
  virtual const std::string& label() const;
  // Holds `QuorvelPanel*`.
  virtual std::any as_any();
  // Nil clears the app's delegate and gives back the one the window had before.
  virtual void set_delegate(objc::Strong delegate);
  virtual bool is_visible() const;
  virtual bool is_floating_panel() const;
  virtual bool becomes_key_only_if_needed() const;
  virtual bool can_become_key_window() const;
  virtual bool can_become_main_window() const;
  virtual bool hides_on_deactivate() const;
  virtual void make_key_window();
  virtual void make_main_window();
  virtual void resign_key_window();
  virtual void make_key_and_order_front();
  virtual void order_front_regardless();
  virtual void show_and_make_key();
  virtual void set_level(std::int64_t level);
  virtual void set_floating_panel(bool floating);
  virtual void set_becomes_key_only_if_needed(bool value);
  virtual void set_hides_on_deactivate(bool value);
  virtual void set_works_when_modal(bool value);
  virtual void set_alpha_value(double value);
  virtual void set_released_when_closed(bool value);
  virtual void set_content_size(double width, double height);
  virtual void set_has_shadow(bool value);
  virtual void set_opaque(bool value);
  virtual void set_accepts_mouse_moved_events(bool value);
  virtual void set_ignores_mouse_events(bool value);
  virtual void set_movable_by_window_background(bool value);
  virtual void set_collection_behavior(std::uint64_t behavior);
  virtual objc::Strong content_view() const;
  virtual void resign_main_window();
  virtual StyleMaskResult set_style_mask(std::uint64_t mask);
  virtual StyleMaskResult add_style_mask(std::uint64_t bits);
  // Nil makes the window itself the first responder.
  virtual bool make_first_responder(objc::Id view);
  virtual void set_corner_radius(double radius);
  virtual void set_transparent(bool transparent);

 private:
  std::optional<shell::App> app_;
  std::string label_;
  objc::Strong panel_;
  objc::Class* previous_class_;
  objc::Strong remembered_delegate_;
  objc::Strong current_delegate_;
  bool changing_delegate_ = false;
};

// Turns the window into a QuorvelPanel in place and registers it under the window's label,
// replacing an earlier entry. Fails with "Failed to get NSWindow: {}" or "Failed to retain
// panel". Main thread.
shell::Result<std::shared_ptr<QuorvelPanel>> convert_to_panel(const shell::App& app, shell::Window& window);

}  // namespace quorvel
