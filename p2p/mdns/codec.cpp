/*
 * Translates between DNS wire bytes and Packet values. parse() moves one Cursor through the
 * header, the questions and the records, and the first error abandons the whole packet, so callers
 * never see a partial result. build() writes the same layout with the put helpers, which shorten
 * oversized parts instead of failing. make_query() and make_response() fill in the packets that
 * discovery sends.
 */
#include "p2p/mdns/codec.hpp"

namespace p2p::mdns {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kTruncated: return "dns packet truncated";
    case Errc::kBadLabel: return "dns name has a bad label";
    case Errc::kNameTooLong: return "dns name too long";
    case Errc::kBadPointer: return "dns compression pointer loops or points forward";
    case Errc::kTooLarge: return "dns packet too large";
    case Errc::kTooManyRecords: return "dns record count exceeds the packet";
  }
  return "dns error";
}

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;

// Reads big-endian fields from a packet. pos_ never exceeds the packet size, which keeps the
// subtraction in left() from wrapping; a read that does not fit returns kTruncated.
class Cursor {
 public:
  explicit Cursor(base::BytesView p) : p_(p) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }
  base::Result<std::uint16_t, Errc> u16() {
    if (left() < 2) return base::err(Errc::kTruncated);
    std::uint16_t v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<std::uint32_t, Errc> u32() {
    auto hi = VEL_TRY(u16());
    auto lo = VEL_TRY(u16());
    return (static_cast<std::uint32_t>(hi) << 16) | lo;
  }
  base::Result<base::BytesView, Errc> take(std::size_t n) {
    if (left() < n) return base::err(Errc::kTruncated);
    auto v = p_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // Reads a possibly compressed name starting at the cursor.
  base::Result<std::string, Errc> name() {
    std::string out;
    // Tracked apart from out because the limit applies to wire bytes. Three 63-byte labels and one
    // of 61 take 192 + 62 = 254, and the final zero makes 255, which passes; one byte more is
    // refused.
    std::size_t len = 0;         // wire length of the name so far (labels + length bytes)
    std::size_t at = pos_;       // where we read now
    std::size_t limit = at;      // a pointer must go strictly below this
    bool jumped = false;
    for (;;) {
      if (at >= p_.size()) return base::err(Errc::kTruncated);
      std::uint8_t b = p_[at];
      if ((b & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size()) return base::err(Errc::kTruncated);
        // The low 14 bits are an offset from the packet start. Bytes c0 0c at offset 40 give
        // target 12, which is below 40, so reading goes on at 12 while the cursor is left at 42.
        std::size_t target = (static_cast<std::size_t>(b & 0x3f) << 8) | p_[at + 1];
        // Strictly backwards from the earliest point visited: each jump
        // lowers the bound, so a chain ends within the packet size.
        if (target >= limit) return base::err(Errc::kBadPointer);
        // Only the first pointer moves the cursor, since the field after the name follows that
        // pointer and not the text it leads to.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if ((b & 0xc0) != 0) return base::err(Errc::kBadLabel);
      if (b == 0) {
        if (!jumped) pos_ = at + 1;
        // A lone zero byte is the root name and comes back as an empty string.
        if (len + 1 > kMaxName) return base::err(Errc::kNameTooLong);
        return out;
      }
      if (b > kMaxLabel) return base::err(Errc::kBadLabel);
      if (at + 1 + b > p_.size()) return base::err(Errc::kTruncated);
      len += 1 + b;
      if (len + 1 > kMaxName) return base::err(Errc::kNameTooLong);
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(p_.data() + at + 1), b);
      at += 1 + b;
    }
  }

 private:
  base::BytesView p_;
  std::size_t pos_ = 0;
};

base::Result<ResourceRecord, Errc> read_rr(Cursor& c, base::BytesView packet) {
  ResourceRecord rr;
  rr.name = VEL_TRY(c.name());
  rr.type = VEL_TRY(c.u16());
  rr.klass = VEL_TRY(c.u16());
  rr.ttl = VEL_TRY(c.u32());
  auto len = VEL_TRY(c.u16());
  std::size_t start = c.pos();
  // Taking the declared length up front puts the cursor at the next record, whatever the
  // type-specific decoding below consumes.
  auto rdata = VEL_TRY(c.take(len));
  if (rr.type == static_cast<std::uint16_t>(RrType::kPtr)) {
    // The target may be compressed against the whole packet, but must lie
    // within the rdata it starts in.
    Cursor sub(packet.first(start + len));
    (void)VEL_TRY(sub.take(start));
    // sub was advanced to start, so its offsets equal packet offsets and compression pointers
    // resolve correctly. Empty rdata fails here with kTruncated.
    rr.ptr = VEL_TRY(sub.name());
  } else if (rr.type == static_cast<std::uint16_t>(RrType::kTxt)) {
    // TXT data is a run of strings, each after its length byte: 03 61 62 63 00 yields "abc" and an
    // empty string. A length running past the rdata fails the record.
    std::size_t i = 0;
    while (i < rdata.size()) {
      std::size_t n = rdata[i];
      if (i + 1 + n > rdata.size()) return base::err(Errc::kTruncated);
      rr.txt.emplace_back(reinterpret_cast<const char*>(rdata.data() + i + 1), n);
      i += 1 + n;
    }
  } else {
    rr.rdata.assign(rdata.begin(), rdata.end());
  }
  return rr;
}

void put16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes each dotted part as a length byte plus text, then a zero byte; "_p2p._udp.local" takes 5
// + 5 + 6 + 1 = 17 bytes. Writing stops before a label that would take the name over 255 bytes.
void put_name(base::Bytes& out, std::string_view name) {
  std::size_t start = out.size();
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.size() > kMaxLabel) label = label.substr(0, kMaxLabel);
    // Measured from start because out already holds earlier fields. The two added ones are this
    // label's length byte and the closing zero.
    if (out.size() - start + 1 + label.size() + 1 > kMaxName) break;
    // Empty labels from doubled or trailing dots are skipped, as a zero length byte would end the
    // name early.
    if (!label.empty()) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

void put_rr(base::Bytes& out, const ResourceRecord& rr) {
  put_name(out, rr.name);
  put16(out, rr.type);
  put16(out, rr.klass);
  put16(out, static_cast<std::uint16_t>(rr.ttl >> 16));
  put16(out, static_cast<std::uint16_t>(rr.ttl));
  // Built separately because its length has to be written before it.
  base::Bytes rdata;
  if (rr.type == static_cast<std::uint16_t>(RrType::kPtr)) {
    put_name(rdata, rr.ptr);
  } else if (rr.type == static_cast<std::uint16_t>(RrType::kTxt)) {
    for (const auto& s : rr.txt) {
      // The length prefix is one byte, so a string is cut at 255.
      auto n = std::min<std::size_t>(s.size(), 255);
      rdata.push_back(static_cast<std::uint8_t>(n));
      rdata.insert(rdata.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } else {
    rdata = rr.rdata;
  }
  put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(rdata.size(), 0xffff)));
  // Uses the same cap as the length field above, so the two agree.
  out.insert(out.end(), rdata.begin(), rdata.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(rdata.size(), 0xffff)));
}

}  // namespace

base::Result<Packet, Errc> parse(base::BytesView packet) {
  if (packet.size() > kMaxPacketSize) return base::err(Errc::kTooLarge);
  Cursor c(packet);
  Packet p;
  p.id = VEL_TRY(c.u16());
  auto flags = VEL_TRY(c.u16());
  p.response = (flags & 0x8000) != 0;
  // The section counts come from the sender and are checked against the bytes left. In a 40-byte
  // packet 28 remain after the header, so one question and three records, needing at least 5 + 33
  // = 38, are refused.
  auto qd = VEL_TRY(c.u16());
  auto an = VEL_TRY(c.u16());
  auto ns = VEL_TRY(c.u16());
  auto ar = VEL_TRY(c.u16());
  // A question takes at least 5 bytes and a record 11: refuse counts the
  // packet cannot hold before reserving anything.
  if (std::size_t(qd) * 5 + (std::size_t(an) + ns + ar) * 11 > c.left()) return base::err(Errc::kTooManyRecords);
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    q.name = VEL_TRY(c.name());
    q.type = VEL_TRY(c.u16());
    q.klass = VEL_TRY(c.u16());
    p.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < an; ++i) p.answers.push_back(VEL_TRY(read_rr(c, packet)));
  // Authority records come first on the wire, so they precede the real additionals in the merged
  // list.
  for (std::size_t i = 0; i < std::size_t(ns) + ar; ++i) p.additionals.push_back(VEL_TRY(read_rr(c, packet)));
  return p;
}

// Applies no overall size limit; Core::respond() compares the result with kMaxPacketSize before
// queueing it.
base::Bytes build(const Packet& p) {
  base::Bytes out;
  put16(out, p.id);
  put16(out, p.response ? 0x8400 : 0);  // response: QR and AA
  put16(out, static_cast<std::uint16_t>(p.questions.size()));
  put16(out, static_cast<std::uint16_t>(p.answers.size()));
  // The authority count is always zero: parsed authority records live in additionals and are
  // written out as such.
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(p.additionals.size()));
  for (const auto& q : p.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto& rr : p.answers) put_rr(out, rr);
  for (const auto& rr : p.additionals) put_rr(out, rr);
  return out;
}

Packet make_query() {
  Packet p;
  p.questions.push_back({std::string(kServiceName), static_cast<std::uint16_t>(RrType::kPtr), 1});
  return p;
}

Packet make_response(std::string_view peer_name, const std::vector<std::string>& addrs, std::uint32_t ttl) {
  Packet p;
  p.response = true;
  std::string full = std::string(peer_name) + "." + std::string(kServiceName);
  ResourceRecord ptr;
  ptr.name = std::string(kServiceName);
  ptr.type = static_cast<std::uint16_t>(RrType::kPtr);
  ptr.ttl = ttl;
  ptr.ptr = full;
  p.answers.push_back(ptr);
  ResourceRecord txt;
  // Must equal the PTR target, because Core::learn() pairs the two records by this name.
  txt.name = full;
  txt.type = static_cast<std::uint16_t>(RrType::kTxt);
  txt.ttl = ttl;
  for (const auto& a : addrs) {
    // The prefix takes 8 bytes, leaving 247 for the address.
    std::string s = "dnsaddr=" + a;
    if (s.size() <= 255) txt.txt.push_back(std::move(s));  // longer ones cannot be a TXT string
  }
  p.additionals.push_back(txt);
  return p;
}

}  // namespace p2p::mdns
