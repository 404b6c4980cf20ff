// The page's browser-only sample backend answers connector_status,
// install_plan and install_engine from desktop/ui/sample-core.json; the UI
// suite checks that it does. Here the same file is held against what the real
// core answers on the machine the file describes (a Linux user "you" with
// curl, git and Python 3.11, OpenCode, Claude Code and Pi, nothing else), so
// the sample and the core cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/tests/fakes/fake_http.hpp"
#include "desktop/core/connectors.hpp"
#include "desktop/core/installer/plan.hpp"
#include "desktop/core/installer/runner.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Events;
using testing::Sandbox;

Json fixture() {
  std::ifstream in(VT_SAMPLE_CORE);
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

// The fixture's machine: its home is /home/you.
struct SampleMachine : Sandbox {
  SampleMachine() {
    for (const char* tool : {"curl", "git", "mkdir", "chmod", "sleep"}) link_real(tool);
    script("python3", "echo Python 3.11.2\n");
    for (const char* tool : {"opencode", "claude", "pi"}) script(tool, "exit 0\n");
  }
  // The text with this sandbox's home written as the fixture's.
  std::string as_fixture(std::string text) const {
    const std::string h = home.string();
    for (std::size_t p; (p = text.find(h)) != std::string::npos;) text.replace(p, h.size(), "/home/you");
    return text;
  }
  Json as_fixture(const Json& j) const { return Json::parse(as_fixture(j.dump())); }
};

Json events_json(const std::vector<InstallProgress>& events, const SampleMachine& m) {
  Json out = Json::array();
  for (const auto& e : events) out.push_back(Json::parse(m.as_fixture(install_progress_json(e))));
  return out;
}

// The events that do not depend on timing: a download's growing progress
// (percent below 100) comes as often as the download's polls fire.
Json steady(const Json& events) {
  Json out = Json::array();
  for (const auto& e : events)
    if (!(e["kind"] == "download" && e.value("percent", 100) < 100)) out.push_back(e);
  return out;
}

TEST(SampleCore, ConnectorRowsAreTheCoresRows) {
  SampleMachine m;
  EXPECT_EQ(m.as_fixture(to_json(connector_status(m.settings.programs))).dump(2),
            fixture()["connector_status"].dump(2));
}

TEST(SampleCore, InstallPlansAreTheCoresPlans) {
  SampleMachine m;
  // The vendors' real addresses show in the summaries; planning on Linux
  // asks none of them (only the engines' loopback ports, closed here).
  m.settings.sources = InstallSources{};
  const Json want = fixture()["install_plan"];
  ASSERT_TRUE(want.is_object());
  for (const auto& [engine, plan] : want.items()) {
    const Json got = m.as_fixture(to_json(install_plan(engine, std::nullopt, std::nullopt, m.settings)));
    EXPECT_EQ(got.dump(2), plan.dump(2)) << engine;
  }
}

// The installs the sample can run are the core's: the same events in the
// same order, the download's progress in the core's format.
TEST(SampleCore, InstallEventsAreTheCoresEvents) {
  const Json want = fixture()["install_engine"];
  {
    SampleMachine m;
    fakes::Server site;
    const std::string app =
        "#!/bin/sh\nmkdir -p \"$HOME/.lmstudio/bin\"; printf '#!/bin/sh\\nexit 0\\n' > \"$HOME/.lmstudio/bin/lms\"\n"
        "chmod 755 \"$HOME/.lmstudio/bin/lms\"\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(app.size()) + "\r\nConnection: close\r\n\r\n";
    site.route("HEAD", "/download/latest/linux/x64", [head](const fakes::Request&, fakes::Conn& c) { c.write(head); });
    site.route("GET", "/download/latest/linux/x64", [head, app](const fakes::Request&, fakes::Conn& c) { c.write(head + app); });
    fakes::Server server;
    server.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", "{}"); });
    m.settings.sources.lmstudio_site = site.url();
    m.settings.engines.lmstudio = static_cast<std::uint16_t>(server.port());
    // The plan as run_install runs it; its server answers from the start,
    // so the already-installed test before it is left out.
    auto plan = build_install_plan("lm-studio", TargetOs::Linux, InstallVariant::Unspecified, m.settings);
    ASSERT_TRUE(plan);
    Events ev;
    ASSERT_TRUE(run_plan(ev.sink(), "lm-studio", *plan, m.settings));
    EXPECT_EQ(steady(events_json(ev.all(), m)).dump(2), steady(want["lm-studio"]).dump(2));
    for (const auto& e : want["lm-studio"])
      if (e["kind"] == "download" && e.value("percent", 100) < 100) {
        // "<p>% · <size> of <size> · <rate> · <time left>", as format_size and format_rate write them.
        const std::string msg = e["message"];
        const auto p = std::to_string(e["percent"].get<int>()) + "% \u00b7 ";
        EXPECT_EQ(msg.rfind(p, 0), 0u) << msg;
        EXPECT_NE(msg.find(" of " + format_size(48u << 20) + " \u00b7 "), std::string::npos) << msg;
        EXPECT_NE(msg.find("/s \u00b7 "), std::string::npos) << msg;
      }
  }
  {
    SampleMachine m;
    m.script("pip", "echo Collecting comfy-cli\necho Successfully installed comfy-cli-1.3.8\n");
    m.script("comfy", "echo Cloning ComfyUI into \"$3\"\necho Installing PyTorch for the CPU\n");
    Events ev;
    ASSERT_TRUE(run_install(ev.sink(), "comfyui", std::nullopt, std::nullopt, m.settings));
    EXPECT_EQ(events_json(ev.all(), m).dump(2), want["comfyui"].dump(2));
  }
}

}  // namespace
}  // namespace desktop
