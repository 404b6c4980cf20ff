// A protocol/ test that reaches into p2p/: the build must refuse it.
#include "p2p/core/peer_id.hpp"
#include "protocol/src/sig.hpp"

int main() { return 0; }
