/*
 * Runs both sides of the negotiation as state machines driven by incoming bytes. on_bytes()
 * appends to buf_, decodes complete messages in a loop and queues what to send in out_, until the
 * state leaves kNegotiating. The peer's first message must be the header; after it the dialer
 * walks its list of proposals, while the listener judges one name at a time.
 */
#include "p2p/multistream/core.hpp"

namespace p2p::multistream {

Dialer::Dialer(std::vector<std::string> protocols, Settings s) : protocols_(std::move(protocols)), s_(s) {
  lazy_ = s_.lazy && protocols_.size() == 1;
}

base::Bytes Dialer::start() {
  base::Bytes out;
  append_message(out, kProtocolId);
  // With nothing to propose the state is already kFailed on return, so look at state() before
  // sending the bytes.
  if (protocols_.empty()) {
    fail(Errc::kProtocolRefused);
    return out;
  }
  append_message(out, protocols_[0]);
  return out;
}

void Dialer::fail(Errc e) {
  state_ = State::kFailed;
  error_ = e;
}

void Dialer::on_eof() {
  if (state_ == State::kNegotiating) fail(Errc::kClosed);
}

void Dialer::on_bytes(base::BytesView in) {
  if (state_ != State::kNegotiating) {
    buf_.insert(buf_.end(), in.begin(), in.end());
    return;
  }
  buf_.insert(buf_.end(), in.begin(), in.end());
  std::size_t off = 0;
  while (state_ == State::kNegotiating) {
    auto m = decode_message(base::BytesView(buf_).subspan(off), s_.max_message_size);
    if (!m) return fail(m.error());
    if (!*m) break;
    off += (*m)->consumed;
    const std::string& text = (*m)->text;
    if (!header_seen_) {
      if (text != kProtocolId) return fail(Errc::kNotMultistream);
      header_seen_ = true;
      continue;
    }
    // With protocols {a, b}, one "na" moves next_ to 1 and proposes b; a second makes it 2, the
    // list is used up and the negotiation fails.
    if (text == protocols_[next_]) {
      state_ = State::kSelected;
      selected_ = text;
    } else if (text == kNotAvailable) {
      // A lazy dialer already sent data for its only protocol: nothing to retry.
      if (++next_ >= protocols_.size()) return fail(Errc::kProtocolRefused);
      append_message(out_, protocols_[next_]);
    } else {
      return fail(Errc::kUnexpectedReply);
    }
  }
  // Drop only what was decoded: a partial message waits for more bytes, and after a selection buf_
  // starts at the chosen protocol's first byte.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
}

Listener::Listener(std::function<bool(const std::string&)> supported, Settings s)
    : supported_(std::move(supported)), s_(s) {}

void Listener::fail(Errc e) {
  state_ = State::kFailed;
  error_ = e;
}

void Listener::on_eof() {
  // A dialer that gives up after our "na" ends the stream: a refusal, not a fault.
  if (state_ == State::kNegotiating) fail(refused_ > 0 ? Errc::kProtocolRefused : Errc::kClosed);
}

void Listener::on_bytes(base::BytesView in) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  if (state_ != State::kNegotiating) return;
  std::size_t off = 0;
  while (state_ == State::kNegotiating) {
    auto m = decode_message(base::BytesView(buf_).subspan(off), s_.max_message_size);
    if (!m) return fail(m.error());
    if (!*m) break;
    off += (*m)->consumed;
    const std::string& text = (*m)->text;
    if (!header_seen_) {
      if (text != kProtocolId) return fail(Errc::kNotMultistream);
      header_seen_ = true;
      append_message(out_, kProtocolId);
      continue;
    }
    // "na" and "ls" are negotiation words, so they are refused without asking supported_.
    if (text != kNotAvailable && text != "ls" && supported_(text)) {
      append_message(out_, text);
      state_ = State::kSelected;
      selected_ = text;
    } else {
      // "ls" is optional; answering it with "na" is allowed.
      append_message(out_, kNotAvailable);
      // The "na" is queued before the limit is tested: with max_proposals 32, the 32nd refusal is
      // still answered and then fails.
      if (++refused_ >= s_.max_proposals) return fail(Errc::kTooManyProposals);
    }
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
}

}  // namespace p2p::multistream
