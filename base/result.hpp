#pragma once
// Result<T, E>: a value or an error, never both. Errors are values in this
// code base; nothing throws across a module boundary.
//
//   Result<int, Errc> parse(...);
//   auto r = parse(...);
//   if (!r) return base::err(r.error());
//   use(*r);
//
// Not thread-safe beyond what T and E are; a Result is a plain value.

#include <cassert>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Wraps an error so that Result's constructor can tell it from a value even
// when T and E are the same type.
template <typename E>
struct Err {
  E value;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// A plain-text error for steps whose failure is reported as "step: cause".
struct Error {
  std::string message;
  const std::string& to_string() const { return message; }
  bool operator==(const Error&) const = default;
};

inline Err<Error> err_text(std::string message) { return Err<Error>{Error{std::move(message)}}; }

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit by design
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.value)) {}  // NOLINT
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.value) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check_value(); return std::get<0>(v_); }
  const T& value() const& { check_value(); return std::get<0>(v_); }
  T&& value() && { check_value(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_error(); return std::get<1>(v_); }
  const E& error() const& { check_error(); return std::get<1>(v_); }
  E&& error() && { check_error(); return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  bool operator==(const Result&) const = default;

 private:
  // Reading the wrong side is a programming error, not a recoverable one.
  void check_value() const { if (!has_value()) std::abort(); }
  void check_error() const { if (has_value()) std::abort(); }
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // User-provided on purpose: `return {};` value-initializes, and a defaulted
  // constructor would zero the whole (unused) error storage first.
  Result() noexcept {}  // NOLINT(modernize-use-equals-default)
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G>&& e) : e_(std::in_place, std::move(e.value)) {}  // NOLINT
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Err<G>& e) : e_(std::in_place, e.value) {}  // NOLINT

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { if (e_) std::abort(); }

  E& error() & { if (!e_) std::abort(); return *e_; }
  const E& error() const& { if (!e_) std::abort(); return *e_; }
  E&& error() && { if (!e_) std::abort(); return std::move(*e_); }

  bool operator==(const Result&) const = default;

 private:
  // Success builds no E: errors may be heavy (texts, paths) and success is the hot path.
  std::optional<E> e_;
};

template <typename E>
using Status = Result<void, E>;

}  // namespace base

// Propagates the error of a Result-returning expression; yields its value otherwise.
// g++/clang statement expression (__extension__ keeps -Wpedantic quiet): keeps
// call sites flat without exceptions.
#define VEL_TRY(expr)                                              \
  __extension__({                                                  \
    auto&& vel_try_r_ = (expr);                                    \
    if (!vel_try_r_) return ::base::err(std::move(vel_try_r_).error()); \
    std::move(vel_try_r_).value();                                 \
  })

// For Result<void, E>.
#define VEL_CHECK(expr)                                            \
  do {                                                             \
    auto&& vel_chk_r_ = (expr);                                    \
    if (!vel_chk_r_) return ::base::err(std::move(vel_chk_r_).error()); \
  } while (0)
