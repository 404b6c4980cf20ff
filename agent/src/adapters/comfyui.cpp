/*
 * Turns one chat request into one generated media file. The prompt is put into a graph, the graph
 * is posted to /prompt, and the id that comes back is polled under /history until an output names
 * a file, which is then fetched through /view. The caller gets a single Markdown piece, and only
 * after the whole file has arrived, so a failed call delivers no partial text. The helpers in the
 * comfyui namespace keep no state: the same prompt and model or template give the same graph.
 */
#include "agent/src/adapters/comfyui.hpp"

#include <thread>

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapters/text_util.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace agent {

namespace comfyui {

// 64-bit FNV-1a: each byte is xored in before the multiplication, and the product wraps modulo
// 2^64, as unsigned arithmetic defines. Empty input returns the starting value. The result seeds
// the sampler, so any change here changes the output for a given prompt.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned: a signed char of 0x80 or more would sign-extend and flip the upper bits of h
  // as well.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

nlohmann::json default_workflow(const std::string& checkpoint, const std::string& prompt, std::uint64_t seed) {
  using J = nlohmann::json;
  // An input fed by another node is written as [node id, output index], so link("4", 1) gives
  // ["4", 1].
  auto link = [](const char* node, int out) { return J::array({node, out}); };
  J g = J::object();
  // Node 4 feeds three consumers: output 0 is the model here, output 1 the clip of nodes 6 and 7,
  // output 2 the vae of node 8. The step count must stay equal to the default in chat, which
  // reports it as the token count.
  g["3"] = {{"class_type", "KSampler"},
            {"inputs",
             {{"seed", seed},
              {"steps", 20},
              {"cfg", 7.0},
              {"sampler_name", "euler"},
              {"scheduler", "normal"},
              {"denoise", 1.0},
              {"model", link("4", 0)},
              {"positive", link("6", 0)},
              {"negative", link("7", 0)},
              {"latent_image", link("5", 0)}}}};
  g["4"] = {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", checkpoint}}}};
  g["5"] = {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 512}, {"height", 512}, {"batch_size", 1}}}};
  g["6"] = {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", prompt}, {"clip", link("4", 1)}}}};
  g["7"] = {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", ""}, {"clip", link("4", 1)}}}};
  g["8"] = {{"class_type", "VAEDecode"}, {"inputs", {{"samples", link("3", 0)}, {"vae", link("4", 2)}}}};
  // The end of the graph: the file saved here is what chat later finds in the history outputs.
  g["9"] = {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "velthorne"}, {"images", link("8", 0)}}}};
  return g;
}

// Writes the full literal and cuts off its first and last character, the quotes. A prompt of say
// "hi" becomes say \"hi\", ready to stand inside quotes that the template already has.
std::string json_string_body(std::string_view s) {
  std::string out;
  base::json::write_string(out, s);
  return out.substr(1, out.size() - 2);
}

namespace {
// One pass from left to right; inserted text is not searched again, so `to` may contain `from`.
// `from` must not be empty, since an empty match would never move pos forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}
}  // namespace

// The seed pattern includes its quotes, so "seed": "%seed%" becomes a bare number such as "seed":
// 42. It has to go in before the prompt: otherwise a prompt of exactly %seed% would sit between
// quotes and be replaced by the number too.
std::string inject_template(std::string_view workflow, std::uint64_t seed, std::string_view prompt) {
  std::string t = replace_all(workflow, "\"%seed%\"", std::to_string(seed));
  t = replace_all(t, "%prompt%", json_string_body(prompt));
  return replace_all(t, "%negative%", "");
}

// Only the part after the last dot counts, in any case: clip.v2.PNG is image/png. No dot, a
// trailing dot or an unknown extension gives the generic type, which chat renders as a link, not
// as an image.
std::string media_type_for_extension(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = ascii_lower(filename.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "mp4") return "video/mp4";
  if (ext == "webm") return "video/webm";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "wav") return "audio/wav";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "flac") return "audio/flac";
  return "application/octet-stream";
}

}  // namespace comfyui

namespace {
// A whole text as one generic value, by the strict reading rules.
base::json::Res<nlohmann::json> parse_value(std::string_view text) {
  // Filled by reference during the parse and returned only if the whole text was accepted, so a
  // half-read value never gets out.
  nlohmann::json v;
  auto s = base::json::parse_json(text, [&](base::json::Reader& r) { return base::json::read_value(r, v); });
  if (!s) return base::err(std::move(s).error());
  return v;
}
}  // namespace

// Templates, when configured, replace the server's checkpoints entirely and need no request. chat
// branches on the same condition, so a name listed here is one it can resolve.
EngineResult<std::vector<EngineModel>> ComfyUiAdapter::list_models() const {
  std::vector<EngineModel> out;
  if (!templates_.empty()) {
    for (const auto& t : templates_) {
      EngineModel m;
      m.name = m.canonical_id = t.name;
      m.family = "comfyui-workflow";
      out.push_back(std::move(m));
    }
    return out;
  }
  auto body = VEL_TRY(http_get_text(client_, base_url_ + "/object_info/CheckpointLoaderSimple"));
  auto v = parse_value(body);
  if (!v) return base::err(EngineError::parse(v.error().to_string()));
  // Points into v and moves down one level per key without copying. Each step checks for the key
  // first, because operator[] on a const object must not be given a missing one.
  const nlohmann::json* cur = &*v;
  for (const char* key : {"CheckpointLoaderSimple", "input", "required", "ckpt_name"}) {
    if (!cur->is_object() || !cur->contains(key)) return base::err(EngineError::parse("no ckpt_name list in object_info"));
    cur = &(*cur)[key];
  }
  // The names are the first element of an outer array: [["a.ckpt", "b.ckpt"], ...] yields two
  // models.
  if (!cur->is_array() || cur->empty() || !(*cur)[0].is_array())
    return base::err(EngineError::parse("no ckpt_name list in object_info"));
  for (const auto& e : (*cur)[0]) {
    if (!e.is_string()) continue;
    EngineModel m;
    m.name = e.get<std::string>();
    m.family = "stable-diffusion";
    out.push_back(std::move(m));
  }
  return out;
}

// Blocks the calling thread until the file is there, an error occurs or the deadline passes;
// on_chunk runs at most once.
EngineResult<ChatOutcome> ComfyUiAdapter::chat(const EngineRequest& request, const OnChunk& on_chunk) const {
  std::string prompt;
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role == "user") {
      prompt = it->content;
      break;
    }
  }
  // Trimming serves only this check, which also catches a request without a user message; the
  // prompt goes on with its white space intact.
  if (trim_unicode(prompt).empty()) return base::err(EngineError::http("empty image prompt"));
  // Both the deadline and the reported durations count from here, so submitting the graph is
  // included.
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t seed = comfyui::fnv1a64(prompt);

  nlohmann::json graph;
  std::uint64_t steps = 20;
  if (templates_.empty()) {
    graph = comfyui::default_workflow(request.model, prompt, seed);
  } else {
    const WorkflowTemplate* t = nullptr;
    // With duplicate names the first template wins.
    for (const auto& cand : templates_) {
      if (cand.name == request.model) {
        t = &cand;
        break;
      }
    }
    if (t == nullptr) return base::err(EngineError::http("no workflow template for model '" + request.model + "'"));
    auto v = parse_value(comfyui::inject_template(t->workflow, seed, prompt));
    if (!v) return base::err(EngineError::parse("workflow invalid after injection: " + v.error().to_string()));
    graph = std::move(*v);
    steps = t->steps;
  }

  // The "prompt" field carries the whole graph, not the prompt text.
  nlohmann::json submit = {{"client_id", "velthorne"}, {"prompt", std::move(graph)}};
  auto reply_text = VEL_TRY(http_post_json_text(client_, base_url_ + "/prompt", dump_compact(submit)));
  auto reply = parse_value(reply_text);
  if (!reply) return base::err(EngineError::parse(reply.error().to_string()));
  if (!reply->is_object() || !reply->contains("prompt_id") || !(*reply)["prompt_id"].is_string())
    return base::err(EngineError::parse("no prompt_id in /prompt response: " + dump_compact(*reply)));
  const std::string prompt_id = (*reply)["prompt_id"].get<std::string>();

  // The id goes into the path encoded, like the /view parameters.
  const std::string history_url = base_url_ + "/history/" + percent_encode_component(prompt_id);
  const auto deadline = start + limits_.deadline;
  int errors = 0;
  nlohmann::json item;
  for (;;) {
    // Checked only between polls, so a request or pause already under way can carry the call
    // somewhat past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::err(EngineError::http("comfyui generation timed out after " +
                                         std::to_string(limits_.deadline.count() / 1000) + "s (prompt " + prompt_id +
                                         ")"));
    }
    auto hist = http_get_text(client_, history_url);
    if (!hist) {
      ++errors;
      // Nine failures in a row are tolerated and the tenth ends the call; one successful fetch
      // resets the count.
      if (errors > 9) {
        return base::err(EngineError::http("comfyui /history unreachable (" + std::to_string(errors) +
                                           " consecutive errors, last: " + hist.error().to_string() + "); prompt " +
                                           prompt_id));
      }
      base::logger("agent.comfyui")
          ->debug("comfyui /history poll blip; retrying error={} consecutive_errs={} prompt_id={}",
                  hist.error().to_string(), errors, prompt_id);
      std::this_thread::sleep_for(limits_.poll_pause);
      continue;
    }
    errors = 0;
    // A reply that does not parse, or does not list the id yet, counts as not finished and leads
    // to another poll.
    auto h = parse_value(*hist);
    bool found = false;
    if (h && h->is_object()) {
      auto rec = h->find(prompt_id);
      if (rec != h->end() && rec->is_object()) {
        auto outputs = rec->find("outputs");
        if (outputs != rec->end() && outputs->is_object()) {
          for (const auto& [node, output] : outputs->items()) {
            if (!output.is_object()) continue;
            for (const char* kind : {"images", "gifs", "videos", "audio"}) {
              auto arr = output.find(kind);
              if (arr != output.end() && arr->is_array() && !arr->empty()) {
                // Copied, because h is gone at the end of this iteration. The first non-empty list
                // of the first matching node decides; further files are ignored.
                item = (*arr)[0];
                found = true;
                break;
              }
            }
            if (found) break;
          }
        }
      }
    }
    // An entry without a string filename cannot be fetched, so polling goes on until the deadline.
    if (found && item.is_object() && item.contains("filename") && item["filename"].is_string()) break;
    std::this_thread::sleep_for(limits_.poll_pause);
  }

  const std::string filename = item["filename"].get<std::string>();
  const std::string subfolder =
      item.contains("subfolder") && item["subfolder"].is_string() ? item["subfolder"].get<std::string>() : "";
  const std::string type = item.contains("type") && item["type"].is_string() ? item["type"].get<std::string>() : "output";
  const std::string view_url = base_url_ + "/view?filename=" + percent_encode_component(filename) +
                               "&subfolder=" + percent_encode_component(subfolder) +
                               "&type=" + percent_encode_component(type);
  auto bytes = VEL_TRY(http_get_bytes(client_, view_url, limits_.max_output_bytes, "comfyui output too large"));

  const std::string media = comfyui::media_type_for_extension(filename);
  const std::string b64 = base::base64_encode(base::as_bytes(bytes));
  // A raw ] in the file name would close the Markdown label early, hence the encoded form.
  const std::string alt = percent_encode_component(filename);
  std::string text = (media.starts_with("image/") ? "![" : "[") + alt + "](data:" + media + ";base64," + b64 + ")";
  on_chunk(text);

  ChatOutcome out;
  // There are no tokens here, so sampling steps stand in for them. For a template they come from
  // its steps field, not from the graph.
  out.output_tokens = steps;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  out.metrics.total_duration_ns = out.metrics.eval_duration_ns = static_cast<std::uint64_t>(d > 0 ? d : 0);
  out.metrics.eval_count = steps;
  return out;
}

}  // namespace agent
