/*
 * Turns incoming stream bytes, local calls and clock ticks into queued outputs and events. Bytes
 * are cut into frames, decoded and passed to on_rpc, which updates topics, then handles messages,
 * then control. Handlers write nothing to the network: they collect one RPC per peer in pending_,
 * and flush() turns these into frames, so each entry point that queues RPC content must end with
 * flush(). The heartbeat, driven by on_timer, repairs meshes and fanouts, advertises cached ids
 * and ages the caches.
 */
#include "p2p/gossipsub/core.hpp"

#include <algorithm>
#include <cmath>

#include "base/base58.hpp"
#include "base/log.hpp"
#include "base/varint.hpp"
#include "p2p/gossipsub/log.hpp"

namespace p2p::gossipsub {

// A missing author gives an empty prefix, and a seqno that is not 8 bytes counts as 0. Strictly
// validated messages have both, so author X with seqno 5 gives "X5".
MessageId default_message_id(const Message& m) {
  std::string id = m.from ? base::base58_encode(*m.from) : std::string();
  auto sq = seqno_value(m);
  return id + std::to_string(sq.value_or(0));
}

// Returns the first rule broken. Later code relies on these rules without checking them again: the
// heartbeat subtracts mesh sizes from D as unsigned numbers and takes the first D peers of an
// overfull mesh.
base::Status<base::Error> validate(const Settings& s) {
  auto fail = [](std::string why) { return base::err_text(std::move(why)); };
  if (s.protocols.empty()) return fail("no protocol identifiers");
  if (!(s.mesh_outbound_min <= s.mesh_n_low && s.mesh_n_low <= s.mesh_n && s.mesh_n <= s.mesh_n_high))
    return fail("D_out <= D_low <= D <= D_high does not hold");
  // Limits the outbound quota to half the target mesh: D = 3 allows D_out = 1, while D_out = 2
  // fails since 4 > 3.
  if (s.mesh_outbound_min * 2 > s.mesh_n)
    return fail("2 * D_out <= D does not hold");
  if (s.history_length < s.history_gossip)
    return fail("history length below gossip windows");
  if (s.max_transmit_size < 100) return fail("maximum transmit size below 100 bytes");
  if (s.unsubscribe_backoff.count() <= 0) return fail("unsubscribe backoff must be above 0");
  // on_timer advances by this interval until it passes the current time, so a zero interval would
  // loop forever.
  if (s.heartbeat_interval.count() <= 0) return fail("heartbeat interval must be above 0");
  if (s.gossip_factor < 0.0 || s.gossip_factor > 1.0) return fail("gossip factor outside 0..1");
  // Calling an empty std::function throws, which would otherwise happen at the first message.
  if (!s.message_id) return fail("no message id function");
  return {};
}

const char* to_string(PublishErrc e) {
  switch (e) {
    case PublishErrc::kDuplicate: return "duplicate message";
    case PublishErrc::kInsufficientPeers: return "no peers subscribed to the topic";
    case PublishErrc::kMessageTooLarge: return "message too large";
    case PublishErrc::kNotAllowed: return "publishing not allowed";
  }
  return "publish error";
}

// The initializers depend on member order: local_ is derived from the key already moved into key_,
// and next_heartbeat_ reads the settings already moved into s_. The generator is seeded from
// first_seqno, so the random peer choices depend on it too.
Core::Core(Ed25519KeyPair key, Settings settings, TimePoint now, std::uint64_t first_seqno)
    : key_(std::move(key)),
      local_(PeerId::from_public_key(key_.public_key())),
      s_(std::move(settings)),
      seqno_(first_seqno),
      rng_(first_seqno ^ 0x9e3779b97f4a7c15ull),
      next_heartbeat_(now + s_.heartbeat_initial_delay) {
  // remember() writes to windows_.front(), so one window must exist before the first heartbeat.
  windows_.emplace_back();
}

Control& Core::control(const PeerId& p) {
  auto& r = pending(p);
  if (!r.control) r.control.emplace();
  return *r.control;
}

// Sends what has been collected, one RPC per peer where it fits. Content for peers that are not
// connected is discarded, because pending_ is cleared as a whole at the end.
void Core::flush() {
  for (auto& [peer, rpc] : pending_) {
    if (rpc.empty()) continue;
    if (!peers_.count(peer)) continue;
    auto frame = encode_prefixed(rpc);
    // The limit applies to the RPC body, so the frame is allowed the longest length prefix on top.
    if (frame.size() > s_.max_transmit_size + base::kVarintMaxBytes) {
      // Split: control alone, then messages one per RPC.
      Rpc head{rpc.subscriptions, {}, rpc.control};
      if (!head.empty()) outputs_.push_back(out::SendRpc{peer, encode_prefixed(head)});
      for (auto& m : rpc.publish) outputs_.push_back(out::SendRpc{peer, encode_prefixed(Rpc{{}, {m}, {}})});
    } else {
      outputs_.push_back(out::SendRpc{peer, std::move(frame)});
    }
  }
  pending_.clear();
}

// Takes the list by value, so shuffling leaves the caller's copy alone. With fewer than n
// candidates it returns them all.
std::vector<PeerId> Core::pick(std::vector<PeerId> from, std::size_t n) {
  std::shuffle(from.begin(), from.end(), rng_);
  if (from.size() > n) from.resize(n);
  return from;
}

// Only logs and reports. A caller that can no longer read the stream must queue ClosePeer itself.
void Core::drop(const PeerId& p, std::string reason) {
  log()->info("dropping input from {}: {}", p.to_string(), reason);
  events_.push_back(event::Dropped{p, std::move(reason)});
}

// Reuses the state of a peer that is already known, including its topics and input buffer. No
// graft is sent here; the peer can be picked for a mesh once it has announced its topics.
void Core::on_peer_connected(const PeerId& peer, const std::string& protocol, bool outbound, TimePoint) {
  auto& st = peers_[peer];
  st.protocol = protocol;
  st.outbound = outbound;
  for (const auto& t : subscribed_) pending(peer).subscriptions.push_back({true, t});
  flush();
}

void Core::on_outbound_renewed(const PeerId& peer) {
  if (!peers_.count(peer)) return;
  for (const auto& t : subscribed_) pending(peer).subscriptions.push_back({true, t});
  // These peers are already in the mesh, so only the GRAFT is repeated, with no new insertion or
  // backoff check. A receiver running this code ignores a GRAFT from a mesh member.
  for (const auto& [t, m] : mesh_)
    if (m.count(peer)) control(peer).graft.push_back({t});
  flush();
}

void Core::on_inbound_renewed(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.inbuf.clear();
  // Without this reset, on_bytes would go on ignoring the peer after a framing error on the old
  // stream.
  it->second.broken = false;
}

// Backoffs are kept on purpose of order: a peer that reconnects early is still refused until its
// backoff has run out.
void Core::on_peer_disconnected(const PeerId& peer, TimePoint) {
  peers_.erase(peer);
  for (auto& [t, m] : mesh_) m.erase(peer);
  for (auto& [t, f] : fanout_) f.erase(peer);
  pending_.erase(peer);
}

// Appends to the peer's buffer and handles each complete frame in it, so a call may process none,
// one or several RPCs. A partial frame waits for the next call.
void Core::on_bytes(const PeerId& peer, base::BytesView bytes, TimePoint now) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.broken) return;
  auto& buf = it->second.inbuf;
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  for (;;) {
    auto len = base::varint_decode(buf);
    if (!len) {
      // An incomplete prefix is normal while few bytes have arrived, but once the longest possible
      // varint is buffered, more bytes cannot complete it.
      if (len.error().kind == base::DecodeError::Kind::kTruncated && buf.size() < base::kVarintMaxBytes) return;
      it->second.broken = true;
      drop(peer, "broken length prefix");
      outputs_.push_back(out::ClosePeer{peer, "broken length prefix"});
      return;
    }
    if (len->value > s_.max_transmit_size) {
      // Refused before buffering the body.
      it->second.broken = true;
      buf.clear();
      drop(peer, "rpc of " + std::to_string(len->value) + " bytes over the limit");
      outputs_.push_back(out::ClosePeer{peer, "rpc too large"});
      return;
    }
    // Cannot be cut short by the cast, since the length was checked against the limit above. A
    // 1-byte prefix holding 5 gives a total of 6, so with 4 bytes buffered the loop waits.
    std::size_t total = len->length + static_cast<std::size_t>(len->value);
    if (buf.size() < total) return;
    auto rpc = decode(base::BytesView(buf).subspan(len->length, static_cast<std::size_t>(len->value)));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
    if (!rpc) {
      ++stats_.invalid;
      drop(peer, to_string(rpc.error()));
      continue;  // the framing is intact: skip just this RPC
    }
    on_rpc(peer, *rpc, now);
    // buf refers into this map entry, so the loop may only go on if the peer is still there.
    it = peers_.find(peer);
    if (it == peers_.end()) return;
  }
}

// Messages are handled before control, so an id advertised by IHAVE in the same RPC as its message
// is already seen and not requested.
void Core::on_rpc(const PeerId& from, const Rpc& rpc, TimePoint now) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  for (const auto& s : rpc.subscriptions) {
    if (s.subscribe) {
      // Insertion tells whether the topic is new, so a repeated announcement raises no second
      // event.
      if (it->second.topics.insert(s.topic).second) events_.push_back(event::Subscribed{from, s.topic});
    } else if (it->second.topics.erase(s.topic)) {
      mesh_[s.topic].erase(from);
      fanout_[s.topic].erase(from);
      events_.push_back(event::Unsubscribed{from, s.topic});
    }
  }
  std::size_t n = 0;
  for (const auto& m : rpc.publish) {
    // With a limit of 2, n is 0 and 1 for the messages handled and 2 at the third, which ends the
    // loop. Control is still processed.
    if (s_.max_messages_per_rpc && n++ >= s_.max_messages_per_rpc) break;
    handle_message(from, m, now);
  }
  if (rpc.control) handle_control(from, *rpc.control, now);
  flush();
}

// Records the id in two pairs that age separately. seen_ and seen_order_ share one timestamp and
// suppress duplicates for duplicate_cache_time; mcache_ and the newest window keep the body for
// gossip and IWANT for history_length heartbeats.
void Core::remember(const MessageId& id, const Message& m, TimePoint now) {
  seen_[id] = now;
  seen_order_.emplace_back(now, id);
  mcache_[id] = Cached{m, m.topic, {}};
  windows_.front().push_back(id);
}

// Validation comes before the id is recorded, so a forged copy cannot make a later valid message
// with the same id count as a duplicate.
void Core::handle_message(const PeerId& from, Message m, TimePoint now) {
  auto author = validate_strict(m);
  if (!author) {
    ++stats_.invalid;
    drop(from, std::string("invalid message: ") + to_string(author.error()));
    return;
  }
  MessageId id = s_.message_id(m);
  if (seen(id)) {
    ++stats_.duplicates;
    return;
  }
  if (*author == local_ && !s_.allow_self_origin) {
    // Marked as seen but not put into mcache_, so it is neither delivered, forwarded nor
    // advertised. Recent publications are normally stopped by the seen() check above; this catches
    // those no longer remembered.
    seen_[id] = now;
    seen_order_.emplace_back(now, id);
    return;  // our own message coming back
  }
  remember(id, m, now);
  if (subscribed_.count(m.topic)) {
    ++stats_.delivered;
    events_.push_back(event::Message{from, *author, id, m});
  }
  forward(m, from, *author);
}

// Queues the message for the topic's mesh, leaving out the peer that sent it and its author, who
// both have it. The caller's flush sends it.
void Core::forward(const Message& m, const PeerId& source, const std::optional<PeerId>& author) {
  auto it = mesh_.find(m.topic);
  if (it == mesh_.end()) return;
  for (const auto& p : it->second) {
    if (p == source || (author && p == *author)) continue;
    pending(p).publish.push_back(m);
  }
}

// A backoff is never shortened: with 50 s left, a new one of 10 s changes nothing.
void Core::set_backoff(const TopicId& t, const PeerId& p, std::chrono::milliseconds d, TimePoint now) {
  auto& b = backoff_[t][p];
  b = std::max(b, now + d);
}

// A backoff ends exactly at its stored time. Expired entries stay in the map until a heartbeat
// removes them, so the time must be compared, not just the presence of an entry.
bool Core::in_backoff(const TopicId& t, const PeerId& p, TimePoint now) const {
  auto it = backoff_.find(t);
  if (it == backoff_.end()) return false;
  auto b = it->second.find(p);
  return b != it->second.end() && b->second > now;
}

// Makes no checks of its own: callers must have checked subscription, backoff and mesh size.
void Core::graft(const PeerId& p, const TopicId& t) {
  mesh_[t].insert(p);
  control(p).graft.push_back({t});
}

// Also serves to refuse a GRAFT, so p need not be in the mesh. The backoff is recorded locally as
// well, which keeps this node from grafting the peer during that time.
void Core::prune(const PeerId& p, const TopicId& t, std::chrono::milliseconds backoff, TimePoint now) {
  mesh_[t].erase(p);
  Prune pr{t, {}, std::nullopt};
  auto it = peers_.find(p);
  // v1.0 peers know no backoff field.
  if (it != peers_.end() && it->second.protocol != kProtocolV10)
    pr.backoff = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  control(p).prune.push_back(std::move(pr));
  set_backoff(t, p, backoff, now);
}

void Core::handle_control(const PeerId& from, const Control& c, TimePoint now) {
  auto& st = peers_[from];
  // IHAVE: bounded per heartbeat, both in messages and in ids asked for.
  IWant want;
  for (const auto& ih : c.ihave) {
    if (++st.ihave_received > s_.max_ihave_messages) {
      ++stats_.ihave_ignored;
      // Logs only at the first IHAVE over the limit, so a flood gives one line per heartbeat: the
      // 11th with a limit of 10.
      if (st.ihave_received == s_.max_ihave_messages + 1)
        log()->info("peer {} sent more than {} IHAVE this heartbeat; ignoring", from.to_string(), s_.max_ihave_messages);
      continue;
    }
    if (!subscribed_.count(ih.topic)) continue;
    for (const auto& raw : ih.message_ids) {
      if (st.iwant_asked >= s_.max_ihave_length) break;
      MessageId id(base::as_chars(raw));
      if (seen(id)) continue;
      // The same id may appear in several IHAVE entries and should use up the request budget once.
      // Requests are not marked as seen, so another peer's later IHAVE can still trigger one.
      if (std::find(want.message_ids.begin(), want.message_ids.end(), raw) != want.message_ids.end()) continue;
      want.message_ids.push_back(raw);
      ++st.iwant_asked;
    }
  }
  if (!want.message_ids.empty()) control(from).iwant.push_back(std::move(want));
  // IWANT: serve from the cache, each id at most gossip_retransmission times per peer.
  for (const auto& iw : c.iwant)
    for (const auto& raw : iw.message_ids) {
      auto it = mcache_.find(MessageId(base::as_chars(raw)));
      if (it == mcache_.end()) continue;
      // A new entry starts at 0, so with a limit of 3 the fourth request from the same peer is
      // skipped. The counts vanish with the cached message.
      auto& n = it->second.iwant_served[from];
      if (n >= s_.gossip_retransmission) continue;
      ++n;
      pending(from).publish.push_back(it->second.msg);
    }
  for (const auto& g : c.graft) {
    if (!subscribed_.count(g.topic)) {
      prune(from, g.topic, s_.prune_backoff, now);
      continue;
    }
    if (mesh_[g.topic].count(from)) continue;
    if (in_backoff(g.topic, from, now)) {
      // For a backoff of 60 s and a threshold of 10 s, more than 50 s left means the prune was
      // under 10 s ago. That only decides about the log line.
      auto until = backoff_[g.topic][from];
      // A graft soon after we pruned it is a flood: the backoff restarts.
      if (until - now > s_.prune_backoff - s_.graft_flood_threshold)
        log()->info("peer {} grafted {} within the graft flood threshold", from.to_string(), g.topic);
      prune(from, g.topic, s_.prune_backoff, now);
      continue;
    }
    // A full mesh still accepts outbound peers, so inbound ones cannot fill all places. The next
    // heartbeat trims the excess.
    if (mesh_[g.topic].size() >= s_.mesh_n_high && !st.outbound) {
      prune(from, g.topic, s_.prune_backoff, now);
      continue;
    }
    mesh_[g.topic].insert(from);
  }
  for (const auto& p : c.prune) {
    mesh_[p.topic].erase(from);
    // The peer's value is capped at one day in seconds before the multiplication, so a huge number
    // cannot overflow. 120 becomes 120000 ms, and an absent field means our own prune_backoff.
    auto b = p.backoff ? std::chrono::milliseconds(std::min<std::uint64_t>(*p.backoff, 86400) * 1000) : s_.prune_backoff;
    set_backoff(p.topic, from, b, now);
  }
}

bool Core::subscribe(const TopicId& topic, TimePoint now) {
  if (!subscribed_.insert(topic).second) return false;
  // Queued before the grafts, so a peer gets the subscription and its GRAFT in the same RPC where
  // it fits.
  for (auto& [p, st] : peers_) pending(p).subscriptions.push_back({true, topic});
  auto& mesh = mesh_[topic];
  // Fanout peers first, then others, up to D.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    // mesh refers to the set graft() inserts into, so its size grows during the loop and stops it
    // at D.
    for (const auto& p : f->second)
      if (mesh.size() < s_.mesh_n && !in_backoff(topic, p, now)) graft(p, topic);
    fanout_.erase(f);
    fanout_last_pub_.erase(topic);
  }
  std::vector<PeerId> cands;
  for (const auto& p : topic_peers(topic))
    if (!mesh.count(p) && !in_backoff(topic, p, now)) cands.push_back(p);
  // The sizes are unsigned, so the difference is taken only when positive: D = 3 with 1 member
  // needs 2.
  std::size_t need = s_.mesh_n > mesh.size() ? s_.mesh_n - mesh.size() : 0;
  for (const auto& p : pick(cands, need)) graft(p, topic);
  flush();
  return true;
}

bool Core::unsubscribe(const TopicId& topic, TimePoint now) {
  if (!subscribed_.erase(topic)) return false;
  for (auto& [p, st] : peers_) pending(p).subscriptions.push_back({false, topic});
  // A copy, because prune() erases from the stored set while the loop runs.
  auto mesh = mesh_[topic];
  for (const auto& p : mesh) prune(p, topic, s_.unsubscribe_backoff, now);
  mesh_.erase(topic);
  flush();
  return true;
}

base::Result<MessageId, PublishErrc> Core::publish(const TopicId& topic, base::Bytes data, TimePoint now) {
  Message m;
  m.topic = topic;
  m.data = std::move(data);
  // The number is used up even if publishing fails below, so no two messages signed by this object
  // share one, short of wraparound.
  sign(m, key_, seqno_++);
  // Measured as an RPC of its own, prefix included, so the message still fits when flush() has to
  // split.
  if (encode_prefixed(Rpc{{}, {m}, {}}).size() > s_.max_transmit_size) return base::err(PublishErrc::kMessageTooLarge);
  MessageId id = s_.message_id(m);
  if (seen(id)) return base::err(PublishErrc::kDuplicate);
  std::set<PeerId> to;
  if (s_.flood_publish) {
    to = topic_peers(topic);
  } else if (subscribed_.count(topic)) {
    to = mesh_[topic];
  } else {
    // The chosen peers are reused by later publications to the topic; the heartbeat replaces those
    // that leave.
    auto& f = fanout_[topic];
    if (f.empty()) {
      auto tp = topic_peers(topic);
      std::vector<PeerId> c(tp.begin(), tp.end());
      for (auto& p : pick(c, s_.mesh_n)) f.insert(p);
    }
    to = f;
  }
  for (const auto& p : s_.explicit_peers)
    if (peers_.count(p) && peers_[p].topics.count(topic)) to.insert(p);
  // Returns before remember(), so an unsent message is not cached and will not be advertised
  // later.
  if (to.empty()) return base::err(PublishErrc::kInsufficientPeers);
  // Starts or extends the fanout's lifetime. The heartbeat walks this map, so it fills a fanout
  // for the topic even when flood publishing did not use one.
  if (!subscribed_.count(topic)) fanout_last_pub_[topic] = now;
  remember(id, m, now);
  published_[id] = now;
  for (const auto& p : to) pending(p).publish.push_back(m);
  flush();
  return id;
}

void Core::emit_gossip() {
  // The topics are copied first because mesh_[t] and fanout_[t] below may insert entries, which
  // must not happen while those maps are being walked.
  std::set<TopicId> topics;
  for (const auto& [t, m] : mesh_) topics.insert(t);
  for (const auto& [t, f] : fanout_) topics.insert(t);
  for (const auto& t : topics) {
    std::vector<base::Bytes> ids;
    for (std::size_t w = 0; w < windows_.size() && w < s_.history_gossip; ++w)
      for (const auto& id : windows_[w])
        if (auto it = mcache_.find(id); it != mcache_.end() && it->second.topic == t) ids.push_back(base::to_bytes(id));
    if (ids.empty()) continue;
    std::vector<PeerId> cands;
    const auto& mesh = mesh_[t];
    const auto& fan = fanout_[t];
    for (const auto& p : topic_peers(t))
      if (!mesh.count(p) && !fan.count(p)) cands.push_back(p);
    // With a factor of 0.25 and gossip_lazy 6, 30 candidates give ceil(7.5) = 8 peers, while 10
    // give 3, raised to 6.
    std::size_t n = std::max<std::size_t>(
        s_.gossip_lazy, static_cast<std::size_t>(std::ceil(s_.gossip_factor * static_cast<double>(cands.size()))));
    for (const auto& p : pick(cands, n)) {
      auto& st = peers_[p];
      if (st.ihave_sent >= s_.max_ihave_length) continue;
      // The budget spans all topics of a heartbeat: after 4990 of 5000 ids, 10 remain for this
      // peer.
      std::size_t room = s_.max_ihave_length - st.ihave_sent;
      IHave ih{t, {}};
      // Newest ids first past the cap would be arbitrary; take a random subset.
      std::vector<base::Bytes> mine = ids;
      if (mine.size() > room) {
        std::shuffle(mine.begin(), mine.end(), rng_);
        mine.resize(room);
      }
      st.ihave_sent += mine.size();
      ih.message_ids = std::move(mine);
      control(p).ihave.push_back(std::move(ih));
    }
  }
}

void Core::heartbeat(TimePoint now) {
  ++ticks_;
  // Entries outlive their backoff by this margin. It delays only the cleanup, as in_backoff
  // already reports false.
  auto slack = s_.heartbeat_interval * static_cast<long>(s_.backoff_slack);
  for (auto& [t, m] : backoff_)
    for (auto it = m.begin(); it != m.end();) it = it->second + slack <= now ? m.erase(it) : std::next(it);

  for (auto& [t, mesh] : mesh_) {
    // mesh_ can hold entries for topics we are not subscribed to, and these must not gain members.
    if (!subscribed_.count(t)) continue;
    for (auto it = mesh.begin(); it != mesh.end();) {
      auto p = peers_.find(*it);
      it = (p == peers_.end() || !p->second.topics.count(t)) ? mesh.erase(it) : std::next(it);
    }
    if (mesh.size() < s_.mesh_n_low) {
      std::vector<PeerId> cands;
      for (const auto& p : topic_peers(t))
        if (!mesh.count(p) && !in_backoff(t, p, now)) cands.push_back(p);
      // Cannot go below zero, since the size is under D_low and D_low <= D. graft() finds the
      // entry for t already present, so the walk over mesh_ stays valid.
      for (const auto& p : pick(cands, s_.mesh_n - mesh.size())) graft(p, t);
    }
    if (mesh.size() > s_.mesh_n_high) {
      // Keep retain_scores peers (by score: all equal, so random), fill to D
      // with random ones, and make sure D_out of the kept are outbound.
      std::vector<PeerId> all(mesh.begin(), mesh.end());
      std::shuffle(all.begin(), all.end(), rng_);
      std::vector<PeerId> keep(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(s_.mesh_n));
      auto outbound = [&](const PeerId& p) { return peers_[p].outbound; };
      std::size_t out_n = static_cast<std::size_t>(std::count_if(keep.begin(), keep.end(), outbound));
      // Looks for outbound peers among those not kept. With D = 3, D_out = 1 and three inbound
      // peers kept, the first outbound one found takes the place of keep[2].
      for (std::size_t i = s_.mesh_n; i < all.size() && out_n < s_.mesh_outbound_min; ++i) {
        if (!outbound(all[i])) continue;
        // The outbound quota outranks retention by score (all scores are
        // equal here): replace the last kept inbound peer.
        for (std::size_t j = keep.size(); j-- > 0;)
          if (!outbound(keep[j])) {
            keep[j] = all[i];
            ++out_n;
            break;
          }
      }
      std::set<PeerId> keep_set(keep.begin(), keep.end());
      for (const auto& p : all)
        if (!keep_set.count(p)) prune(p, t, s_.prune_backoff, now);
    }
    // Runs after both steps above, and may push the mesh beyond D to meet the outbound quota.
    if (mesh.size() >= s_.mesh_n_low) {
      std::size_t out_n = 0;
      for (const auto& p : mesh) out_n += peers_[p].outbound;
      if (out_n < s_.mesh_outbound_min) {
        std::vector<PeerId> cands;
        for (const auto& p : topic_peers(t))
          if (!mesh.count(p) && peers_[p].outbound && !in_backoff(t, p, now)) cands.push_back(p);
        for (const auto& p : pick(cands, s_.mesh_outbound_min - out_n)) graft(p, t);
      }
    }
  }

  for (auto it = fanout_last_pub_.begin(); it != fanout_last_pub_.end();) {
    if (it->second + s_.fanout_ttl <= now) {
      fanout_.erase(it->first);
      it = fanout_last_pub_.erase(it);
      continue;
    }
    // Unlike mesh changes, fanout changes send nothing to the peers, since the set only steers our
    // own publications.
    auto& f = fanout_[it->first];
    for (auto p = f.begin(); p != f.end();) {
      auto st = peers_.find(*p);
      p = (st == peers_.end() || !st->second.topics.count(it->first)) ? f.erase(p) : std::next(p);
    }
    if (f.size() < s_.mesh_n) {
      std::vector<PeerId> cands;
      for (const auto& p : topic_peers(it->first))
        if (!f.count(p)) cands.push_back(p);
      for (const auto& p : pick(cands, s_.mesh_n - f.size())) f.insert(p);
    }
    ++it;
  }

  // The first test lets 0 switch the check off and also prevents a division by zero.
  if (s_.check_explicit_peers_ticks && ticks_ % s_.check_explicit_peers_ticks == 0)
    for (const auto& p : s_.explicit_peers)
      if (!peers_.count(p)) outputs_.push_back(out::Dial{p});

  // Must run before the shift below, so that ids from the current window are advertised at least
  // once.
  emit_gossip();

  // Shift the message cache; drop what fell out of the history.
  windows_.emplace_front();
  // With a history of 5, an id moves back one window per heartbeat and is dropped at the fifth.
  while (windows_.size() > s_.history_length) {
    for (const auto& id : windows_.back()) mcache_.erase(id);
    windows_.pop_back();
  }
  while (!seen_order_.empty() && seen_order_.front().first + s_.duplicate_cache_time <= now) {
    auto& [t, id] = seen_order_.front();
    // The times must match, so an old queue record cannot erase a newer sighting of the same id.
    if (auto it = seen_.find(id); it != seen_.end() && it->second == t) seen_.erase(it);
    seen_order_.pop_front();
  }
  for (auto it = published_.begin(); it != published_.end();)
    it = it->second + s_.published_message_ids_cache_time <= now ? published_.erase(it) : std::next(it);
  // Reset only after emit_gossip, which counts against ihave_sent.
  for (auto& [p, st] : peers_) st.ihave_received = st.iwant_asked = st.ihave_sent = 0;
  flush();
}

// Runs one heartbeat per interval missed, all with the same now: due at 10 s and called at 13.5 s
// with a 1 s interval, it runs four and sets the next to 14 s.
void Core::on_timer(TimePoint now) {
  while (next_heartbeat_ <= now) {
    heartbeat(now);
    next_heartbeat_ += s_.heartbeat_interval;
  }
}

std::optional<Output> Core::take_output() { return outputs_.take(); }

std::optional<Event> Core::take_event() { return events_.take(); }

std::set<PeerId> Core::mesh_peers(const TopicId& t) const {
  auto it = mesh_.find(t);
  return it == mesh_.end() ? std::set<PeerId>{} : it->second;
}

std::set<PeerId> Core::fanout_peers(const TopicId& t) const {
  auto it = fanout_.find(t);
  return it == fanout_.end() ? std::set<PeerId>{} : it->second;
}

// Built by scanning the connected peers on each call, so it reflects the topics they have
// announced, whether or not we subscribe.
std::set<PeerId> Core::topic_peers(const TopicId& t) const {
  std::set<PeerId> out;
  for (const auto& [p, st] : peers_)
    if (st.topics.count(t)) out.insert(p);
  return out;
}

}  // namespace p2p::gossipsub
