/*
 * Keeps a set of listener ids per event name behind one mutex, so registering the same id twice
 * counts once.
 */
#include "desktop/core/events.hpp"

namespace desktop {

void EventListeners::listen(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  by_event_[event].insert(id);
}

bool EventListeners::unlisten(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return false;
  bool removed = it->second.erase(id) > 0;
  // Drops the name with its last id, so the map does not collect empty sets.
  if (it->second.empty()) by_event_.erase(it);
  return removed;
}

bool EventListeners::has_listener(std::string_view event) const {
  std::lock_guard lock(mu_);
  // The map's transparent comparator lets this look up a string_view without building a string.
  auto it = by_event_.find(event);
  return it != by_event_.end() && !it->second.empty();
}

void EventListeners::clear() {
  std::lock_guard lock(mu_);
  by_event_.clear();
}

}  // namespace desktop
