/*
 * Translates pubsub RPCs between structs and protobuf bytes, and signs and verifies the messages
 * they carry. Decoding goes through walk, which hands each field to a callback and turns a refusal
 * into kMalformed; nested decoders pass that failure up, so one bad entry rejects the whole RPC,
 * while field numbers above the known ones are skipped. Signing and verification both take their
 * input from signing_bytes, so a message's data and topic must be final before sign is called.
 */
#include "p2p/gossipsub/codec.hpp"

#include "base/varint.hpp"
#include "p2p/core/protobuf.hpp"

namespace p2p::gossipsub {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kMalformed: return "malformed pubsub rpc";
    case Errc::kTooLarge: return "pubsub rpc too large";
    case Errc::kMissingSignature: return "message has no signature";
    case Errc::kMissingAuthor: return "message has no valid author";
    case Errc::kMissingSeqno: return "message has no valid sequence number";
    case Errc::kBadKey: return "message key does not match its author";
    case Errc::kBadSignature: return "message signature is invalid";
  }
  return "pubsub error";
}

namespace {

using base::Bytes;
using base::BytesView;

// The order of these calls is part of what gets signed, so changing it would break signatures
// exchanged with other peers. Passing with_sig as false leaves out the signature and key but keeps
// the author and sequence number.
void encode_message_fields(pb::Writer& w, const Message& m, bool with_sig) {
  if (m.from) w.bytes_field(1, *m.from);
  w.bytes_field(2, m.data);
  if (m.seqno) w.bytes_field(3, *m.seqno);
  w.string_field(4, m.topic);
  if (with_sig && m.signature) w.bytes_field(5, *m.signature);
  if (with_sig && m.key) w.bytes_field(6, *m.key);
}

// Each entry is built in a writer of its own because it is embedded as a length-delimited field,
// whose size comes before its content.
Bytes encode_control(const Control& c) {
  pb::Writer w;
  for (const auto& ih : c.ihave) {
    pb::Writer x;
    x.string_field(1, ih.topic);
    for (const auto& id : ih.message_ids) x.bytes_field(2, id);
    w.bytes_field(1, x.bytes());
  }
  for (const auto& iw : c.iwant) {
    pb::Writer x;
    for (const auto& id : iw.message_ids) x.bytes_field(1, id);
    w.bytes_field(2, x.bytes());
  }
  for (const auto& g : c.graft) {
    pb::Writer x;
    x.string_field(1, g.topic);
    w.bytes_field(3, x.bytes());
  }
  for (const auto& p : c.prune) {
    pb::Writer x;
    x.string_field(1, p.topic);
    for (const auto& peer : p.peers) {
      pb::Writer pi;
      pi.bytes_field(1, peer);
      x.bytes_field(2, pi.bytes());
    }
    if (p.backoff) x.varint_field(3, *p.backoff);
    w.bytes_field(4, x.bytes());
  }
  return w.take();
}

Bytes copy(BytesView b) { return Bytes(b.begin(), b.end()); }

// Calls fn(field) for each field; fails on broken protobuf or when a field
// the callback claims has the wrong wire type.
template <typename F>
base::Status<Errc> walk(BytesView in, F&& fn) {
  pb::Reader rd(in);
  while (auto f = rd.next())
    if (!fn(*f)) return base::err(Errc::kMalformed);
  // The loop ends both at the end of the input and on broken data; failed() tells the two apart.
  if (rd.failed()) return base::err(Errc::kMalformed);
  return {};
}

bool is_len(const pb::Field& f) { return f.type == pb::WireType::kLen; }

// Checks structure only. Absent optional fields stay unset for validate_strict to judge, and a
// field that appears twice keeps its last value.
base::Result<Message, Errc> decode_message(BytesView in) {
  Message m;
  VEL_CHECK(walk(in, [&](const pb::Field& f) {
    if (f.number >= 1 && f.number <= 6 && !is_len(f)) return false;
    switch (f.number) {
      case 1: m.from = copy(f.bytes); break;
      case 2: m.data = copy(f.bytes); break;
      case 3: m.seqno = copy(f.bytes); break;
      case 4: m.topic.assign(base::as_chars(f.bytes)); break;
      case 5: m.signature = copy(f.bytes); break;
      case 6: m.key = copy(f.bytes); break;
      default: break;
    }
    return true;
  }));
  return m;
}

base::Result<Control, Errc> decode_control(BytesView in) {
  Control c;
  VEL_CHECK(walk(in, [&](const pb::Field& f) {
    if (f.number < 1 || f.number > 4) return true;
    if (!is_len(f)) return false;
    base::Status<Errc> r;
    switch (f.number) {
      case 1: {
        IHave ih;
        r = walk(f.bytes, [&](const pb::Field& g) {
          if (g.number == 1 && is_len(g)) ih.topic.assign(base::as_chars(g.bytes));
          else if (g.number == 2 && is_len(g)) ih.message_ids.push_back(copy(g.bytes));
          else if (g.number <= 2) return false;
          return true;
        });
        // Added before r is looked at; if the nested walk failed, the callback returns false at
        // its end and the whole Control is dropped.
        c.ihave.push_back(std::move(ih));
        break;
      }
      case 2: {
        IWant iw;
        r = walk(f.bytes, [&](const pb::Field& g) {
          if (g.number == 1 && is_len(g)) iw.message_ids.push_back(copy(g.bytes));
          else if (g.number == 1) return false;
          return true;
        });
        c.iwant.push_back(std::move(iw));
        break;
      }
      case 3: {
        Graft gr;
        r = walk(f.bytes, [&](const pb::Field& g) {
          if (g.number == 1 && is_len(g)) gr.topic.assign(base::as_chars(g.bytes));
          else if (g.number == 1) return false;
          return true;
        });
        c.graft.push_back(std::move(gr));
        break;
      }
      case 4: {
        Prune pr;
        r = walk(f.bytes, [&](const pb::Field& g) {
          if (g.number == 1 && is_len(g)) {
            pr.topic.assign(base::as_chars(g.bytes));
          } else if (g.number == 2 && is_len(g)) {
            Bytes id;
            // Only field 1 of a peer record is kept, and anything else in it is skipped, even a
            // field 1 of another wire type. A record without a usable field 1 adds an empty id to
            // the list.
            auto pi = walk(g.bytes, [&](const pb::Field& h) {
              if (h.number == 1 && is_len(h)) id = copy(h.bytes);
              return true;
            });
            if (!pi) return false;
            pr.peers.push_back(std::move(id));
          } else if (g.number == 3 && g.type == pb::WireType::kVarint) {
            pr.backoff = g.varint;
          } else if (g.number <= 3) {
            return false;
          }
          return true;
        });
        c.prune.push_back(std::move(pr));
        break;
      }
    }
    return static_cast<bool>(r);
  }));
  return c;
}

}  // namespace

base::Bytes encode(const Rpc& rpc) {
  pb::Writer w;
  for (const auto& s : rpc.subscriptions) {
    pb::Writer x;
    x.varint_field(1, s.subscribe ? 1 : 0);
    x.string_field(2, s.topic);
    w.bytes_field(1, x.bytes());
  }
  for (const auto& m : rpc.publish) {
    pb::Writer x;
    encode_message_fields(x, m, true);
    w.bytes_field(2, x.bytes());
  }
  if (rpc.control && !rpc.control->empty()) w.bytes_field(3, encode_control(*rpc.control));
  return w.take();
}

// Puts the body's length in front as a varint, so a 300-byte body is preceded by the two bytes
// 0xAC 0x02. The decode function here expects the body without that prefix.
base::Bytes encode_prefixed(const Rpc& rpc) {
  auto body = encode(rpc);
  Bytes out = base::varint_encode(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Result<Rpc, Errc> decode(base::BytesView in) {
  Rpc rpc;
  VEL_CHECK(walk(in, [&](const pb::Field& f) {
    if (f.number < 1 || f.number > 3) return true;
    if (!is_len(f)) return false;
    if (f.number == 1) {
      SubOpts s;
      auto r = walk(f.bytes, [&](const pb::Field& g) {
        if (g.number == 1 && g.type == pb::WireType::kVarint) s.subscribe = g.varint != 0;
        else if (g.number == 2 && is_len(g)) s.topic.assign(base::as_chars(g.bytes));
        else if (g.number <= 2) return false;
        return true;
      });
      if (!r) return false;
      rpc.subscriptions.push_back(std::move(s));
    } else if (f.number == 2) {
      auto m = decode_message(f.bytes);
      if (!m) return false;
      rpc.publish.push_back(std::move(*m));
    } else {
      auto c = decode_control(f.bytes);
      if (!c) return false;
      // Subscriptions and messages accumulate across repeated fields, but a later control field
      // replaces an earlier one.
      rpc.control = std::move(*c);
    }
    return true;
  }));
  return rpc;
}

// The prefix keeps a pubsub signature from being valid for other data signed with the same
// identity key.
base::Bytes signing_bytes(const Message& m) {
  pb::Writer w;
  encode_message_fields(w, m, false);
  Bytes out = base::to_bytes(kSignPrefix);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return out;
}

void sign(Message& m, const Ed25519KeyPair& key, std::uint64_t seqno) {
  m.from = PeerId::from_public_key(key.public_key()).to_bytes();
  Bytes sq(8);
  // Fills from the last byte backwards to give big-endian order: 258 becomes six zero bytes, then
  // 1 and 2. seqno_value reads it back the same way.
  for (int i = 7; i >= 0; --i, seqno >>= 8) sq[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seqno);
  m.seqno = std::move(sq);
  m.signature.reset();
  // No key is attached, because validate_strict can take an Ed25519 key straight from the author's
  // peer id.
  m.key.reset();
  auto sig = key.sign(signing_bytes(m));
  m.signature = Bytes(sig.begin(), sig.end());
}

// Exactly 8 bytes are required; a shorter or longer field counts as having no sequence number.
std::optional<std::uint64_t> seqno_value(const Message& m) {
  if (!m.seqno || m.seqno->size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : *m.seqno) v = (v << 8) | b;
  return v;
}

// Presence and format are checked first and the signature last, so the error names the first thing
// found wrong. Success returns the author whose key verified the message.
base::Result<PeerId, Errc> validate_strict(const Message& m) {
  if (!m.signature) return base::err(Errc::kMissingSignature);
  if (!m.from) return base::err(Errc::kMissingAuthor);
  auto author = PeerId::from_bytes(*m.from);
  if (!author) return base::err(Errc::kMissingAuthor);
  if (!seqno_value(m)) return base::err(Errc::kMissingSeqno);
  std::optional<Ed25519PublicKey> pk = author->public_key();
  if (m.key) {
    auto k = key_from_protobuf(*m.key);
    // An attached key must produce the same peer id as the claimed author; otherwise a message
    // could be validly signed by one peer and name another.
    if (!k || PeerId::from_public_key(*k) != *author) return base::err(Errc::kBadKey);
    pk = *k;
  }
  // Reached without a key when the message carries none and the author's id does not yield one.
  if (!pk) return base::err(Errc::kBadKey);
  if (!pk->verify(signing_bytes(m), *m.signature)) return base::err(Errc::kBadSignature);
  return *author;
}

}  // namespace p2p::gossipsub
