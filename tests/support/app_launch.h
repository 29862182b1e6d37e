#pragma once

// The start of every whole-app fixture: the package and the hidden "panel" window that the
// configuration gives the app, then the app built and launched.

#include <string>
#include <string_view>
#include <utility>

#include "shell/core/app.h"

namespace quorvel::testing {

inline shell::AppContext context_with_hidden_panel(std::string identifier, std::string_view version) {
  shell::AppContext context;
  context.package.identifier = std::move(identifier);
  context.package.version = *shell::parse_semantic_version(version);
  shell::WindowConfig panel;
  panel.label = "panel";
  panel.visible = false;
  context.windows = {panel};
  return context;
}

// The error is the build's or the launch's, whichever failed.
inline shell::Result<shell::App> build_and_launch(shell::AppBuilder& builder, shell::AppContext context) {
  auto app = builder.build(std::move(context));
  if (!app) return app;
  if (auto launched = app->launch_for_test(); !launched) return shell::fail(launched.error());
  return app;
}

}  // namespace quorvel::testing
