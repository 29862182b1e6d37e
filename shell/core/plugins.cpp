/*
 * Keeps panels by window label in a vector guarded by one mutex. Lookups are linear, and the first
 * entry with a label is the only one, because insert replaces it.
 */
#include "shell/core/plugins.h"

#include <algorithm>
#include <utility>

namespace shell {

void NativePanelManager::insert(std::string label, std::shared_ptr<Panel> panel) {
  // This is declared before the lock, so it is destroyed after the lock is released, and a panel's
  // destructor never runs with the mutex held.
  std::shared_ptr<Panel> replaced;  // released after the lock
  std::lock_guard lock(mutex_);
  for (auto& [existing, value] : panels_) {
    if (existing == label) {
      replaced = std::exchange(value, std::move(panel));
      return;
    }
  }
  panels_.emplace_back(std::move(label), std::move(panel));
}

std::shared_ptr<NativePanelManager::Panel> NativePanelManager::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(panels_.begin(), panels_.end(), [&](const auto& e) { return e.first == label; });
  if (found == panels_.end()) return nullptr;
  // The panel is handed out, so the caller decides when it is released.
  auto panel = std::move(found->second);
  panels_.erase(found);
  return panel;
}

std::shared_ptr<NativePanelManager::Panel> NativePanelManager::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& [existing, value] : panels_)
    if (existing == label) return value;
  return nullptr;
}

}  // namespace shell
