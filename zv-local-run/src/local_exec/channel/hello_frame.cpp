// Writing the hello frame key by key in the order the cloud runner reads it.

#include "local_exec/channel/hello_frame.h"

#include <fmt/format.h>

#include "device_mux/mux_options.h"
#include "json/write.h"

namespace hello_frame {

namespace {

// Builds the JSON frame that describes this end of the channel, and a short text about the same
// configuration for the log. Optional keys are left out when their value is missing or empty, not
// sent as null. Whether the config holds a standby value decides between two shapes, and the code
// asks again at each point where they differ.
json::Value strings(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

std::string hello_frame(const channel::ChannelConfig& c) {
  const bool standby = c.standby.has_value();
  json::Object o;
  o.push_back("type", "hello");
  o.push_back("protocol", std::string(channel::kProtocolV1));
  o.push_back("resumable_requests", true);
  o.push_back("helper_instance_id", device_mux::helper_instance_id());
  o.push_back("read_image", true);
  o.push_back("fetch_attachment", true);
  o.push_back("remote_confirm", true);
  o.push_back("session_id", c.session_id);
  o.push_back("device_id", c.device_id);
  o.push_back("roots", standby ? json::Value(json::Array{}) : strings(c.roots));
  o.push_back("os", c.os);
  o.push_back("shell", c.shell);
  o.push_back("helper_version", c.helper_version);
  if (standby) {
    o.push_back("standby", *c.standby);
  } else {
    o.push_back("cwd", c.cwd);
  }
  if (c.machine_id) o.push_back("machine_id", *c.machine_id);
  if (!c.supported_protocols.empty()) o.push_back("supported_protocols", strings(c.supported_protocols));
  if (!c.roles.empty()) o.push_back("roles", strings(c.roles));
  if (!standby) {
    if (!c.extra_dirs.empty()) {
      json::Array dirs;
      for (const auto& d : c.extra_dirs) dirs.push_back(d.serialize());
      o.push_back("extra_dirs", json::Value(std::move(dirs)));
    }
    // The truncated flag is written only beside the text and only when true, so its absence means
    // that the text is whole or was not sent.
    if (c.user_claude_md) {
      o.push_back("user_claude_md", *c.user_claude_md);
      if (c.user_claude_md_truncated) o.push_back("user_claude_md_truncated", true);
    }
  }
  return json::to_string(json::Value(std::move(o)));
}

std::string hello_log_summary(const channel::ChannelConfig& c) {
  std::string roots = "[";
  for (std::size_t i = 0; i < c.roots.size(); ++i) {
    if (i) roots += ", ";
    // Written as a JSON string, so a quote or comma inside a path cannot blur where one root ends.
    json::write_string(c.roots[i], roots);
  }
  roots += "]";
  const bool present = c.user_claude_md.has_value();
  // The text itself stays out of the log. The separate present flag tells an empty text from a
  // missing one, as both give 0 bytes.
  return fmt::format("cwd={} roots={} user_claude_md_present={} user_claude_md_bytes={}", c.cwd, roots, present,
                     present ? c.user_claude_md->size() : 0);
}

}  // namespace hello_frame
