#pragma once
// Buffers for secret key material: the bytes are zeroed (sodium_memzero)
// before the memory is released or reused. Move-only; copying a secret must
// be written out as `clone()` so it is visible at the call site.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace base {

void secure_zero(void* p, std::size_t n);

// Equality of a presented secret (an API key, a bearer token) with the
// expected one, in time that depends on neither where they first differ nor
// the expected one's length: both are hashed and the digests compared in
// constant time.
bool secret_equal(std::string_view presented, std::string_view expected);

// Locks the pages of one secret buffer in memory and keeps them out of core
// dumps. A no-op once all process memory is locked (set_all_memory_locked).
// Failures are ignored: the core-size limit is the main guard.
void lock_secret_region(void* p, std::size_t n);
// Told by process hardening after a successful mlockall.
void set_all_memory_locked(bool locked);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  explicit SecretBytes(std::span<const std::uint8_t> b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> view() const { return bytes_; }
  std::span<std::uint8_t> mut() { return bytes_; }

 private:
  // Never grows after construction, so no reallocation leaves a copy behind.
  void wipe() {
    if (!bytes_.empty()) secure_zero(bytes_.data(), bytes_.size());
  }
  std::vector<std::uint8_t> bytes_;
};

template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { a_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> b) { std::copy(b.begin(), b.end(), a_.begin()); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& o) noexcept : a_(o.a_) { secure_zero(o.a_.data(), N); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      a_ = o.a_;
      secure_zero(o.a_.data(), N);
    }
    return *this;
  }
  ~SecretArray() { secure_zero(a_.data(), N); }

  SecretArray clone() const { return SecretArray(std::span<const std::uint8_t, N>(a_)); }
  std::uint8_t* data() { return a_.data(); }
  const std::uint8_t* data() const { return a_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> view() const { return a_; }
  std::span<std::uint8_t, N> mut() { return a_; }

 private:
  std::array<std::uint8_t, N> a_;
};

}  // namespace base
