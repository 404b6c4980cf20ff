/*
 * Fetches one URL with a session made for that call, and frees the message, session, body and
 * error before it returns.
 */
#include "desktop/core/http_fetch.hpp"

#include <libsoup/soup.h>

namespace desktop {

base::Result<std::string, std::string> http_get(const std::string& url, unsigned timeout_secs) {
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) return base::err("invalid URL " + url);
  SoupSession* session = soup_session_new_with_options("timeout", timeout_secs, nullptr);
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read(session, msg, nullptr, &error);
  base::Result<std::string, std::string> out = base::err(std::string("no answer"));
  if (!body) {
    out = base::err(std::string(error ? error->message : "request failed"));
  } else {
    // libsoup also hands over the body of an error answer such as a 404, so a body alone is no
    // success.
    guint status = soup_message_get_status(msg);
    if (status < 200 || status > 299) {
      out = base::err("HTTP status " + std::to_string(status));
    } else {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
      // GBytes may give a null pointer for an empty body; the result is then an empty string, with
      // size 0.
      out = std::string(data ? data : "", size);
    }
    g_bytes_unref(body);
  }
  if (error) g_error_free(error);
  g_object_unref(msg);
  g_object_unref(session);
  return out;
}

}  // namespace desktop
