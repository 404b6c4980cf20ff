/*
 * Keeps imported cards in a JSON file and carries out the preview, import, list and remove
 * commands on it. Incoming text passes through check_card_text before it is shown or stored.
 * Import and removal load the whole array, change it in memory and write it all back under
 * state.cards_mu, while listing reads the file without that lock and verifies each card again.
 */
#include "desktop/core/cards_store.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "protocol/src/conventions.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace bj = base::json;

namespace {

// On a parse error the cards read so far are dropped, so callers get the full array or none of it.
base::json::Res<std::vector<protocol::Card>> cards_from_json(std::string_view text) {
  std::vector<protocol::Card> cards;
  auto st = bj::parse_json(text, [&](bj::Reader& r) { return bj::read_seq(r, cards, protocol::read_card); });
  if (!st) return base::err(std::move(st).error());
  return cards;
}

enum class Read { kText, kMissing, kFailed };

// Sets out only for kText and err only for the other two results. Missing is told apart from
// failed because a file that does not exist yet simply means no cards.
Read read_text(const fs::path& path, std::string& out, int& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = errno;
    return err == ENOENT ? Read::kMissing : Read::kFailed;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    // A stream failure need not set errno; falling back to EIO keeps the error from carrying code
    // 0, which reads as success.
    err = errno ? errno : EIO;
    return Read::kFailed;
  }
  out = ss.str();
  return Read::kText;
}

// Peer and model together identify a stored card, so one peer can have cards for several models.
bool same_key(const protocol::Card& c, std::string_view peer, std::string_view model) {
  return c.libp2p_peer_id == peer && c.model_id == model;
}

}  // namespace

Json card_value(const protocol::Card& c) { return Json::parse(protocol::card_to_json(c)); }

base::Result<std::vector<protocol::Card>, std::string> load_cards_file(const fs::path& path) {
  std::string text;
  int err = 0;
  switch (read_text(path, text, err)) {
    case Read::kMissing: return std::vector<protocol::Card>{};
    case Read::kFailed: return base::err("read cards file: " + base::os_error_text(err));
    case Read::kText: break;
  }
  if (!base::utf8::valid(text)) return base::err(std::string("read cards file: stream did not contain valid UTF-8"));
  if (protocol::trim_unicode(text).empty()) return std::vector<protocol::Card>{};
  auto cards = cards_from_json(text);
  if (!cards) return base::err("parse cards file: " + cards.error().to_string());
  return std::move(*cards);
}

base::Status<std::string> save_cards_file(const fs::path& path, const std::vector<protocol::Card>& cards) {
  Json arr = Json::array();
  for (const auto& c : cards) arr.push_back(card_value(c));
  // With the replace handler, invalid UTF-8 in a string is written as a replacement character; the
  // default handler would throw.
  const std::string text = arr.dump(2, ' ', false, Json::error_handler_t::replace);
  base::AtomicWriteOptions o;
  o.temp = base::temp_path_append(path);
  auto w = base::write_file_atomic(path, base::as_bytes(text), o);
  if (!w) {
    const auto& e = w.error();
    // A failed rename is reported with the target path, other steps with the path the writer
    // names.
    if (e.step == base::AtomicWriteError::Step::kRename)
      return base::err("rename into " + path.string() + ": " + base::os_error_text(e.code.value()));
    return base::err("write " + e.path.string() + ": " + base::os_error_text(e.code.value()));
  }
  return {};
}

base::Result<protocol::Card, std::string> check_card_text(std::string_view input, std::uint64_t now_ms) {
  const std::string_view t = protocol::trim_unicode(input);
  // Measured after trimming, so surrounding white space does not count; exactly 262144 bytes still
  // passes.
  if (t.size() > kMaxCardTextBytes) {
    return base::err(protocol::CardError::malformed("card text too large (> " + std::to_string(kMaxCardTextBytes) +
                                                    " bytes)")
                         .to_string());
  }
  auto card = protocol::card_from_text(t);
  if (!card) return base::err(card.error().to_string());
  auto ok = protocol::verify_card(*card, now_ms);
  if (!ok) return base::err(ok.error().to_string());
  return std::move(*card);
}

base::Result<Json, std::string> preview_card_cmd(std::string_view input) {
  auto card = check_card_text(input, now_ms());
  if (!card) return base::err(card.error());
  return card_value(*card);
}

// The text is checked before the lock is taken, so a refused card never holds up other commands.
// The lock then spans load to save; otherwise two imports could read the same array and the later
// write would lose the earlier card.
base::Result<Json, std::string> import_card_cmd(AppState& state, std::string_view input) {
  auto card = check_card_text(input, now_ms());
  if (!card) return base::err(card.error());
  std::lock_guard lock(state.cards_mu);
  auto cards = load_cards_file(cards_path());
  // Stopping here leaves an unreadable or malformed file as it is instead of replacing it with a
  // single card.
  if (!cards) return base::err(cards.error());
  // A first import may come before anything else made the data directory.
  VEL_CHECK(ensure_data_dir());
  // A card with the same key is replaced and the new one goes last: importing a newer A into [A,
  // B] gives [B, A].
  std::erase_if(*cards, [&](const protocol::Card& c) { return same_key(c, card->libp2p_peer_id, card->model_id); });
  cards->push_back(*card);
  VEL_CHECK(save_cards_file(cards_path(), *cards));
  return card_value(*card);
}

// Has no way to report an error, so a missing, unreadable or malformed file gives an empty list.
// Cards that fail verification at the current time are left out of the reply but stay in the file.
Json list_cards_cmd() {
  Json out = Json::array();
  std::string text;
  int err = 0;
  if (read_text(cards_path(), text, err) != Read::kText || !base::utf8::valid(text)) return out;
  if (protocol::trim_unicode(text).empty()) return out;
  auto cards = cards_from_json(text);
  if (!cards) return out;
  const std::uint64_t now = now_ms();
  for (const auto& c : *cards)
    if (protocol::verify_card(c, now)) out.push_back(card_value(c));
  return out;
}

base::Result<Json, std::string> remove_imported_card_cmd(AppState& state, std::string_view peer,
                                                         std::string_view model) {
  std::lock_guard lock(state.cards_mu);
  auto cards = load_cards_file(cards_path());
  if (!cards) return base::err(cards.error());
  const std::size_t before = cards->size();
  std::erase_if(*cards, [&](const protocol::Card& c) { return same_key(c, peer, model); });
  // The reply is this count: three cards with one match leave two, giving 1. With no match the
  // reply is 0 and the file is not rewritten.
  const std::size_t removed = before - cards->size();
  if (removed > 0) VEL_CHECK(save_cards_file(cards_path(), *cards));
  return Json(removed);
}

}  // namespace desktop
