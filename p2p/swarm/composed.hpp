#pragma once
// Behaviours composed into one root for the swarm.
//
//   Composed<Child<"kademlia", kad::Behaviour>, Child<"ping", ping::Behaviour>>
//       the typed form: the composing code names its children once; their
//       events come out as Composed::Event, a std::variant with one
//       alternative From<"name", ChildEvent> per child, in child order, and
//       get<"name">() reaches a child with its own type.
//   ComposedBehaviour
//       the same machinery over a run-time list (tools whose children depend
//       on flags); its events are ComposedEvent, read typed with from(child).
//
// Swarm events reach the children in child order; inbound streams go to the
// first child that lists the protocol; addresses of a peer are gathered in
// child order. A child slot may be empty (an optional child that is off): it
// is skipped everywhere and its event alternative never occurs.
// io_context thread only, like every behaviour.
#include <algorithm>
#include <any>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/swarm/behaviour.hpp"

namespace p2p::swarm {

// A child's name as a template argument ("kademlia").
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Name N, typename B>
struct Child {
  using Type = B;
  static constexpr auto name = N;
};

// The event of the child called N. A type of its own per child, so two
// children of one behaviour type (two request-response protocols) stay apart.
template <Name N, typename E>
struct From {
  static constexpr std::string_view name() { return N.view(); }
  E event;
};

namespace detail {

// Polling, token and stream routing shared by both composed forms. Children
// are borrowed pointers, owned by the derived class; null slots are idle.
class Composition : public Behaviour {
 public:
  std::string_view name() const override { return "composed"; }
  void attach(Context& cx) override;
  std::vector<std::string> inbound_protocols() const override;
  bool handles_inbound(std::string_view protocol) const override;
  void on_swarm_event(const FromSwarm& e) override;
  void on_inbound_stream(const ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& p) override;
  std::optional<ToSwarm> poll() override;

 protected:
  void set_children(std::vector<Behaviour*> children) { children_ = std::move(children); }
  // Tags one event of child `i`; an empty result drops it (a child that
  // reported a type other than its Event).
  virtual std::any wrap_event(std::size_t i, std::any event) = 0;

 private:
  std::vector<Behaviour*> children_;
  std::size_t next_poll_ = 0;  // where the next poll() starts
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, std::pair<std::size_t, std::uint64_t>> tokens_;  // ours -> (child, child's)
};

}  // namespace detail

// An event of one child of a ComposedBehaviour.
struct ComposedEvent {
  std::size_t source = 0;       // child index, in the order the children were given
  std::string_view name;        // the child's name()
  const Behaviour* child = nullptr;
  std::any event;

  // The event with B's type when it came from `b`, else null.
  template <typename B>
  const typename B::Event* from(const B& b) const {
    return child == &b ? detail::event_cast<typename B::Event>(event) : nullptr;
  }
  // The event as E, whichever child reported it; null for another type.
  template <typename E>
  const E* as() const { return detail::event_cast<E>(event); }
};

class ComposedBehaviour : public detail::Composition {
 public:
  using Event = ComposedEvent;
  // Null entries are left out.
  explicit ComposedBehaviour(std::vector<std::unique_ptr<Behaviour>> children);
  Behaviour& child(std::size_t i) { return *owned_[i]; }

 protected:
  std::any wrap_event(std::size_t i, std::any event) override;

 private:
  std::vector<std::unique_ptr<Behaviour>> owned_;
};

template <typename... C>
class Composed : public detail::Composition {
  template <Name N>
  static constexpr std::size_t index_of() {
    std::size_t i = 0, found = sizeof...(C);
    auto check = [&](std::string_view n) {
      if (found == sizeof...(C) && n == N.view()) found = i;
      ++i;
    };
    (check(C::name.view()), ...);
    return found;
  }
  static constexpr bool unique_names() {
    std::array<std::string_view, sizeof...(C)> names{C::name.view()...};
    for (std::size_t i = 0; i < names.size(); ++i)
      for (std::size_t j = i + 1; j < names.size(); ++j)
        if (names[i] == names[j]) return false;
    return true;
  }
  static_assert(unique_names(), "composed children need distinct names");

 public:
  using Event = std::variant<From<C::name, typename C::Type::Event>...>;
  template <Name N>
  static constexpr std::size_t child_index = index_of<N>();
  template <Name N>
  using ChildType = typename std::tuple_element_t<child_index<N>, std::tuple<C...>>::Type;
  template <Name N>
  using EventOf = From<N, typename ChildType<N>::Event>;

  // One argument per child, in order; an empty pointer leaves the slot idle.
  explicit Composed(std::unique_ptr<typename C::Type>... children) : owned_(std::move(children)...) {
    set_children(std::apply([](auto&... p) { return std::vector<Behaviour*>{p.get()...}; }, owned_));
  }

  // The child called N; it must be present.
  template <Name N>
  ChildType<N>& get() {
    return *std::get<child_index<N>>(owned_);
  }
  // The child called N, or null when its slot is empty.
  template <Name N>
  ChildType<N>* find() {
    return std::get<child_index<N>>(owned_).get();
  }

 protected:
  std::any wrap_event(std::size_t i, std::any event) override {
    return wrap(i, std::move(event), std::index_sequence_for<C...>{});
  }

 private:
  template <std::size_t I>
  static std::any wrap_one(std::any event) {
    using Ch = std::tuple_element_t<I, std::tuple<C...>>;
    using E = typename Ch::Type::Event;
    E* e = detail::event_cast<E>(event);
    if (!e) return {};
    return Event(std::in_place_index<I>, From<Ch::name, E>{std::move(*e)});
  }
  template <std::size_t... I>
  static std::any wrap(std::size_t i, std::any event, std::index_sequence<I...>) {
    using Fn = std::any (*)(std::any);
    static constexpr std::array<Fn, sizeof...(C)> table{&wrap_one<I>...};
    return table[i](std::move(event));
  }

  std::tuple<std::unique_ptr<typename C::Type>...> owned_;
};

}  // namespace p2p::swarm
