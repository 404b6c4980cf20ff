/*
 * Reloads the share policy when its file changes and publishes consumer credit at a fixed beat.
 * The watcher blocks on two descriptors, an inotify queue for the policy file's folder and an
 * eventfd that a stop request writes to, so it needs no timeout. Events naming the policy file
 * pass through on_policy_event, which announces only if the policy is found changed. The status
 * loop shares just the context with it: it builds rows under the credit mutex and publishes them
 * after that lock is released.
 */
#include "agent/src/provider/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <system_error>

#include "agent/src/provider/admission.hpp"
#include "agent/src/provider/announce.hpp"

namespace agent::provider {
namespace {

std::string os_text(int e) {
  return std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")";
}

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One save can raise several matching events, so the change test comes first and keeps repeats
// from announcing again. A failed announce is only logged, and the watcher goes on.
void on_policy_event(ProviderContext& ctx) {
  if (!share_policy_changed(ctx)) return;
  ctx.say("share policy changed (watcher) — re-announcing");
  if (auto r = announce_locked(ctx); !r) ctx.say("re-announce after policy change failed: " + r.error().to_string());
}

// With scale 10, 12.34 becomes 123.4, then 123, then 12.3; halves round away from zero.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

void share_policy_watcher(const ContextPtr& ctx, std::stop_token stop) {
  const auto& path = ctx->policy->path();
  if (!path) return;
  const std::string name = path->filename().string();
  if (name.empty()) return;
  const std::filesystem::path parent = path->parent_path();
  // The folder is watched, not the file, because an inotify watch follows the inode and would be
  // lost when a rename replaces the file. A bare file name has an empty parent, hence ".".
  const std::string dir = parent.empty() ? "." : parent.string();

  Fd in{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (in.fd < 0 || wake.fd < 0) {
    ctx->say("share-policy watcher init failed (" + os_text(errno) + ") — using the poll fallback");
    return;
  }
  // Whole writes and renames, not each write(): a half-written file read at
  // the same modification time as the finished one would hide the change.
  constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  if (::inotify_add_watch(in.fd, dir.c_str(), kMask) < 0) {
    ctx->say("share-policy watch(" + parent.string() + ") failed (" + os_text(errno) + ") — using the poll fallback");
    return;
  }
  // Must stay declared after `wake`: it is destroyed first, so the callback can no longer run once
  // the descriptor is closed. If stop was already requested, it runs right here.
  std::stop_callback wake_on_stop(stop, [fd = wake.fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  ctx->say("watching " + path->string() + " for share-policy changes (event-driven reload)");

  alignas(inotify_event) char buf[8192];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{in.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ctx->say("share-policy watch error: " + os_text(errno));
      return;
    }
    // Tested before the inotify queue is read, so a stop wins over events still pending.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      ctx->say("share-policy watch error: " + os_text(errno));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length, and `len` includes the padding after the name. Advancing before
      // the checks below lets each `continue` move on to the next record.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        ctx->say("share-policy watch error: event queue overflowed");
        continue;
      }
      // An event on the folder itself carries no name and has length 0.
      if (ev->len == 0 || name != ev->name) continue;
      on_policy_event(*ctx);
    }
  }
}

std::vector<CreditRow> credit_rows(ProviderContext& ctx, std::uint64_t now_ms) {
  std::vector<CreditRow> rows;
  std::lock_guard<std::mutex> lock(ctx.credit_mu);
  rows.reserve(ctx.credit.size());
  for (const auto& [peer, ledger] : ctx.credit) {
    const double balance = protocol::credit_balance(ledger, now_ms);
    // The sign test uses the unrounded balance: -0.04 is published as zero, yet its cap still
    // comes from credit_rate_cap.
    const double cap = balance >= 0 ? 1.0 : round_to(credit_rate_cap(balance), 100);
    rows.push_back(CreditRow{peer, round_to(balance, 10), cap});
  }
  return rows;
}

void economy_status_loop(const ContextPtr& ctx, const EconomyPublish& publish, std::string role,
                         std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    if (publish) publish(role, credit_rows(*ctx, ctx->now_ms()));
    std::unique_lock<std::mutex> lock(mu);
    // Nobody notifies this condition variable; the false predicate makes the wait last the full
    // two seconds unless the stop token ends it.
    cv.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
  }
}

}  // namespace agent::provider
