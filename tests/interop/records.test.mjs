// Signed records made by our code, checked by Node alone: the signing texts
// are rebuilt here from each record's JSON with the published layout, the
// signatures checked with node:crypto's Ed25519, the peer ids derived with
// js-libp2p, and the CBOR / magnet forms decoded by a small decoder below.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash, createPublicKey, verify } from 'node:crypto'
import { before, describe, test } from 'node:test'

import { publicKeyFromRaw } from '@libp2p/crypto/keys'
import { peerIdFromPublicKey } from '@libp2p/peer-id'

import { programPath } from './lib/harness.mjs'

// Minimal CBOR decoder (definite lengths, the major types records use).
function decodeCbor (bytes) {
  let p = 0
  const arg = (info) => {
    if (info < 24) return info
    const n = 1 << (info - 24)
    let v = 0n
    for (let i = 0; i < n; i++) v = (v << 8n) | BigInt(bytes[p++])
    return v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v
  }
  const item = () => {
    const ib = bytes[p++]
    const major = ib >> 5
    const info = ib & 0x1f
    switch (major) {
      case 0: return arg(info)
      case 3: { const n = arg(info); const s = Buffer.from(bytes.subarray(p, p + n)).toString('utf8'); p += n; return s }
      case 4: { const n = arg(info); const a = []; for (let i = 0; i < n; i++) a.push(item()); return a }
      case 5: {
        const n = arg(info); const o = {}; const keys = []
        for (let i = 0; i < n; i++) { const k = item(); keys.push(k); o[k] = item() }
        Object.defineProperty(o, '__keys', { value: keys })
        return o
      }
      case 7: {
        if (info === 20) return false
        if (info === 21) return true
        if (info === 22) return null
        const dv = new DataView(bytes.buffer, bytes.byteOffset + p)
        if (info === 25) { p += 2; return halfToNumber(dv.getUint16(0)) }
        if (info === 26) { p += 4; return dv.getFloat32(0) }
        if (info === 27) { p += 8; return dv.getFloat64(0) }
      }
    }
    throw new Error(`unexpected CBOR byte ${ib} at ${p - 1}`)
  }
  const v = item()
  assert.equal(p, bytes.length, 'one item, no trailing bytes')
  return v
}

function halfToNumber (h) {
  const e = (h >> 10) & 0x1f
  const m = h & 0x3ff
  const v = e === 0 ? m * 2 ** -24 : e === 31 ? (m ? NaN : Infinity) : (m + 1024) * 2 ** (e - 25)
  return h & 0x8000 ? -v : v
}

const b64url = (text) => {
  assert.match(text, /^[A-Za-z0-9_-]*={0,2}$/)
  assert.equal(text.length % 4, 0, 'padded')
  return Buffer.from(text, 'base64url')
}

function ed25519Verify (publicKeyHex, text, signatureText) {
  const der = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(publicKeyHex, 'hex')])
  const key = createPublicKey({ key: der, format: 'der', type: 'spki' })
  const sig = b64url(signatureText)
  assert.equal(signatureText.length, 88)
  return verify(null, Buffer.from(text, 'utf8'), key, sig)
}

const productPeerId = (hex) => createHash('sha256').update(Buffer.from(hex, 'hex')).digest('hex').slice(0, 16)
const libp2pPeerId = (hex) => peerIdFromPublicKey(publicKeyFromRaw(Buffer.from(hex, 'hex'))).toString()

// Signing texts, rebuilt from the layout: tag, then "\n" key "=" value.
const lines = (tag, pairs) => tag + pairs.map(([k, v]) => `\n${k}=${v}`).join('')
const num = (x) => String(x)

const signingText = {
  peer_record: (r) => lines('velthorne-peer-record-v3', [
    ['sig_alg', r.sig_alg], ['peer_id', r.peer_id], ['model_id', r.model_id], ['canonical_model_id', r.canonical_model_id],
    ['host', r.host], ['host_ipv6', r.host_ipv6], ['port', r.port], ['libp2p_peer_id', r.libp2p_peer_id],
    ['public_key', r.public_key], ['relay_address', r.relay_address], ['requires_relay', r.requires_relay],
    ['nat_type', r.nat_type], ['region', r.region ?? ''], ['runtime_backend', r.runtime_backend],
    ['runtime_model_id', r.runtime_model_id], ['layer_start', r.layer_start], ['layer_end', r.layer_end],
    ['total_layers', r.total_layers], ['context_length', r.context_length], ['max_output_tokens', r.max_output_tokens],
    ['throughput_tok_s', num(r.throughput_tok_s)], ['queue_depth', r.queue_depth], ['load_pct', num(r.load_pct)],
    ['hardware_class', r.hardware_class], ['updated_unix_ms', r.updated_unix_ms]
  ]),
  card: (c) => lines('velthorne-card-v1', [
    ['sig_alg', c.sig_alg], ['schema_version', c.schema_version], ['velthorne_peer_id', c.velthorne_peer_id],
    ['libp2p_peer_id', c.libp2p_peer_id], ['public_key', c.public_key], ['model_id', c.model_id],
    ['canonical_id', c.canonical_id], ['weight_hash', c.weight_hash], ['cap_params', c.capability.params],
    ['cap_context_length', c.capability.context_length], ['cap_max_output_tokens', c.capability.max_output_tokens],
    ['cap_modalities', c.capability.modalities.join(',')], ['pricing_mode', c.pricing_mode],
    ['rate_in', c.rate_card?.in_per_mtok ?? 0], ['rate_out', c.rate_card?.out_per_mtok ?? 0],
    ['rate_unit', c.rate_card?.unit ?? ''], ['aup_uncensored', c.aup_flags.uncensored], ['aup_nsfw', c.aup_flags.nsfw],
    ['region', c.region ?? ''], ['addr_hints', c.addr_hints.join(',')], ['signed_at', c.signed_at],
    ['expires_at', c.expires_at], ...(c.schema_version >= 2 ? [['swarm_public_key', c.swarm_public_key]] : [])
  ]),
  credential: (c) => lines('velthorne-swarm-credential-v1', [
    ['sig_alg', c.sig_alg], ['schema_version', c.schema_version], ['swarm_public_key', c.swarm_public_key],
    ['member_public_key', c.member_public_key], ['member_velthorne_peer_id', c.member_velthorne_peer_id],
    ['swarm_label', c.swarm_label], ['issued_at', c.issued_at], ['expires_at', c.expires_at],
    ...(c.schema_version > 1 ? [['capabilities', c.capabilities]] : [])
  ]),
  enrollment: (e) => lines('velthorne-swarm-enroll-request-v1', [
    ['sig_alg', e.sig_alg], ['schema_version', e.schema_version], ['swarm_public_key', e.swarm_public_key],
    ['member_velthorne_peer_id', e.member_velthorne_peer_id], ['member_public_key', e.member_public_key],
    ['label', e.label], ['requested_at', e.requested_at]
  ]),
  remote_scope_set: (s) => lines('velthorne-remote-scope-set-v1', [
    ['schema_version', s.schema_version], ['swarm_public_key', s.credential.swarm_public_key], ['model_id', s.model_id],
    ['scope', s.scope], ['issued_at_ms', s.issued_at_ms]
  ])
}

const signer = {
  peer_record: (r) => [r.public_key, r.signature],
  card: (c) => [c.public_key, c.signature],
  credential: (c) => [c.swarm_public_key, c.signature],
  enrollment: (e) => [e.member_public_key, e.signature],
  remote_scope_set: (s) => [s.credential.member_public_key, s.command_sig]
}

const keyOrder = {
  peer_record: ['peer_id', 'model_id', 'host', 'port', 'operator_id', 'region', 'load_pct', 'daemon_mode', 'runtime_backend',
    'runtime_target', 'runtime_model_id', 'quantization_mode', 'quantization_bits', 'runtime_gpu_available',
    'runtime_estimated_tokens_per_sec', 'runtime_estimated_memory_mb', 'canonical_model_id', 'context_length',
    'max_output_tokens', 'throughput_tok_s', 'queue_depth', 'hardware_class', 'privacy_noise_variance', 'reputation_score',
    'layer_start', 'layer_end', 'total_layers', 'nat_type', 'requires_relay', 'relay_address', 'host_ipv6',
    'peer_public_key', 'libp2p_peer_id', 'public_key', 'signature', 'sig_alg', 'updated_unix_ms'],
  card: ['schema_version', 'velthorne_peer_id', 'libp2p_peer_id', 'public_key', 'model_id', 'canonical_id', 'weight_hash',
    'capability', 'pricing_mode', 'rate_card', 'aup_flags', 'region', 'addr_hints', 'swarm_public_key', 'signed_at',
    'expires_at', 'sig_alg', 'signature'],
  credential: ['schema_version', 'swarm_public_key', 'member_public_key', 'member_velthorne_peer_id', 'swarm_label',
    'issued_at', 'expires_at', 'capabilities', 'sig_alg', 'signature'],
  enrollment: ['schema_version', 'swarm_public_key', 'member_velthorne_peer_id', 'member_public_key', 'label',
    'requested_at', 'sig_alg', 'signature'],
  remote_scope_set: ['schema_version', 'model_id', 'scope', 'issued_at_ms', 'credential', 'command_sig']
}

const magnetPrefix = { card: 'velthorne:card:', credential: 'velthorne:cred:', enrollment: 'velthorne:enroll:' }

describe('signed records made by our code', () => {
  let samples
  before(() => {
    const out = execFileSync(programPath('velthorne-records-sample'), { encoding: 'utf8' })
    samples = Object.fromEntries(out.trim().split('\n').map((l) => JSON.parse(l)).map((s) => [s.kind, s]))
  })

  test('every kind is present', () => {
    assert.deepEqual(Object.keys(samples).sort(), Object.keys(signingText).sort())
  })

  for (const kind of Object.keys(signingText)) {
    test(`${kind}: signature verifies over the signing text rebuilt in JavaScript`, () => {
      const { record, signing_text: ours } = samples[kind]
      assert.deepEqual(Object.keys(record), keyOrder[kind])
      const text = signingText[kind](record)
      assert.equal(text, ours)
      const [key, sig] = signer[kind](record)
      assert.ok(ed25519Verify(key, text, sig), 'Ed25519 signature verifies')
    })

    test(`${kind}: changing a signed field breaks the signature`, () => {
      const record = structuredClone(samples[kind].record)
      if (kind === 'remote_scope_set') record.scope = 'global'
      else if (kind === 'credential' || kind === 'enrollment') record.schema_version += 1
      else record.model_id += 'x'
      const [key, sig] = signer[kind](record)
      assert.equal(ed25519Verify(key, signingText[kind](record), sig), false)
    })
  }

  test('peer ids belong to the signing key', () => {
    const r = samples.peer_record.record
    assert.equal(r.peer_id, productPeerId(r.public_key))
    assert.equal(r.libp2p_peer_id, libp2pPeerId(r.public_key))
    const c = samples.card.record
    assert.equal(c.velthorne_peer_id, productPeerId(c.public_key))
    assert.equal(c.libp2p_peer_id, libp2pPeerId(c.public_key))
  })

  test('CBOR and magnet forms hold the same record, keys in order, shortest floats', () => {
    const cbor = Buffer.from(samples.peer_record.wire, 'hex')
    const decoded = decodeCbor(cbor)
    assert.deepEqual(decoded.__keys, keyOrder.peer_record)
    assert.deepEqual({ ...decoded }, samples.peer_record.record)
    // load_pct 37.5 fits a half float: f9 50 b0 right after its key.
    assert.ok(cbor.includes(Buffer.concat([Buffer.from([0x68]), Buffer.from('load_pct'), Buffer.from([0xf9, 0x50, 0xb0])])))
    for (const kind of Object.keys(magnetPrefix)) {
      const { wire, record } = samples[kind]
      assert.ok(wire.startsWith(magnetPrefix[kind]), wire)
      const body = decodeCbor(b64url(wire.slice(magnetPrefix[kind].length)))
      assert.deepEqual(body.__keys, keyOrder[kind])
      assert.deepEqual(JSON.parse(JSON.stringify(body)), record)
    }
  })
})
