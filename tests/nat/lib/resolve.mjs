// Lets files under tests/nat (and tests/system) import the js-libp2p packages pinned in
// tests/interop (one install for both suites): a bare specifier that does not
// resolve from here is resolved from tests/interop instead.
import { register } from 'node:module'

register('./resolve-hooks.mjs', import.meta.url)
