// Announcing a served model (signed record into the DHT, provider entry,
// cache, gossip advert), withdrawing one, and leaving the swarm.
#include "base/secret.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/records.hpp"

namespace network::event_loop {
namespace {

base::Result<protocol::PeerRecord, std::string> sign_with(const IdentityPtr& id, protocol::PeerRecord r) {
  if (!id) return base::err(std::string("sign failed: no node identity"));
  auto seed = id->seed_array();
  auto signed_record = protocol::sign_peer_record(std::move(r), seed);
  base::secure_zero(seed.data(), seed.size());
  return signed_record;
}

}  // namespace

void EventLoopCore::log_failure(bool alone, const std::string& failure, std::string_view note, bool& noted) {
  if (!alone) {
    log().warn("{}", failure);
  } else if (!noted) {
    noted = true;
    log().info("{} ({})", note, failure);
  } else {
    log().debug("{}", failure);
  }
}

void EventLoopCore::cmd_announce(cmd::Announce c, const Now& now) {
  // Every receiver refuses such a record; better the caller hears why.
  if (auto why = protocol::model_id_shape_error(c.record.model_id)) {
    std::string text = "announce refused: model_id " + *why;
    log().warn("{}", text);
    c.reply.send(base::err(std::move(text)));
    return;
  }
  // The date is signed: receivers age the record by it (the reaper, the
  // replay check, the oldest-out bound), so every announcement renews it.
  c.record.updated_unix_ms = now.unix_ms();
  // An unsigned record would be refused by every receiver and, published
  // anyway, would be reported to the caller as announced: refuse instead.
  auto signed_record = sign_with(in_.identity, std::move(c.record));
  if (!signed_record) {
    log().warn("announce sign failed: {}", signed_record.error());
    c.reply.send(base::err(signed_record.error()));
    return;
  }
  const protocol::PeerRecord& p = *signed_record;
  const std::string own = sw_.local_peer().to_string();

  auto put = run(act::KadPutRecord{protocol::dht_record_key(p.model_id, own), protocol::peer_record_to_cbor(p),
                                   std::chrono::seconds(300)});
  if (!put.ok()) {
    c.reply.send(base::err("kademlia put_record: " + *put.error));
    return;
  }
  if (auto prov = run(act::KadStartProviding{protocol::dht_provider_key(p.model_id)}); !prov.ok()) {
    log().warn("start_providing failed: {} model_id={}", *prov.error, p.model_id);
  }
  st_.known_peers.insert_or_assign(known_peer_key(p), p);
  note_model_known(p.model_id);
  announced_models_.insert(p.model_id);
  log().info("announced to kademlia (provider + record) model_id={} peer_id={}", p.model_id, p.peer_id);

  const std::string body = provider_announce_body(p);
  if (auto o = run(act::Publish{kEventsTopic, base::Bytes(body.begin(), body.end())}); o.ok()) {
    log().debug("provider_pex: gossiped PROVIDER_ANNOUNCE model_id={} peer_id={}", p.model_id, p.peer_id);
  } else {
    log().debug("provider_pex: gossip publish skipped e={}", *o.error);
  }
  c.reply.send(UnitResult{});
}

// An advert published while no peer was on the topic reached nobody, and
// without a DHT server among the peers (a LAN, loopback) it is the only way a
// newcomer learns what this node serves before the next re-announcement: a
// peer that joins the topic gets the adverts again.
void EventLoopCore::readvertise_to(const p2p::PeerId& peer) {
  if (announced_models_.empty()) return;
  const std::string own = sw_.local_peer().to_string();
  std::size_t sent = 0;
  for (const auto& [key, rec] : st_.known_peers) {
    if (rec.libp2p_peer_id != own || !announced_models_.contains(rec.model_id)) continue;
    const std::string body = provider_announce_body(rec);
    if (auto o = run(act::Publish{kEventsTopic, base::Bytes(body.begin(), body.end())}); !o.ok()) {
      log().debug("provider_pex: re-advert skipped e={}", *o.error);
      return;
    }
    ++sent;
  }
  log().debug("provider_pex: re-advertised models={} for peer={}", sent, peer.to_string());
}

std::optional<std::string> EventLoopCore::publish_withdrawal(const std::string& model_id, const Now& now) {
  const std::string body = model_withdrawn_body(sw_.local_peer().to_string(), model_id, now.unix_secs());
  auto o = run(act::Publish{kEventsTopic, base::Bytes(body.begin(), body.end())});
  return o.error;
}

void EventLoopCore::cmd_withdraw(cmd::WithdrawModel c, const Now& now) {
  // The DHT record and the own cache entry stay: they lapse at their expiry.
  if (auto e = publish_withdrawal(c.model_id, now)) {
    log().debug("MODEL_WITHDRAWN publish skipped (no mesh peers) e={} model_id={}", *e, c.model_id);
  } else {
    log().info("published MODEL_WITHDRAWN tombstone model_id={}", c.model_id);
  }
  announced_models_.erase(c.model_id);
  c.reply.send(UnitResult{});
}

void EventLoopCore::cmd_shutdown(cmd::Shutdown c, const Now& now) {
  // Copies held by other nodes cannot be deleted: they lapse at their
  // expiry. What can be done is done: peers hear the withdrawals and the
  // departure, and the own records leave the local store so that nothing
  // republishes them in the drain before the swarm closes.
  log().info("swarm shutting down — withdrawing announced models models={}; DHT copies lapse at their expiry",
             announced_models_.size());
  const std::string own = sw_.local_peer().to_string();
  for (const auto& m : announced_models_) {
    if (auto e = publish_withdrawal(m, now)) log().debug("MODEL_WITHDRAWN publish skipped (no mesh peers) e={} model_id={}", *e, m);
    run(act::KadForgetOwn{protocol::dht_record_key(m, own), protocol::dht_provider_key(m)});
  }
  announced_models_.clear();
  const std::string body = peer_departed_body(own, now.unix_secs());
  if (auto o = run(act::Publish{kEventsTopic, base::Bytes(body.begin(), body.end())}); o.ok()) {
    log().info("published PEER_DEPARTED gossip");
  } else {
    log_failure(connected_peer_count() == 0, "failed to publish PEER_DEPARTED e=" + *o.error,
                "no connected peers to tell of the departure", alone_departure_noted_);
  }
  c.reply.send(Ack{});
  drain_before_exit_ = true;
  ended_ = true;
}

}  // namespace network::event_loop
