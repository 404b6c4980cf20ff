#pragma once
// Which events the page listens for. The page registers a listener id per
// event name; the core emits an event to the page only while one exists.
// Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view kCardOpenedEvent = "card-opened";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

class EventListeners {
 public:
  void listen(const std::string& event, std::uint64_t id);
  // True when the id was registered for the event.
  bool unlisten(const std::string& event, std::uint64_t id);
  bool has_listener(std::string_view event) const;
  void clear();  // a new page starts with none

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> by_event_;
};

}  // namespace desktop
