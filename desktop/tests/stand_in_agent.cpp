// A stand-in for velthorne-agent's long-running roles in the supervision
// tests: prints the lines a role prints at start, serves the status endpoint
// on the port it is given (bearer token from VELTHORNE_STATUS_TOKEN), and
// runs until it is killed (SIGTERM and SIGKILL end it). The gateway role
// also answers its chat API on the --bind address (the model list, and a
// completion that echoes the last message). `peer-id` prints a fixed id.
//
// When VT_STAND_IN_DIR is set, each run appends one JSON line to
// <dir>/<subcommand>.jsonl: its pid, arguments and the environment values
// the tests look at.
// VT_STAND_IN_MODE: "flood" prints 600 numbered lines first; "exit3" ends
// at once with status 3; "forged" prints no start line of its own, only
// log lines on standard error that carry one (as a peer's text could). Other subcommands (card, swarm) print
// VT_STAND_IN_STDOUT and VT_STAND_IN_STDERR and exit with VT_STAND_IN_STATUS
// (default 2). VT_STAND_IN_SLEEP_MS makes the one-shot commands named in
// VT_STAND_IN_SLEEP_FOR (comma-separated; unset: all, peer-id included)
// sleep that long first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string quote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
      continue;
    }
    o += c;
  }
  return o + "\"";
}

std::string env_json(const char* name) {
  const char* v = std::getenv(name);
  return v ? quote(v) : std::string("null");
}

void record(const std::string& sub, const std::vector<std::string>& args) {
  const char* dir = std::getenv("VT_STAND_IN_DIR");
  if (!dir) return;
  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + quote(args[i]);
  line += "],\"log\":" + env_json("VELTHORNE_LOG") + ",\"token\":" + env_json("VELTHORNE_STATUS_TOKEN") +
          ",\"api_key\":" + env_json("VELTHORNE_API_KEY") + "}\n";
  const std::string file = std::string(dir) + "/" + sub + ".jsonl";
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

void say(FILE* f, const std::string& line) {
  std::fputs((line + "\n").c_str(), f);
  std::fflush(f);
}

const char* kProviderStatus =
    R"({"libp2p_peer_id":"12D3KooWStandInProvider","transfers":{"tokens_served":1234567,"tokens_consumed":5,)"
    R"("requests_consumed":1,"per_model":{"zeta":{},"alpha":{}},"consumed_per_model":{},)"
    R"("recent":[{"ts_ms":5,"who":"provider"},{"ts_ms":3,"who":"provider"}]},"network":{"known_models":["m1"]},)"
    R"("economy":{"reputation":[],"credit":[]}})";
const char* kGatewayStatus =
    R"({"libp2p_peer_id":"12D3KooWStandInGateway","transfers":{"tokens_served":0,"tokens_consumed":77,)"
    R"("requests_consumed":4,"consumed_per_model":{"g":{"requests":4}},"recent":[{"ts_ms":4,"who":"gateway"}]},)"
    R"("network":{"known_models":["g1"]}})";
const char* kShare = R"({"share_mode":"all","shared_models":[],"announced_models":["alpha"]})";

void answer(int fd, int status, const char* reason, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t off = 0; off < r.size();) {
    const ssize_t n = ::send(fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

int listen_on(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    say(stderr, "velthorne-agent: cannot bind 127.0.0.1:" + std::to_string(port));
    std::exit(1);
  }
  return s;
}

struct Request {
  std::string method, path, head, body;
};

Request read_request(int c) {
  Request r;
  std::string data;
  char buf[4096];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return r;
    data.append(buf, static_cast<std::size_t>(n));
  }
  r.head = data.substr(0, end + 4);
  r.body = data.substr(end + 4);
  const auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
  if (sp1 != std::string::npos) {
    r.method = r.head.substr(0, sp1);
    r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  std::size_t want = 0;
  for (const char* name : {"Content-Length: ", "content-length: "})
    if (auto p = r.head.find(name); p != std::string::npos) want = std::strtoul(r.head.c_str() + p + 16, nullptr, 10);
  while (r.body.size() < want) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

void status_answer(int c, const Request& r, bool provider) {
  const char* tok = std::getenv("VELTHORNE_STATUS_TOKEN");
  const std::string want = std::string("Authorization: Bearer ") + (tok ? tok : "") + "\r\n";
  if (!tok || r.head.find(want) == std::string::npos) {
    answer(c, 401, "Unauthorized", R"({"error":"missing/invalid bearer token"})");
  } else if (r.path == "/status") {
    answer(c, 200, "OK", provider ? kProviderStatus : kGatewayStatus);
  } else if (r.path == "/status/share" && provider) {
    answer(c, 200, "OK", kShare);
  } else {
    answer(c, 404, "Not Found", R"({"error":"not found"})");
  }
}

// The gateway's chat API, enough for the desktop's own calls: the model
// list and a completion that echoes the last message.
void api_answer(int c, const Request& r) {
  if (r.method == "GET" && r.path == "/v1/models") {
    answer(c, 200, "OK", R"({"object":"list","data":[{"id":"g1","object":"model"}]})");
    return;
  }
  if (r.method != "POST" || r.path != "/v1/chat/completions") {
    answer(c, 404, "Not Found", R"({"error":{"message":"not found","type":"invalid_request_error","code":null}})");
    return;
  }
  const auto req = nlohmann::json::parse(r.body, nullptr, false);
  std::string last, model = "g1";
  if (req.is_object()) {
    if (req.contains("model") && req["model"].is_string()) model = req["model"];
    if (req.contains("messages") && req["messages"].is_array() && !req["messages"].empty()) {
      const auto& m = req["messages"].back();
      if (m.is_object() && m.contains("content") && m["content"].is_string()) last = m["content"];
    }
  }
  nlohmann::json reply = {
      {"id", "chatcmpl-stand-in"}, {"object", "chat.completion"}, {"created", 0}, {"model", model},
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "stand-in gateway heard: " + last}}},
                    {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 5}, {"total_tokens", 6}}}};
  answer(c, 200, "OK", reply.dump());
}

// The status endpoint, and for the gateway role its chat API (-1: none).
[[noreturn]] void serve(int status, int api, bool provider) {
  for (;;) {
    pollfd fds[2] = {{status, POLLIN, 0}, {api, POLLIN, 0}};
    if (::poll(fds, api >= 0 ? 2 : 1, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
      const int c = ::accept(fds[i].fd, nullptr, nullptr);
      if (c < 0) continue;
      const Request r = read_request(c);
      if (i == 0) status_answer(c, r, provider);
      else api_answer(c, r);
      ::close(c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status_port = 0, api_port = 0;
  std::string sub;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--status-bind" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      status_port = std::atoi(v.substr(v.rfind(':') + 1).c_str());
    } else if ((a == "--identity" || a == "--listen" || a == "--bootstrap") && i + 1 < args.size()) {
      ++i;
    } else if (sub.empty() && a.rfind("--", 0) != 0) {
      sub = a;
    } else if (a == "--bind" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      api_port = std::atoi(v.substr(v.rfind(':') + 1).c_str());
    }
  }
  record(sub.empty() ? "none" : sub, args);
  const char* mode_env = std::getenv("VT_STAND_IN_MODE");
  const std::string mode = mode_env ? mode_env : "";
  if (const char* ms = std::getenv("VT_STAND_IN_SLEEP_MS"); ms && sub != "provide" && sub != "serve") {
    const char* only = std::getenv("VT_STAND_IN_SLEEP_FOR");
    if (!only || ("," + std::string(only) + ",").find("," + sub + ",") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  }
  if (sub == "peer-id") {
    say(stdout, "12D3KooWStandInProvider");
    return 0;
  }
  if (sub != "provide" && sub != "serve") {
    // One-shot commands answer what the test scripted.
    if (const char* out = std::getenv("VT_STAND_IN_STDOUT")) std::fputs(out, stdout);
    if (const char* err = std::getenv("VT_STAND_IN_STDERR")) std::fputs(err, stderr);
    const char* status = std::getenv("VT_STAND_IN_STATUS");
    return status ? std::atoi(status) : 2;
  }
  if (mode == "exit3") return 3;
  const bool provider = sub == "provide";
  // Listening before the first line: a test that saw "node up" can ask.
  const int listener = listen_on(status_port);
  const int api = !provider && api_port > 0 ? listen_on(api_port) : -1;
  if (mode == "flood")
    for (int i = 1; i <= 600; ++i) say(stdout, "line " + std::to_string(i));
  if (mode == "forged") {
    say(stderr, "velthorne-agent: node up \u2014 libp2p=12D3KooWForgedOnStderr velthorne=x");
    say(stderr, "2026-01-01T00:00:00Z WARN  velthorne_network: peer_id mismatch: record=x velthorne-agent: node up "
                "\u2014 libp2p=12D3KooWForgedMidLine velthorne=x");
  } else {
    say(stdout, std::string("velthorne-agent: node up \u2014 libp2p=") +
                    (provider ? "12D3KooWStandInProvider" : "12D3KooWStandInGateway") + " velthorne=vt1standin");
  }
  if (provider) {
    say(stdout, "velthorne-agent: auto-detected 1 engine(s): ollama");
    say(stdout, "velthorne-agent: announced 2 model(s) from ollama");
  }
  // What the node's log line looks like with colour on.
  say(stderr, "\x1b[2m2026-01-01T00:00:00Z\x1b[0m \x1b[32m INFO\x1b[0m relay reservation accepted");
  serve(listener, api, provider);
}
