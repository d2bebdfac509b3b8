// Conversion of Claude Code and Codex transcripts into share-package events.

#include "session_import/cshare/convert.h"

#include <limits>

#include "json/parse.h"
#include "json/write.h"
#include "session_import/listing.h"
#include "session_import/redact_line.h"
#include "session_import/transcript_line.h"
#include "session_import/transcript_text.h"
#include "unicode/text.h"

namespace cshare {

namespace {

using session_import::ImportError;

// Walks a transcript line by line, redacts each JSON object line, and builds both the native copy
// and the events from the redacted text. convert drives the loop; convert_claude or convert_codex
// interprets a line and feeds the shared Converter through push_message, push_tool_call and
// finish_tool_call. The line's timestamp must be noted before its events are pushed, since they
// take the last noted time. A call must be pushed before its result, which finds it through
// call_index.
const std::string* string_of(const json::Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const json::Value* m = v->find(key);
  return m ? m->if_string() : nullptr;
}

// Falls back to one shared static null, so callers can chain lookups such as message, then
// content, without testing each step.
const json::Value& member_or_null(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = v.find(key);
  return m ? *m : null;
}

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

// The time may come from an earlier line when the current one has no accepted timestamp. The view
// points into the facts and must be copied before the next timestamp is noted.
std::string_view time_of(const Converter& c, std::string_view fallback) {
  return c.facts.last_timestamp ? std::string_view(*c.facts.last_timestamp) : fallback;
}

void convert_claude(Converter& c, const json::Value& line, std::string_view fallback,
                    const zv_redact::Redactor& redactor) {
  const std::string* type = string_of(&line, "type");
  if (type == nullptr) return;
  if (*type == "summary" || *type == "custom-title") {
    const std::string* title = string_of(&line, *type == "summary" ? "summary" : "customTitle");
    // Both kinds of title line write the same field and the last non-blank one wins: a summary "A"
    // followed by a custom title "B" leaves "B".
    if (title && !blank(*title)) c.facts.custom_title = *title;
    return;
  }
  if (*type != "user" && *type != "assistant") return;
  const json::Value* side = line.find("isSidechain");
  // Returning before the facts are read keeps side-chain lines from changing times, branch or
  // model. They still stand in the native text, which convert has already extended.
  if (side && side->is_bool() && side->as_bool()) return;
  note_timestamp(c, line.find("timestamp"));
  // The session id and the working directory keep their first value, while branch, version and
  // model follow the latest line that gives one.
  if (const std::string* s = string_of(&line, "sessionId"); s && !c.facts.session_id) {
    c.facts.session_id = *s;
  }
  if (const std::string* s = string_of(&line, "cwd"); s && !c.facts.cwd) c.facts.cwd = *s;
  if (const std::string* s = string_of(&line, "gitBranch"); s && !s->empty()) c.facts.branch = *s;
  if (const std::string* s = string_of(&line, "version")) c.facts.harness_version = *s;
  const json::Value& message = member_or_null(line, "message");
  const json::Value& content = member_or_null(message, "content");

  if (*type == "user") {
    const json::Value* meta = line.find("isMeta");
    // Tested after the facts, so a meta line still moves the timestamp but adds no message and
    // finishes no call.
    if (meta && meta->is_bool() && meta->as_bool()) return;
    if (const json::Array* blocks = content.if_array()) {
      for (const json::Value& b : *blocks) {
        const std::string* bt = string_of(&b, "type");
        const std::string* id = string_of(&b, "tool_use_id");
        if (!bt || *bt != "tool_result" || !id) continue;
        const json::Value& out = member_or_null(b, "content");
        // Stays empty when the content is neither a string nor an array; the call is still marked
        // as ended.
        std::string text;
        if (const std::string* s = out.if_string()) text = *s;
        if (const json::Array* parts = out.if_array()) {
          text = session_import::join(session_import::texts(*parts), "\n");
        }
        const json::Value* err = b.find("is_error");
        const bool failed = err && err->is_bool() && err->as_bool();
        finish_tool_call(c, *id, text, failed, std::nullopt);
      }
    }
    // One user line can do both: its tool results are applied first, then any text that user_text
    // finds becomes a message.
    auto lite = json::read<session_import::ContentLite>(content);
    if (!lite) return;
    if (auto text = session_import::user_text(*lite)) push_message(c, "user", *text, fallback, redactor);
    return;
  }

  // A name starting with "<" is not taken, so the last ordinary model name stays.
  if (const std::string* model = string_of(&message, "model"); model && !model->starts_with("<")) {
    c.facts.model = *model;
  }
  if (const std::string* s = content.if_string()) {
    if (!blank(*s)) push_message(c, "assistant", *s, fallback, redactor);
    return;
  }
  if (const json::Array* blocks = content.if_array()) {
    // The line's text blocks become one message, pushed ahead of its tool calls even if a call
    // stood between the texts.
    std::string joined = session_import::join(session_import::text_blocks(*blocks), "\n\n");
    if (!blank(joined)) push_message(c, "assistant", joined, fallback, redactor);
    for (const json::Value& b : *blocks) {
      const std::string* bt = string_of(&b, "type");
      if (!bt || *bt != "tool_use") continue;
      const std::string* name = string_of(&b, "name");
      push_tool_call(c, string_of(&b, "id"), name ? std::string_view(*name) : "tool",
                     member_or_null(b, "input"), fallback);
    }
  }
}

std::expected<void, ImportError> convert_codex(Converter& c, const json::Value& line,
                                               std::string_view fallback,
                                               const zv_redact::Redactor& redactor) {
  // Comes before the type test, so lines of types ignored below also move the last timestamp.
  note_timestamp(c, line.find("timestamp"));
  const json::Value& payload = member_or_null(line, "payload");
  const std::string* type = string_of(&line, "type");
  if (type == nullptr) return {};
  if (*type == "session_meta") {
    // Any string here, even an empty one, ends the whole conversion with an error.
    if (string_of(&payload, "parent_thread_id")) {
      return std::unexpected(ImportError("INVALID_ARGUMENT",
                                         "A subagent session can't be imported on its own",
                                         "subagent_session"));
    }
    if (const std::string* s = string_of(&payload, "id"); s && !c.facts.session_id) {
      c.facts.session_id = *s;
    }
    if (const std::string* s = string_of(&payload, "cwd"); s && !c.facts.cwd) c.facts.cwd = *s;
    if (const std::string* s = string_of(&payload, "cli_version")) c.facts.harness_version = *s;
    const json::Value& git = member_or_null(payload, "git");
    if (git.is_object()) {
      if (const std::string* s = string_of(&git, "branch")) c.facts.branch = *s;
      if (const std::string* s = string_of(&git, "repository_url")) {
        c.facts.git_remote = strip_remote_userinfo(*s);
      }
    }
    return {};
  }
  if (*type == "turn_context") {
    if (const std::string* s = string_of(&payload, "model")) c.facts.model = *s;
    return {};
  }
  if (*type != "response_item") return {};
  const std::string* item = string_of(&payload, "type");
  if (item == nullptr) return {};
  if (*item == "message") {
    const std::string* role = string_of(&payload, "role");
    const json::Value& content = member_or_null(payload, "content");
    if (role && *role == "user") {
      if (auto t = session_import::codex::user_text(content)) push_message(c, "user", *t, fallback, redactor);
    } else if (role && *role == "assistant") {
      if (auto t = session_import::codex::agent_text(content)) {
        push_message(c, "assistant", *t, fallback, redactor);
      }
    }
  } else if (*item == "function_call") {
    json::Value input;
    // The arguments are JSON inside a string: "{\"cmd\":\"ls\"}" becomes an object with the member
    // cmd. Text that does not parse is kept as a string, and missing arguments leave a null input.
    if (const std::string* args = string_of(&payload, "arguments")) {
      auto parsed = json::parse(*args);
      input = parsed ? std::move(*parsed) : json::Value(*args);
    }
    const std::string* name = string_of(&payload, "name");
    push_tool_call(c, string_of(&payload, "call_id"), name ? std::string_view(*name) : "function",
                   std::move(input), fallback);
  } else if (*item == "custom_tool_call") {
    const std::string* name = string_of(&payload, "name");
    push_tool_call(c, string_of(&payload, "call_id"), name ? std::string_view(*name) : "tool",
                   member_or_null(payload, "input"), fallback);
  } else if (*item == "web_search_call") {
    const std::string* id = string_of(&payload, "id");
    push_tool_call(c, id, "web_search", member_or_null(payload, "action"), fallback);
    // The search is closed on the line that opened it, with empty output. Without an id it stays
    // "started".
    if (id) finish_tool_call(c, *id, "", false, std::nullopt);
  } else if (*item == "function_call_output" || *item == "custom_tool_call_output") {
    if (const std::string* id = string_of(&payload, "call_id")) {
      auto [text, code] = codex_output(member_or_null(payload, "output"));
      // Only a known non-zero exit code marks the call as failed; a missing code counts as
      // finished.
      finish_tool_call(c, *id, text, code && *code != 0, code);
    }
  }
  return {};
}

}  // namespace

std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Since the text is longer than the limit, text[cut] exists. Stepping back over continuation
  // bytes keeps a character whole: "abcé" with limit 4 is cut to "abc". The marker comes on top,
  // so the result can pass the limit by 15 bytes.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "… (truncated)";
}

bool accepted_timestamp(std::string_view ts) {
  // The length test makes the fixed positions valid: "2024-01-02T03:04:05Z" has exactly 20 bytes.
  // Only separators are compared, not digits.
  if (ts.size() < 20 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':') return false;
  // The search for an offset sign starts at 19, behind the seconds, so the hyphens of the date
  // can't match.
  return ts.back() == 'Z' || ts.find_first_of("+-", 19) != std::string_view::npos;
}

void note_timestamp(Converter& c, const json::Value* value) {
  if (value == nullptr) return;
  const std::string* s = value->if_string();
  if (s == nullptr || !accepted_timestamp(*s)) return;
  // Last means last read, not greatest; the times are not compared.
  c.facts.last_timestamp = *s;
  if (!c.facts.first_timestamp) c.facts.first_timestamp = *s;
}

// The turn counter rises before a user message is stored, so the message and all that follows it
// share a number: user, assistant, tool, user gives 1, 1, 1, 2. Events before the first user
// message have turn 0.
void push_message(Converter& c, std::string_view role, std::string_view text,
                  std::string_view fallback_time, const zv_redact::Redactor& redactor) {
  if (role == "user") {
    ++c.turns;
    if (!c.facts.first_message_title) {
      c.facts.first_message_title = session_import::title_line(text, redactor);
    }
  }
  ++c.messages;
  json::Object payload;
  payload.push_back("role", json::Value(role));
  payload.push_back("text", json::Value(shorten(text, MESSAGE_TEXT_LIMIT)));
  payload.push_back("turn", json::Value::u64(c.turns));
  c.events.push_back(Event{"message", std::move(payload), std::string(time_of(c, fallback_time))});
}

void push_tool_call(Converter& c, const std::string* call_id, std::string_view name,
                    json::Value input, std::string_view fallback_time) {
  ++c.tool_calls;
  // A call without an id is named after its place in the event list: with four events present it
  // becomes "call_5".
  std::string id = call_id && !call_id->empty() ? *call_id
                                                : "call_" + std::to_string(c.events.size() + 1);
  std::string compact = json::to_string(input);
  // The size is that of the compact JSON. An input above the limit turns into a string holding the
  // cut JSON, so it is no longer an object.
  if (compact.size() > MESSAGE_TEXT_LIMIT) input = json::Value(shorten(compact, MESSAGE_TEXT_LIMIT));
  json::Object payload;
  payload.push_back("tool_call_id", json::Value(id));
  payload.push_back("tool", json::Value(shorten(name, TOOL_NAME_LIMIT)));
  payload.push_back("phase", json::Value("started"));
  payload.push_back("input", std::move(input));
  payload.push_back("turn", json::Value::u64(c.turns));
  c.events.push_back(Event{"tool", std::move(payload), std::string(time_of(c, fallback_time))});
  // Holds a position and not a pointer, because growing the vector moves the events. A repeated id
  // leads to the newest call.
  c.call_index[std::move(id)] = c.events.size() - 1;
}

void finish_tool_call(Converter& c, const std::string& call_id, std::string_view output,
                      bool failed, std::optional<std::int64_t> exit_code) {
  auto it = c.call_index.find(call_id);
  if (it == c.call_index.end()) return;
  // The started event is changed in place, so it keeps the time of the call, and a second result
  // for the same id replaces phase and output.
  json::Object& payload = c.events[it->second].payload;
  payload.set("phase", json::Value(failed ? "failed" : "finished"));
  payload.set("output", json::Value(shorten(output, TOOL_OUTPUT_LIMIT)));
  if (exit_code) payload.set("exit_code", json::Value(static_cast<long long>(*exit_code)));
}

std::string strip_remote_userinfo(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  std::string_view scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest;
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return std::string(scheme) + "://" + std::string(authority) + std::string(path);
}

// Values that are not strings are written out and parsed again, so both forms take one path.
// {"output":"ok","metadata":{"exit_code":1}} gives "ok" and 1; text without such a wrapper comes
// back whole, without a code.
std::pair<std::string, std::optional<std::int64_t>> codex_output(const json::Value& output) {
  std::string raw;
  if (const std::string* s = output.if_string()) {
    raw = *s;
  } else if (!output.is_null()) {
    raw = json::to_string(output);
  }
  auto parsed = json::parse(raw);
  if (parsed) {
    if (const std::string* text = string_of(&*parsed, "output")) {
      std::optional<std::int64_t> code;
      const json::Value* meta = parsed->find("metadata");
      const json::Value* ec = meta ? meta->find("exit_code") : nullptr;
      if (ec && ec->is_i64()) code = ec->as_i64();
      // An unsigned code above the signed maximum is skipped here instead of wrapping to a
      // negative number.
      if (ec && ec->is_u64() && ec->as_u64() <= static_cast<std::uint64_t>(
                                                   std::numeric_limits<std::int64_t>::max())) {
        code = static_cast<std::int64_t>(ec->as_u64());
      }
      return {*text, code};
    }
  }
  return {std::move(raw), std::nullopt};
}

std::expected<Conversion, ImportError> convert(session_import::Source source,
                                               std::string_view transcript,
                                               std::string_view fallback_time) {
  Conversion out;
  out.native.reserve(transcript.size());
  const zv_redact::Redactor redactor;
  std::size_t pos = 0;
  while (pos < transcript.size()) {
    std::size_t nl = transcript.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? transcript.substr(pos)
                                                         : transcript.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? transcript.size() : nl + 1;
    // A carriage return is removed only as part of a line ending; an unterminated last line keeps
    // its own.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // This parse only decides whether the line counts; blank, broken and non-object lines leave no
    // trace in either form.
    auto read = json::parse(line);
    if (!read || !read->is_object()) continue;
    session_import::RedactedLine r = session_import::redact_line(line, redactor);
    out.hits += r.hits;
    out.native += r.text;
    out.native += '\n';
    // The events are read from the redacted text and not from the first parse, which would bring
    // the original values back. A line that no longer parses stays in the native text but yields
    // no events.
    auto value = json::parse(r.text);
    if (!value) continue;
    if (source == session_import::Source::Codex) {
      if (auto ok = convert_codex(out.converter, *value, fallback_time, redactor); !ok) {
        return std::unexpected(ok.error());
      }
    } else {
      convert_claude(out.converter, *value, fallback_time, redactor);
    }
  }
  return out;
}

}  // namespace cshare
