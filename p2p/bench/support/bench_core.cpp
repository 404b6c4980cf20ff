/*
 * Runs a benchmark program from its command line: bench_main() parses a mode and its flags, then
 * calls the cipher modes directly or starts one coroutine on an io_context. The network modes need
 * two processes: one listens and counts the bytes of incoming streams, the other dials it to
 * measure bulk throughput, connection setups or held connections. Measurements and errors go to
 * stdout as one JSON object per line, while the listener prints plain addresses. Coroutines end
 * the process through finish() or fail(), so code after a failed check can rely on the value being
 * there.
 */
#include "p2p/bench/support/bench_core.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "p2p/multistream/driver.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/signal.hpp"

namespace p2p::benchcore {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSinkProtocol = "/bench/sink/1.0.0";

// std::endl flushes, so a process reading our output through a pipe sees a line as soon as it is
// printed.
void print(const json& j) { std::cout << j.dump() << std::endl; }

// std::_Exit runs no destructors or exit handlers and need not flush stdio buffers, hence the
// explicit flushes first.
[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::fflush(stdout);
  // Connections and dials may still be in flight; skip teardown.
  std::_Exit(code);
}

[[noreturn]] void fail(const std::string& message) {
  print({{"event", "error"}, {"message", message}});
  finish(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Enough descriptors for a thousand connections.
void raise_fd_limit() {
  rlimit rl{};
  // An unprivileged process may raise its soft limit up to the hard one. A failure is ignored and
  // leaves the old limit in place.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Counts bytes until the peer closes its writing side, then answers with the total as eight
// big-endian bytes. run_bulk() waits for that answer as proof of delivery. A read error ends the
// stream without one.
asio::awaitable<void> sink(std::shared_ptr<p2p::Stream> s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return;
    if (*n == 0) break;
    total += *n;
  }
  std::uint8_t out[8];
  // The most significant byte goes first: a total of 258 gives 1 in out[6] and 2 in out[7].
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  if (co_await s->write(base::BytesView(out, 8))) s->close_write();
}

class SinkBehaviour : public p2p::swarm::Behaviour {
 public:
  std::string_view name() const override { return "sink"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kSinkProtocol)}; }
  void on_inbound_stream(const p2p::swarm::ConnectionInfo&, const std::string&, std::shared_ptr<p2p::Stream> s) override {
    // Spawned so that this callback returns at once and streams are drained independently. The
    // coroutine owns a shared_ptr to its stream, which keeps it alive until the count is sent.
    asio::co_spawn(cx_->executor(), sink(std::move(s)), asio::detached);
  }
  std::optional<p2p::swarm::ToSwarm> poll() override { return std::nullopt; }
};

struct Args {
  std::string mode;
  std::optional<p2p::Multiaddr> target;
  std::vector<std::string> listen;
  std::uint64_t bytes = 256ull << 20;
  double seconds = 3;
  std::uint64_t count = 1000;
  std::uint64_t concurrency = 1;
};

// `program` is held by reference across suspensions; that works because bench_main() stays inside
// ioc.run() while this coroutine runs. The key is new on each start, so the peer id in the printed
// address changes too.
asio::awaitable<void> run_listen(asio::any_io_executor ex, const BenchProgram& program, Args a) {
  auto key = p2p::Ed25519KeyPair::generate();
  auto id = p2p::PeerId::from_public_key(key.public_key());
  std::vector<std::unique_ptr<p2p::Transport>> transports;
  transports.push_back(program.make_transport(ex, key));
  auto swarm = std::make_unique<p2p::swarm::Swarm>(ex, id, std::move(transports), std::make_unique<SinkBehaviour>());
  if (a.listen.empty()) a.listen.emplace_back(program.default_listen);
  for (const auto& text : a.listen) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) fail("bad listen address " + text);
    if (auto r = swarm->listen(*addr); !r) fail(r.error().message);
  }
  for (;;) {
    auto e = co_await swarm->next_event();
    // The peer id is appended so that the printed line can be passed as the MULTIADDR of the
    // dialing modes.
    if (auto* l = std::get_if<p2p::swarm::event::NewListenAddr>(&e))
      std::cout << l->addr.to_string() << "/p2p/" << id.to_string() << std::endl;
  }
}

// One key and one transport for every dial of a run.
struct Dialer {
  asio::any_io_executor ex;
  // Must stay declared before `transport`: members are initialized in declaration order, and
  // make_transport() receives this key.
  p2p::Ed25519KeyPair key = p2p::Ed25519KeyPair::generate();
  std::unique_ptr<p2p::Transport> transport;
  p2p::Multiaddr target;
  Dialer(asio::any_io_executor e, const BenchProgram& program, p2p::Multiaddr t)
      : ex(e), transport(program.make_transport(e, key)), target(std::move(t)) {}
  asio::awaitable<base::Result<p2p::Upgraded, p2p::TransportError>> dial() {
    co_return co_await transport->dial(target, target.peer_id());
  }
};

asio::awaitable<void> run_bulk(std::shared_ptr<Dialer> d, std::uint64_t bytes) {
  // Filled before the clock starts: libsodium asks the kernel 256 bytes at a time.
  base::Bytes chunk(1 << 20);
  randombytes_buf(chunk.data(), chunk.size());
  auto up = co_await d->dial();
  if (!up) fail("dial: " + up.error().message);
  // The dial is not timed; opening the stream, protocol negotiation, the transfer and the wait for
  // the count are.
  auto t0 = Clock::now();
  auto s = co_await up->conn->open_stream();
  if (!s) fail(std::string("open stream: ") + p2p::to_string(s.error()));
  std::vector<std::string> protocols{std::string(kSinkProtocol)};
  auto n = co_await p2p::multistream::negotiate_outbound(*s, protocols);
  if (!n) fail(std::string("negotiation: ") + p2p::multistream::to_string(n.error()));
  std::uint64_t left = bytes;
  while (left > 0) {
    // The last piece may be shorter: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
    auto piece = base::BytesView(chunk).first(std::min<std::uint64_t>(left, chunk.size()));
    if (auto w = co_await n->stream->write(piece); !w) fail(std::string("write: ") + p2p::to_string(w.error()));
    left -= piece.size();
  }
  // The sink replies only after it sees the end of the stream, so without this both sides would
  // wait for each other.
  n->stream->close_write();
  std::uint8_t ack[8];
  // Waiting for the count makes the time cover delivery to the peer, not just the handover to
  // local buffers.
  if (auto r = co_await p2p::read_exact(*n->stream, ack); !r)
    fail(std::string("read count: ") + p2p::to_string(r.error()));
  double secs = seconds_since(t0);
  std::uint64_t got = 0;
  for (auto b : ack) got = got << 8 | b;
  if (got != bytes) fail("peer counted " + std::to_string(got) + " bytes, sent " + std::to_string(bytes));
  print({{"event", "bulk"}, {"bytes", bytes}, {"seconds", secs}, {"bytes_per_second", double(bytes) / secs}});
  finish(0);
}

// `concurrency` workers dial one after another until the time is up.
asio::awaitable<void> run_setups(std::shared_ptr<Dialer> d, double seconds, std::uint64_t concurrency) {
  struct State {
    std::uint64_t done = 0, running = 0;
    std::string error;
    Clock::time_point end;
  };
  auto st = std::make_shared<State>();
  auto t0 = Clock::now();
  // The deadline is checked between dials. One begun in time is finished and counted, and the rate
  // is divided by the time really elapsed, so a late finish does not inflate it.
  st->end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  p2p::Signal finished(d->ex);
  // Captures nothing on purpose: parameters are copied into the coroutine frame, whereas captures
  // would live in the lambda object. The raw pointer to `finished` is valid because run_setups()
  // waits until no worker is running.
  auto worker = [](std::shared_ptr<Dialer> d, std::shared_ptr<State> st, p2p::Signal* finished) -> asio::awaitable<void> {
    while (st->error.empty() && Clock::now() < st->end) {
      auto up = co_await d->dial();
      if (!up) {
        // A recorded error also stops the other workers once their current dial returns.
        st->error = up.error().message;
        break;
      }
      up->conn->close();
      ++st->done;
    }
    if (--st->running == 0) finished->notify();
  };
  // Set in full before the first spawn, so the count reaches zero when the last worker ends and
  // not earlier. Plain integers are enough because one thread runs the io_context.
  st->running = concurrency;
  for (std::uint64_t i = 0; i < concurrency; ++i) asio::co_spawn(d->ex, worker(d, st, &finished), asio::detached);
  while (st->running > 0) co_await finished.wait();
  double secs = seconds_since(t0);
  if (!st->error.empty()) fail("dial: " + st->error);
  print({{"event", "setups"}, {"count", st->done}, {"seconds", secs}, {"per_second", double(st->done) / secs}});
  finish(0);
}

// Opens `count` connections with `concurrency` workers and keeps them open. The worker scheme is
// that of run_setups(), with a number of dials as the limit instead of a deadline.
asio::awaitable<void> run_hold(std::shared_ptr<Dialer> d, std::uint64_t count, std::uint64_t concurrency) {
  struct State {
    std::uint64_t next = 0, running = 0;
    std::string error;
    std::vector<std::shared_ptr<p2p::MuxedConnection>> conns;
  };
  auto st = std::make_shared<State>();
  auto t0 = Clock::now();
  p2p::Signal finished(d->ex);
  auto worker = [](std::shared_ptr<Dialer> d, std::shared_ptr<State> st, std::uint64_t count,
                   p2p::Signal* finished) -> asio::awaitable<void> {
    while (st->error.empty() && st->next < count) {
      // Claimed before the dial suspends. If it were counted afterwards, several workers could
      // pass the check for the last free slot and open more than `count` connections.
      ++st->next;
      auto up = co_await d->dial();
      if (!up) {
        st->error = up.error().message;
        break;
      }
      // The stored pointer keeps the connection alive after `up` goes out of scope.
      st->conns.push_back(up->conn);
    }
    if (--st->running == 0) finished->notify();
  };
  st->running = concurrency;
  for (std::uint64_t i = 0; i < concurrency; ++i)
    asio::co_spawn(d->ex, worker(d, st, count, &finished), asio::detached);
  while (st->running > 0) co_await finished.wait();
  if (!st->error.empty()) fail("dial: " + st->error);
  print({{"event", "ready"}, {"count", st->conns.size()}, {"seconds", seconds_since(t0)}});
  // Held until killed; a lost connection is reported.
  for (;;) {
    // Polling once a second means a closed connection is noticed at the next tick rather than
    // immediately.
    asio::steady_timer t(d->ex, std::chrono::seconds(1));
    co_await t.async_wait(asio::use_awaitable);
    for (auto& c : st->conns)
      if (c->is_closed()) fail("connection lost: " + c->close_reason());
  }
}

// The largest Noise payload, the record size of both cipher references.
constexpr std::size_t kRecord = 65535 - crypto_aead_chacha20poly1305_IETF_ABYTES;

// Noise's nonce: four zero bytes, then the counter.
void nonce_of(std::uint64_t n, std::uint8_t (&out)[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  // The counter is copied in host byte order, little-endian on usual x86-64 and AArch64 systems:
  // there, counter 1 gives four zero bytes, then 1, then seven zeros.
  std::memset(out, 0, 4);
  std::memcpy(out + 4, &n, 8);
}

void run_seal(double seconds) {
  std::vector<std::uint8_t> key(crypto_aead_chacha20poly1305_IETF_KEYBYTES), in(kRecord),
      out(kRecord + crypto_aead_chacha20poly1305_IETF_ABYTES);
  randombytes_buf(key.data(), key.size());
  randombytes_buf(in.data(), in.size());
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  std::uint64_t n = 0, bytes = 0;
  auto t0 = Clock::now();
  double secs = 0;
  // The clock is read once per 64 records, about 4 MiB, to keep its cost out of the result; a run
  // may therefore exceed `seconds` by one batch. Bytes are counted as plaintext, without tags.
  while ((secs = seconds_since(t0)) < seconds) {
    for (int i = 0; i < 64; ++i) {
      nonce_of(n++, nonce);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, in.data(), in.size(), nullptr, 0, nullptr, nonce,
                                                key.data());
      bytes += kRecord;
    }
  }
  print({{"event", "seal"}, {"bytes", bytes}, {"seconds", secs}, {"bytes_per_second", double(bytes) / secs}});
}

// The floor of any TCP + Noise receiver on this host: a forked sender seals
// full-size records and writes four at a time to a loopback socket; the
// receiver reads them and opens each in place, and does nothing else. The
// receiver takes the first CPU of our affinity mask, the sender the second.
void run_bare(std::uint64_t bytes) {
  // A two-byte length and the largest body it can express: 65,537 bytes.
  constexpr std::size_t kFrame = 2 + 65535;
  std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
  // Drawn before the fork, so both processes hold the same key without an exchange.
  randombytes_buf(key, sizeof key);
  cpu_set_t mask;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
      if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  auto pin = [&](std::size_t which) {
    // With fewer than two CPUs available, both processes stay unpinned.
    if (cpus.size() < 2) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[which], &one);
    sched_setaffinity(0, sizeof one, &one);
  };
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port, and getsockname() writes it back into `addr`, which
  // the child inherits. Listening before the fork means the child can connect before the parent
  // reaches accept().
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail(std::string("bare: listen: ") + std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) fail(std::string("bare: fork: ") + std::strerror(errno));
  if (child == 0) {
    pin(1);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(3);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> plain(kRecord), out(4 * kFrame);
    randombytes_buf(plain.data(), plain.size());
    std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    std::uint64_t n = 0;
    for (std::uint64_t sent = 0; sent < bytes;) {
      std::size_t at = 0;
      for (int i = 0; i < 4 && sent < bytes; ++i) {
        // The last record takes what is left: for 100,000 bytes the records carry 65,519 and
        // 34,481, with bodies of 65,535 and 34,497 once the 16-byte tag is added.
        std::size_t k = std::min<std::uint64_t>(kRecord, bytes - sent);
        std::size_t body = k + crypto_aead_chacha20poly1305_IETF_ABYTES;
        // Big-endian length prefix: a body of 34,497 is written as 0x86, 0xC1.
        out[at] = static_cast<std::uint8_t>(body >> 8);
        out[at + 1] = static_cast<std::uint8_t>(body);
        nonce_of(n++, nonce);
        unsigned long long clen = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(&out[at + 2], &clen, plain.data(), k, nullptr, 0, nullptr, nonce,
                                                  key);
        at += 2 + body;
        sent += k;
      }
      // send() may accept part of the batch, so the rest is offered again from `off`.
      for (std::size_t off = 0; off < at;) {
        ssize_t w = ::send(s, &out[off], at - off, 0);
        if (w <= 0) std::_Exit(3);
        off += static_cast<std::size_t>(w);
      }
    }
    ::close(s);
    std::_Exit(0);
  }
  pin(0);
  int s = ::accept(ls, nullptr, nullptr);
  if (s < 0) fail(std::string("bare: accept: ") + std::strerror(errno));
  std::vector<std::uint8_t> block(4 * kFrame);
  // block[start, end) holds bytes received but not yet opened.
  std::size_t start = 0, end = 0;
  std::uint64_t got = 0, n = 0;
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  auto t0 = Clock::now();
  while (got < bytes) {
    ssize_t r = ::read(s, &block[end], block.size() - end);
    if (r <= 0) fail("bare: the sender stopped after " + std::to_string(got) + " bytes");
    end += static_cast<std::size_t>(r);
    while (end - start >= 2) {
      std::size_t body = static_cast<std::size_t>(block[start]) << 8 | block[start + 1];
      // An incomplete record waits for the next read. The nonce counter has not moved yet, so it
      // stays in step with the sender's.
      if (end - start < 2 + body) break;
      nonce_of(n++, nonce);
      unsigned long long plen = 0;
      // Output and input are the same address: libsodium allows opening in place, which spares a
      // second buffer.
      if (crypto_aead_chacha20poly1305_ietf_decrypt(&block[start + 2], &plen, nullptr, &block[start + 2], body, nullptr,
                                                    0, nonce, key) != 0)
        fail("bare: a record failed to open");
      got += plen;
      start += 2 + body;
    }
    // Keeps room for the next read, since a zero-length read would look like the end of the
    // stream. A leftover record is shorter than kFrame, so it either fits where it is or is moved
    // to the front when less than kFrame remains from `start`.
    if (start == end) {
      start = end = 0;
    } else if (block.size() - start < kFrame) {
      std::memmove(block.data(), block.data() + start, end - start);
      end -= start;
      start = 0;
    }
  }
  double secs = seconds_since(t0);
  ::close(s);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Reached after the full byte count arrived; the child's exit status still has to confirm a
  // clean run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("bare: the sender failed");
  print({{"event", "bare"}, {"bytes", got}, {"seconds", secs}, {"bytes_per_second", double(got) / secs}});
}

// Lists just the modes and flags this program accepts, and returns the exit code 2 for
// bench_main() to pass on.
int usage(const BenchProgram& program) {
  std::string p(program.name);
  std::cerr << "usage: " << p << " listen [--listen MULTIADDR]...\n"
            << "       " << p << " bulk MULTIADDR [--bytes N]\n";
  if (program.pooled) {
    std::cerr << "       " << p << " setups MULTIADDR [--seconds S] [--concurrency C]\n"
              << "       " << p << " hold MULTIADDR [--count N] [--concurrency C]\n"
              << "       " << p << " seal [--seconds S]\n"
              << "       " << p << " bare [--bytes N]\n";
  } else {
    std::cerr << "       " << p << " setups MULTIADDR [--seconds S]\n";
  }
  return 2;
}

}  // namespace

int bench_main(int argc, char** argv, const BenchProgram& program) {
  base::init_logging();
  // Has to come before key generation and the random fills in the modes below.
  if (sodium_init() < 0) return 1;
  if (argc < 2) return usage(program);
  Args a;
  a.mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  std::size_t i = 0;
  bool pooled_mode = a.mode == "hold" || a.mode == "seal" || a.mode == "bare";
  if (pooled_mode && !program.pooled) return usage(program);
  if (a.mode == "bulk" || a.mode == "setups" || a.mode == "hold") {
    if (args.empty()) return usage(program);
    auto t = p2p::Multiaddr::parse(args[0]);
    if (!t) fail("bad address: " + t.error().to_string());
    a.target = *t;
    // The address takes the first place after the mode, so flags start at index 1; the other modes
    // start at 0.
    i = 1;
  } else if (a.mode != "listen" && a.mode != "seal" && a.mode != "bare") {
    return usage(program);
  }
  // Flags come in pairs with their values; a flag without one leads to the usage text.
  for (; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(program);
    const std::string& flag = args[i];
    const std::string& v = args[i + 1];
    char* end = nullptr;
    double num = std::strtod(v.c_str(), &end);
    // The whole text must parse as a number of at least zero: "1e6" is accepted, "64k" and "-1"
    // are not.
    bool is_num = end && *end == 0 && num >= 0;
    // A bad value, or a flag reserved for pooled programs, falls through to usage(). Concurrency
    // must be at least 1, so 0.5 is refused rather than truncated to no workers.
    if (flag == "--listen") a.listen.push_back(v);
    else if (flag == "--bytes" && is_num) a.bytes = static_cast<std::uint64_t>(num);
    else if (flag == "--seconds" && is_num) a.seconds = num;
    else if (flag == "--count" && is_num && program.pooled) a.count = static_cast<std::uint64_t>(num);
    else if (flag == "--concurrency" && is_num && num >= 1 && program.pooled)
      a.concurrency = static_cast<std::uint64_t>(num);
    else return usage(program);
  }
  raise_fd_limit();
  // The two cipher modes block this thread and need no event loop; `bare` thus forks before an
  // io_context exists.
  if (a.mode == "seal") {
    run_seal(a.seconds);
    return 0;
  }
  if (a.mode == "bare") {
    run_bare(a.bytes);
    return 0;
  }
  asio::io_context ioc(program.concurrency_hint);
  auto ex = ioc.get_executor();
  if (a.mode == "listen") {
    asio::co_spawn(ioc, run_listen(ex, program, a), asio::detached);
  } else {
    // Shared ownership keeps the key and transport alive for the coroutine and the workers it
    // spawns.
    auto d = std::make_shared<Dialer>(ex, program, *a.target);
    if (a.mode == "bulk") asio::co_spawn(ioc, run_bulk(d, a.bytes), asio::detached);
    else if (a.mode == "setups") asio::co_spawn(ioc, run_setups(d, a.seconds, a.concurrency), asio::detached);
    else asio::co_spawn(ioc, run_hold(d, a.count, a.concurrency), asio::detached);
  }
  // The dialing modes normally leave the process from inside this call, so their exit code comes
  // from finish() or fail().
  ioc.run();
  return 0;
}

}  // namespace p2p::benchcore
