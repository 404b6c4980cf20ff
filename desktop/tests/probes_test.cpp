// The hardware probe (proc files and stand-in nvidia-smi / lspci), engine
// detection against fake engines, and the merged agent status snapshot.
#include <gtest/gtest.h>

#include <map>

#include "agent/tests/fakes/fake_http.hpp"
#include "desktop/core/probes.hpp"
#include "desktop/tests/support/machine.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

using testing::Sandbox;
using testing::write_file;

// Each row writes its own pair of files and compares both answers, so a bad memory line can't hide
// a good processor line or the reverse.
TEST(SystemInfo, ProcessorAndMemoryFromProcFiles) {
  struct Case {
    std::string cpuinfo, meminfo;
    std::string cpu;
    std::uint64_t ram;
  };
  // The first model name line decides, even when blank: "Later" is not picked up. The name ends at
  // a second colon, so "Weird: Chip" gives "Weird". Memory is kB times 1024 (16314268 gives
  // 16705810432); a plus sign is accepted, while a minus sign, a missing number or one too big for
  // 64 bits gives 0.
  const std::vector<Case> cases = {
      {"processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\nmodel name\t: Other\n",
       "MemTotal:       16314268 kB\nMemFree: 1 kB\n", "AMD Ryzen 7 5800X 8-Core Processor", 16705810432ull},
      {"model name: Weird: Chip\r\n", "MemTotal: +8 kB\n", "Weird", 8192},
      {"model name\t:   \nmodel name\t: Later\n", "MemTotal: -8 kB\n", "Unknown CPU", 0},
      {"model name without colon\n", "MemTotal:\n", "Unknown CPU", 0},
      {"vendor_id: x\n", "MemTotal: 99999999999999999999 kB\n", "Unknown CPU", 0},
      {"", "MemTotal: 18014398509481985 kB\n", "Unknown CPU", 0},  // × 1024 would not fit
  };
  for (const auto& c : cases) {
    Sandbox sb;
    write_file(sb.root.path / "cpuinfo", c.cpuinfo);
    write_file(sb.root.path / "meminfo", c.meminfo);
    SystemProbeSources src{(sb.root.path / "cpuinfo").string(), (sb.root.path / "meminfo").string(),
                           sb.settings.programs};
    const SystemInfo info = probe_system_info(src);
    EXPECT_EQ(info.cpu, c.cpu) << c.cpuinfo;
    EXPECT_EQ(info.ram_bytes, c.ram) << c.meminfo;
  }
  Sandbox sb;
  // Files that can't be opened give the same fallbacks as files without a usable line.
  const SystemInfo none = probe_system_info({"/nonexistent/cpuinfo", "/nonexistent/meminfo", sb.settings.programs});
  EXPECT_EQ(none.cpu, "Unknown CPU");
  EXPECT_EQ(none.ram_bytes, 0u);
  EXPECT_TRUE(none.gpus.empty());
}

// Names and sizes come from nvidia-smi when it succeeds and prints something; otherwise the
// adapters are picked out of the lspci listing, which gives no sizes.
TEST(SystemInfo, GpusFromNvidiaSmiElseLspci) {
  const std::string intel = "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630 (rev 02)";
  struct Case {
    std::string name;
    std::optional<std::string> nvidia;  // script body
    std::optional<std::string> lspci;
    std::vector<GpuInfo> gpus;
  };
  // An nvidia-smi line is split at the comma and trimmed, and its number counts MiB: 24564 ×
  // 1048576 = 25757220864. "[N/A]" or no comma leaves the size empty but keeps the adapter. An
  // lspci name starts after the second colon, the first being inside the address, so "02:00.0
  // Display controller: AMD: Navi" gives "AMD: Navi"; a line with fewer colons is kept whole.
  const std::vector<Case> cases = {
      {"two nvidia adapters, lspci not asked",
       "echo 'NVIDIA GeForce RTX 4090, 24564'; echo; echo ' Tesla T4 , [N/A]'; echo 'no comma here'\n",
       "echo '" + intel + "'\n",
       {{"NVIDIA GeForce RTX 4090", 25757220864ull, false}, {"Tesla T4", std::nullopt, false},
        {"no comma here", std::nullopt, false}}},
      {"nvidia-smi fails", "echo 'NVIDIA X, 1'; exit 9\n",
       "echo '" + intel + "'; echo '01:00.0 Audio device: Foo'; echo '02:00.0 Display controller: AMD: Navi'\n",
       {{"Intel Corporation UHD Graphics 630 (rev 02)", std::nullopt, false}, {"AMD: Navi", std::nullopt, false}}},
      {"nvidia-smi prints blank lines only", "printf '\\n  \\n'\n", "echo 'one colon: vga thing'\n",
       {{"one colon: vga thing", std::nullopt, false}}},
      {"neither", std::nullopt, std::nullopt, {}},
      {"lspci matches nothing", std::nullopt, "echo '00:1f.3 Audio device: Intel'\n", {}},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.link_real("sh");
    sb.link_real("grep");
    // No script body means the program is absent from the sandbox, a different case from one that
    // runs and fails.
    if (c.nvidia) sb.script("nvidia-smi", *c.nvidia);
    if (c.lspci) sb.script("lspci", *c.lspci);
    const SystemInfo info = probe_system_info({"/nonexistent", "/nonexistent", sb.settings.programs});
    EXPECT_EQ(info.gpus, c.gpus) << c.name;
  }
}

// The system and architecture are the build's (as the compiler's target
// names them), in the probe's answer and in its fallback alike.
TEST(SystemInfo, ReplyShapeAndFallback) {
  const std::string os_arch =
      R"("os":")" + testing::target_os() + R"(","arch":")" + testing::target_arch() + R"(")";
  SystemInfo info;
  info.cpu = "C";
  info.ram_bytes = 5;
  // One adapter without a size and one with it: the missing size must appear as null, not be left
  // out or turned into 0.
  info.gpus = {{"G", std::nullopt, false}, {"H", 7, false}};
  EXPECT_EQ(to_json(info).dump(),
            "{" + os_arch + R"(,"cpu":"C","ram_bytes":5,"gpus":[{"name":"G","vram_bytes":null,"unified":false},)"
            R"({"name":"H","vram_bytes":7,"unified":false}]})");
  // The fallback says "Unknown", whereas a probe that finds no processor name says "Unknown CPU".
  EXPECT_EQ(to_json(system_info_fallback()).dump(), "{" + os_arch + R"(,"cpu":"Unknown","ram_bytes":0,"gpus":[]})");
}

TEST(DetectEnginesNow, OnlyEnginesThatAnswerInTableOrder) {
  fakes::Server ollama, lmstudio;
  ollama.route("GET", "/api/tags", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", R"({"models":[{"name":"qwen2.5:7b"},{"name":"llama3:8b"}]})");
  });
  // An empty model list is still an answer, so this engine must be listed.
  lmstudio.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", R"({"object":"list","data":[]})");
  });
  // Every port is set, to a fake or to a closed one, so that an engine really running on the test
  // machine can't slip into the result.
  agent::DetectionSettings at;
  at.ollama = static_cast<std::uint16_t>(ollama.port());
  at.lmstudio = static_cast<std::uint16_t>(lmstudio.port());
  at.llamacpp = testing::closed_port();
  at.vllm = testing::closed_port();
  at.exo = testing::closed_port();
  at.comfyui = testing::closed_port();
  EXPECT_EQ(to_json(detect_engines_now(at)).dump(),
            R"([{"label":"ollama","url":")" + ollama.url() + R"(","models":["qwen2.5:7b","llama3:8b"]},)" +
                R"({"label":"lm-studio","url":")" + lmstudio.url() + R"(","models":[]}])");
  // The settings still hold the two old ports, where nothing answers any more, so the list comes
  // back empty instead of holding engines without models.
  ollama.stop();
  lmstudio.stop();
  EXPECT_TRUE(detect_engines_now(at).empty());
}

// Status documents per (port, path); a missing entry is a failed request.
struct FakeStatus {
  std::map<std::pair<std::uint16_t, std::string>, nlohmann::json> docs;
  std::vector<std::string> asked;
  std::vector<nlohmann::json> merged;  // the transfers handed to the merge
  // The callbacks keep a pointer to this object, so it must outlive the sources it hands out.
  StatusSources sources() {
    StatusSources s;
    s.fetch = [this](std::uint16_t port, const std::string& path) -> std::optional<nlohmann::json> {
      // Noted before the lookup, so failed requests count as asked too.
      asked.push_back(std::to_string(port) + path);
      auto it = docs.find({port, path});
      if (it == docs.end()) return std::nullopt;
      return it->second;
    };
    // Stands in for the real merge: it leaves a mark in the document and keeps what it was given,
    // with a JSON null for a null pointer.
    s.merge_transfers = [this](nlohmann::json& doc, const nlohmann::json* gw) {
      merged.push_back(gw ? *gw : nullptr);
      doc["transfers"]["merged"] = true;
    };
    return s;
  }
};

TEST(StatusSnapshot, WhichAgentsAreAskedAndWhatIsMerged) {
  using J = nlohmann::json;
  const J provider = J::parse(R"({"peer":"P","economy":{"reputation":1,"avg_reputation":1,
      "credit":[{"libp2p_peer_id":"A"},{"libp2p_peer_id":"B"},{"x":1}]},"transfers":{"recent":[]}})");
  // Overlaps the provider's document on purpose: B is in both credit lists, C is new, and one
  // entry has no peer id.
  const J gateway = J::parse(R"({"peer":"G","economy":{"reputation":9,
      "credit":[{"libp2p_peer_id":"B","v":2},{"libp2p_peer_id":"C"},{"nope":1}]},"transfers":{"requests_consumed":4}})");
  const J share = J::parse(R"({"mode":"all"})");
  struct Case {
    std::string name;
    bool provider, gateway;
    std::map<std::pair<std::uint16_t, std::string>, J> docs;
    std::optional<J> expect;
    std::vector<std::string> asked;
  };
  // The provider's document is the base. The gateway's reputation replaces 1 with 9, while
  // avg_reputation, which the gateway lacks, stays. Of the gateway's credit entries just C is
  // appended: B is already there and keeps the provider's version without "v", and the entry
  // without an id is dropped.
  J both = provider;
  both["share"] = share;
  both["economy"]["reputation"] = 9;
  both["economy"]["credit"].push_back(J::parse(R"({"libp2p_peer_id":"C"})"));
  both["transfers"]["merged"] = true;
  J with_share = provider;
  with_share["share"] = share;
  // Without an economy in the provider's document, the gateway's is not copied in, yet the
  // transfers are still merged.
  J no_economy = provider;
  no_economy.erase("economy");
  J no_economy_merged = no_economy;
  no_economy_merged["transfers"]["merged"] = true;
  // The provider answers on 9464 and the gateway on 9465. A failed share or gateway request costs
  // just that part of the result, but a failed provider status ends the whole snapshot: neither
  // the share nor the gateway is asked after it, even though the gateway would have answered.
  const std::vector<Case> cases = {
      {"neither runs", false, false, {}, std::nullopt, {}},
      {"gateway only: its document unchanged", false, true, {{{9465, "/status"}, gateway}}, gateway, {"9465/status"}},
      {"provider only", true, false, {{{9464, "/status"}, provider}, {{9464, "/status/share"}, share}}, with_share,
       {"9464/status", "9464/status/share"}},
      {"provider only, share fails", true, false, {{{9464, "/status"}, provider}}, provider,
       {"9464/status", "9464/status/share"}},
      {"both", true, true,
       {{{9464, "/status"}, provider}, {{9464, "/status/share"}, share}, {{9465, "/status"}, gateway}}, both,
       {"9464/status", "9464/status/share", "9465/status"}},
      {"both, gateway fails", true, true, {{{9464, "/status"}, provider}, {{9464, "/status/share"}, share}},
       with_share, {"9464/status", "9464/status/share", "9465/status"}},
      {"both, provider without economy: transfers still merged", true, true,
       {{{9464, "/status"}, no_economy}, {{9465, "/status"}, gateway}}, no_economy_merged,
       {"9464/status", "9464/status/share", "9465/status"}},
      {"first status fails", true, true, {{{9465, "/status"}, gateway}}, std::nullopt, {"9464/status"}},
  };
  for (const auto& c : cases) {
    // Within this loop the name hides the filesystem alias.
    FakeStatus fs;
    fs.docs = c.docs;
    auto got = collect_status_snapshot(c.provider, c.gateway, fs.sources());
    EXPECT_EQ(got, c.expect) << c.name << ": " << (got ? got->dump() : "null");
    // Compares order as well as content, so an extra, missing or swapped request fails the case.
    EXPECT_EQ(fs.asked, c.asked) << c.name;
    if (c.name == "both") {
      ASSERT_EQ(fs.merged.size(), 1u);
      // The merge gets the gateway's transfers part, not its whole document.
      EXPECT_EQ(fs.merged[0], gateway["transfers"]);
    }
  }
}

}  // namespace
}  // namespace desktop
