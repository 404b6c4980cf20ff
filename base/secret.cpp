#include "base/secret.hpp"

#include <sodium.h>

namespace base {

void secure_zero(void* p, std::size_t n) { sodium_memzero(p, n); }

}  // namespace base
