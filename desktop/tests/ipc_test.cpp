/*
 * Follows a page's command from its JSON message to the encoded reply. A message is parsed into a
 * command name and a payload, the handler reads that payload through typed argument getters, and
 * dispatch runs the handler according to its mode: at once, on the serial lane or on the async
 * executor. The dispatch tests pass in executors of their own, so they decide when a job runs.
 * Separate tests cover the real lane on a real pool and the shell commands against a fake window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/core/ipc.hpp"
#include "desktop/core/shell_commands.hpp"
#include "desktop/core/task_pool.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

TEST(Ipc, ParseMessage) {
  auto m = parse_ipc_message(R"({"cmd":"get_state","args":{"a":1},"key":"k"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, "get_state");
  EXPECT_EQ(m->key, "k");
  EXPECT_EQ(m->payload.json, (Json{{"a", 1}}));
  EXPECT_FALSE(m->payload.bytes);

  auto b = parse_ipc_message(R"({"cmd":"x","bytes":"AAEC"})");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->payload.bytes);
  // The bytes travel as base64: "AAEC" decodes to 0, 1, 2.
  EXPECT_EQ(*b->payload.bytes, (std::vector<std::uint8_t>{0, 1, 2}));

  // A message is refused as a whole when the command is missing or any member present has the
  // wrong type; "***" fails because it is not base64.
  for (const char* bad : {"", "[]", "null", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","key":1})",
                          R"({"cmd":"x","bytes":"***"})", R"({"cmd":"x","bytes":7})", "{\"cmd\":\"x\""})
    EXPECT_FALSE(parse_ipc_message(bad)) << bad;
}

TEST(Ipc, ReplyEncoding) {
  EXPECT_EQ(encode_ok(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_ok(Json{{"b", 1}, {"a", 2}}), R"({"ok":{"b":1,"a":2}})");  // members as written
  EXPECT_EQ(encode_err("no \"way\""), R"({"err":"no \"way\""})");
  // The stray byte is replaced by U+FFFD, so the reply remains valid JSON whatever an error text
  // contains.
  EXPECT_EQ(encode_err("bad \xff byte"), "{\"err\":\"bad \xEF\xBF\xBD byte\"}");
}

// The argument rules' texts, through a table of calls.
TEST(Ipc, ArgumentRules) {
  Payload obj{Json{{"libp2p_peer_id", "x"}, {"ttl_secs", 5}, {"n", nullptr}, {"neg", -1},
                   {"big", 5000000000ull}, {"list", Json::array({"a", 1})}, {"s", "t"}}, std::nullopt};
  Payload bytes{Json(), std::vector<std::uint8_t>{1}};
  Args a("remove_imported_card", obj);
  EXPECT_EQ(a.text("libp2pPeerId").error(),
            "invalid args `libp2pPeerId` for command `remove_imported_card`: command remove_imported_card "
            "missing required key libp2pPeerId");
  EXPECT_EQ(a.text("n").error(),
            "invalid args `n` for command `remove_imported_card`: invalid type: null, expected a string");
  EXPECT_EQ(*a.text("s"), "t");
  EXPECT_EQ(*a.opt_u64("ttlSecs"), std::nullopt);  // snake_case key is not the camelCase one
  EXPECT_EQ(*a.opt_u64("ttl_secs"), 5u);
  EXPECT_EQ(*a.opt_text("n"), std::nullopt);  // null counts as absent
  EXPECT_EQ(a.opt_u64("neg").error(),
            "invalid args `neg` for command `remove_imported_card`: invalid value: integer `-1`, expected u64");
  // 5000000000 is above the 32-bit maximum of 4294967295, so it is refused here, while the 64-bit
  // getter below returns it.
  EXPECT_EQ(a.opt_u32("big").error(),
            "invalid args `big` for command `remove_imported_card`: invalid value: integer `5000000000`, "
            "expected u32");
  EXPECT_EQ(*a.opt_u64("big"), 5000000000ull);
  // The first element is fine; the error describes the element that is not a string, not the list.
  EXPECT_EQ(a.opt_texts("list").error(),
            "invalid args `list` for command `remove_imported_card`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(a.opt_text("ttl_secs").error(),
            "invalid args `ttl_secs` for command `remove_imported_card`: invalid type: integer `5`, expected a "
            "string");
  Args b("export_card", bytes);
  EXPECT_EQ(b.text("model").error(),
            "invalid args `model` for command `export_card`: command export_card expected a value for key model "
            "but the IPC call used a bytes payload");
  // A bytes payload has no keys, so a required argument fails with its own text while an optional
  // one is simply absent.
  EXPECT_EQ(*b.opt_text("region"), std::nullopt);
  Args c("x", Payload{Json::array(), std::nullopt});  // not an object: keys are missing
  EXPECT_EQ(c.text("k").error(), "invalid args `k` for command `x`: command x missing required key k");
}

TEST(Ipc, DispatchSyncSerialAsyncAndUnknown) {
  // The first three commands share one handler body, so differences in when the reply comes are
  // due to the mode alone.
  CommandTable t;
  t.add("sync", Mode::kSync, [](const Args& a) -> CommandResult { return Json(VEL_TRY(a.text("v"))); });
  t.add("serial", Mode::kSerial, [](const Args& a) -> CommandResult { return Json(VEL_TRY(a.text("v"))); });
  t.add("async", Mode::kAsync, [](const Args& a) -> CommandResult { return Json(VEL_TRY(a.text("v"))); });
  t.add("throws", Mode::kSync, [](const Args&) -> CommandResult { throw std::runtime_error("boom"); });

  // These executors only store the jobs. Nothing handed to them runs until the test calls it,
  // which shows where dispatch sent a job and that it did not wait for it.
  std::vector<std::function<void()>> queued, lane;
  Executor exec = [&](std::function<void()> job) { queued.push_back(std::move(job)); };
  Executor serial = [&](std::function<void()> job) { lane.push_back(std::move(job)); };
  std::vector<std::string> replies;
  auto reply = [&](CommandResult r) { replies.push_back(r ? encode_ok(*r) : encode_err(r.error())); };

  EXPECT_FALSE(dispatch(t, "Sync", {}, reply, exec, serial));  // exact case
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(command_not_found("Sync"), "Command Sync not found");

  // A sync command has replied by the time dispatch returns.
  EXPECT_TRUE(dispatch(t, "sync", Payload{Json{{"v", "a"}}, std::nullopt}, reply, exec, serial));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"ok":"a"})");

  // An async argument error is answered from the task, after dispatch returned.
  EXPECT_TRUE(dispatch(t, "async", Payload{Json::object(), std::nullopt}, reply, exec, serial));
  EXPECT_EQ(replies.size(), 1u);
  ASSERT_EQ(queued.size(), 1u);
  // The job runs on another thread to show that it does not need the dispatching one. Joining
  // first makes it safe to read `replies` afterwards.
  std::thread(queued[0]).join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], R"({"err":"invalid args `v` for command `async`: command async missing required key v"})");

  // A serial command goes to the lane, never to the async pool.
  EXPECT_TRUE(dispatch(t, "serial", Payload{Json{{"v", "s"}}, std::nullopt}, reply, exec, serial));
  EXPECT_EQ(replies.size(), 2u);
  EXPECT_EQ(queued.size(), 1u);
  ASSERT_EQ(lane.size(), 1u);
  lane[0]();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2], R"({"ok":"s"})");

  // An exception from a handler must not escape dispatch; it becomes an error reply that names the
  // command.
  EXPECT_TRUE(dispatch(t, "throws", {}, reply, exec, serial));
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[3], R"({"err":"command throws failed: boom"})");
}

// The lane runs its jobs one at a time in submission order on the pool's
// threads, while other pool jobs go on beside it.
TEST(Ipc, SerialLaneOrderAndOneAtATime) {
  // The pool is held by pointer so that the test can destroy it midway and wait for its threads
  // before reading the results.
  auto pool = std::make_unique<BlockingPool>();
  SerialLane lane(*pool);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  int inside = 0, most_inside = 0;
  bool release = false, beside_ran = false;
  for (int i = 0; i < 5; ++i) {
    lane.submit([&, i] {
      // Waiting on the condition variable releases the mutex, so the first job does not lock
      // others out while it waits. If the lane started a second job meanwhile, `inside` would
      // reach 2 and `most_inside` would record it.
      std::unique_lock lock(mu);
      ++inside;
      most_inside = std::max(most_inside, inside);
      // The first job holds the lane until a job outside it has run.
      if (i == 0) cv.wait(lock, [&] { return release; });
      order.push_back(i);
      --inside;
      cv.notify_all();
    });
  }
  // This job frees the first lane job, so it needs a pool thread of its own. If the lane held up
  // the whole pool, the wait below would run into its 30 second limit.
  pool->submit([&] {
    std::lock_guard lock(mu);
    beside_ran = true;
    release = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 5; }));
  lock.unlock();
  pool.reset();  // waits for the lane's last turn to end
  EXPECT_TRUE(beside_ran);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most_inside, 1);
}

// Calls are counted or kept as state instead of acting on a real process or window, so a test can
// see which service a command reached.
class FakeServices : public ShellServices {
 public:
  void quit() override { ++quits; }
  void restart() override { ++restarts; }
  void start_dragging() override { ++drags; }
  void toggle_maximize() override { maximized = !maximized; }
  std::string window_title() override { return "Velthorne"; }
  bool window_maximized() override { return maximized; }
  std::string update_target() override { return "/nonexistent/target"; }
  int quits = 0, restarts = 0, drags = 0;
  bool maximized = false;
};

TEST(Ipc, ShellCommands) {
  FakeServices svc;
  PendingCard card;
  EventListeners listeners;
  CommandTable t;
  // The deps hold plain pointers, so the services, card and listeners must outlive every call made
  // through the table. The null last member stands for having no updater.
  register_shell_commands(t, ShellCommandDeps{&svc, &card, &listeners, nullptr});
  // Jobs run on the spot, whatever their mode. `call` depends on this: its reply callback writes
  // to a local string that must be filled before the function returns.
  Executor inline_exec = [](std::function<void()> job) { job(); };
  auto call = [&](const std::string& name, Json args = Json::object()) {
    std::string out;
    bool found = dispatch(t, name, Payload{std::move(args), std::nullopt},
                          [&](CommandResult r) { out = r ? encode_ok(*r) : encode_err(r.error()); }, inline_exec,
                          inline_exec);
    return found ? out : encode_err(command_not_found(name));
  };
  // The version is written out here and has to be changed together with the app's own.
  EXPECT_EQ(call("app_version"), R"({"ok":"0.3.20"})");
  EXPECT_EQ(call("take_pending_card"), R"({"ok":null})");
  card.store("velthorne:card:AAA");
  EXPECT_EQ(call("take_pending_card"), R"({"ok":"velthorne:card:AAA"})");
  // Taking the card also clears it, so the same card is not handed out twice.
  EXPECT_EQ(call("take_pending_card"), R"({"ok":null})");

  // The handler number comes back as the event id, and unlisten must be given that same number.
  EXPECT_EQ(call("plugin:event|listen", {{"event", "card-opened"}, {"handler", 3}}), R"({"ok":3})");
  EXPECT_TRUE(listeners.has_listener("card-opened"));
  EXPECT_FALSE(listeners.has_listener("install://progress"));
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "card-opened"}, {"eventId", 3}}), R"({"ok":null})");
  EXPECT_FALSE(listeners.has_listener("card-opened"));

  EXPECT_EQ(call("plugin:window|title"), R"({"ok":"Velthorne"})");
  call("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(call("plugin:window|is_maximized"), R"({"ok":true})");
  call("plugin:window|start_dragging");
  EXPECT_EQ(svc.drags, 1);
  call("plugin:process|restart");
  EXPECT_EQ(svc.restarts, 1);
  call("quit");
  EXPECT_EQ(svc.quits, 1);
  // Without an updater there is never an update, and nothing to install.
  EXPECT_EQ(call("plugin:updater|check"), R"({"ok":null})");
  EXPECT_EQ(call("plugin:updater|download_and_install"), R"({"err":"updater: no update was found by a check"})");
  // The inline executors hide the difference between modes, so the modes are checked in the table
  // itself.
  EXPECT_EQ(t.find("plugin:updater|check")->mode, Mode::kAsync);
  EXPECT_EQ(t.find("take_pending_card")->mode, Mode::kSync);
}

}  // namespace
}  // namespace desktop
