// The same include path reaches protocol/'s own headers and base/.
#include "base/result.hpp"
#include "protocol/src/sig.hpp"

int main() { return 0; }
