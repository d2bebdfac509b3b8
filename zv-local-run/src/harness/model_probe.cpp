// Speaking to Claude Code and Codex for their model lists.

#include "harness/model_probe.h"

#include "harness/model_entry.h"
#include "json/parse.h"
#include "json/write.h"
#include "unicode/text.h"

namespace models {

namespace asio = boost::asio;
using harness::HarnessModel;

namespace {

// Bounds the paging if the agent keeps handing out cursors. Reaching the limit is no error: the
// models gathered so far are returned.
constexpr int kMaxPages = 20;
constexpr std::string_view kClaudeRequestId = "zv_models_1";

json::Value obj(std::initializer_list<json::Object::Member> members) { return json::Object(members); }

// A parsed integer may be held as unsigned or signed, so both forms are compared. The check on `n`
// keeps a negative value from matching after the cast to unsigned.
bool is_int(const json::Value* v, std::int64_t n) {
  if (!v) return false;
  if (v->is_u64()) return n >= 0 && v->as_u64() == static_cast<std::uint64_t>(n);
  if (v->is_i64()) return v->as_i64() == n;
  return false;
}

asio::awaitable<ProbeOutcome> claude_probe(proc::WritePipe* input, proc::LineReader& lines) {
  auto request = obj({{"type", "control_request"},
                      {"request_id", std::string(kClaudeRequestId)},
                      {"request", obj({{"subtype", "initialize"}})}});
  auto writing = write_message(input, request);
  if (!co_await std::move(writing)) co_return Ended{};
  for (;;) {
    auto next = next_message(lines);
    auto msg = co_await std::move(next);
    if (!msg) co_return Ended{};
    const json::Value* type = msg->find("type");
    const json::Value* response = msg->find("response");
    const json::Value* rid = response ? response->find("request_id") : nullptr;
    // Other messages may arrive before the answer. They are skipped until a control response
    // carrying our own request id appears or the output ends.
    if (!type || !type->is_string() || type->as_string() != "control_response") continue;
    if (!rid || !rid->is_string() || rid->as_string() != kClaudeRequestId) continue;
    const json::Value* subtype = response->find("subtype");
    // A missing or non-string subtype counts as a failure too, so a list is only read from an
    // answer that says "success".
    if (!subtype || !subtype->is_string() || subtype->as_string() != "success") {
      const json::Value* e = response->find("error");
      std::string text = e && e->is_string() ? e->as_string() : std::string("initialize failed");
      if (looks_logged_out(text)) co_return ModelsError::not_logged_in(std::move(text));
      co_return ModelsError::unavailable("Claude Code initialize returned an error: " + text);
    }
    const json::Value* inner = response->find("response");
    auto parsed = parse_claude_models(inner ? *inner : json::Value());
    if (!parsed) co_return std::move(parsed.error());
    co_return Listed{std::move(*parsed)};
  }
}

// The order is fixed by the protocol: "initialize" with id 1, its answer, the "initialized"
// notification, and only then the "model/list" requests. A failed write or closed output at any
// step gives Ended, and models already collected are discarded.
asio::awaitable<ProbeOutcome> codex_probe(proc::WritePipe* input, proc::LineReader& lines,
                                          std::optional<std::string> version) {
  auto init = obj({{"id", 1},
                   {"method", "initialize"},
                   {"params", obj({{"clientInfo", obj({{"name", "quovanta_tandrel"},
                                                       {"title", json::Value()},
                                                       {"version", "0.1.0"}})},
                                   {"capabilities", json::Value()}})}});
  auto w1 = write_message(input, init);
  if (!co_await std::move(w1)) co_return Ended{};
  auto a1 = await_response(lines, 1);
  auto answer = co_await std::move(a1);
  if (!answer) co_return Ended{};
  if (const json::Value* e = answer->find("error")) co_return codex_error(*e, version);
  // A notification carries no id and gets no answer, so nothing is awaited before the first page
  // is requested.
  auto w2 = write_message(input, obj({{"method", "initialized"}}));
  if (!co_await std::move(w2)) co_return Ended{};

  std::vector<HarnessModel> all;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < kMaxPages;) {
    // Page ids start after the 1 used by "initialize": the first page has id 2, the second 3, and
    // the twentieth 21, so each answer belongs to exactly one request.
    std::int64_t id = pages + 2;
    ++pages;
    json::Object params;
    // The first request carries no cursor; each later one repeats the cursor of the page before.
    if (cursor) params.push_back("cursor", *cursor);
    auto w = write_message(input, obj({{"id", id}, {"method", "model/list"}, {"params", std::move(params)}}));
    if (!co_await std::move(w)) co_return Ended{};
    auto a = await_response(lines, id);
    auto page = co_await std::move(a);
    if (!page) co_return Ended{};
    if (const json::Value* e = page->find("error")) co_return codex_error(*e, version);
    const json::Value* result = page->find("result");
    auto parsed = parse_codex_page(result ? *result : json::Value());
    // One malformed page fails the whole listing, so a partial list is not passed off as complete.
    if (!parsed) co_return std::move(parsed.error());
    for (auto& m : parsed->first) all.push_back(std::move(m));
    cursor = std::move(parsed->second);
    // text_member turns a missing, null or blank "nextCursor" into none, and each of these ends
    // the paging.
    if (!cursor) break;
  }
  co_return Listed{std::move(all)};
}

}  // namespace

asio::awaitable<bool> write_message(proc::WritePipe* input, json::Value value) {
  if (!input) co_return false;
  std::string line = json::to_string(value);
  // The newline ends the message for a reader that takes one JSON value per line, so the JSON text
  // itself must not contain a raw line break.
  line += '\n';
  auto writing = input->write_all(line);
  auto done = co_await std::move(writing);
  co_return done.has_value();
}

asio::awaitable<std::optional<json::Value>> next_message(proc::LineReader& lines) {
  for (;;) {
    auto reading = lines.next_line();
    auto line = co_await std::move(reading);
    // A read error, the end of output and invalid UTF-8 all become none, which both probes report
    // as Ended. The order of the tests matters, since the line may only be dereferenced after the
    // first two.
    if (!line || !*line || !unicode::is_utf8(**line)) co_return std::nullopt;
    auto parsed = json::parse(unicode::trim(**line));
    // A line that is not JSON, such as a log message, is passed over and the next one is read.
    if (parsed) co_return std::move(*parsed);
  }
}

asio::awaitable<std::optional<json::Value>> await_response(proc::LineReader& lines, std::int64_t id) {
  for (;;) {
    auto next = next_message(lines);
    auto msg = co_await std::move(next);
    if (!msg) co_return std::nullopt;
    // This test comes before the id comparison because the agent numbers its own requests, and one
    // of them could carry the same id as ours.
    if (msg->find("method")) continue;
    // An answer with another id is dropped for good, so requests have to be sent and awaited one
    // at a time.
    if (is_int(msg->find("id"), id)) co_return msg;
  }
}

std::expected<std::pair<std::vector<HarnessModel>, std::optional<std::string>>, ModelsError> parse_codex_page(
    const json::Value& result) {
  const json::Value* data = result.find("data");
  if (!data || !data->is_array()) {
    return std::unexpected(ModelsError::unavailable("The codex model/list result has no data"));
  }
  std::vector<HarnessModel> models;
  for (const auto& entry : data->as_array()) {
    const json::Value* hidden = entry.find("hidden");
    // Only a boolean true hides an entry; a missing or differently typed "hidden" leaves it in the
    // list.
    if (hidden && hidden->is_bool() && hidden->as_bool()) continue;
    if (auto m = codex_entry(entry)) models.push_back(std::move(*m));
  }
  return std::pair{std::move(models), text_member(result, "nextCursor")};
}

std::expected<std::vector<HarnessModel>, ModelsError> parse_claude_models(const json::Value& response) {
  const json::Value* list = response.find("models");
  if (!list || !list->is_array()) {
    return std::unexpected(ModelsError::unavailable("The Claude Code initialize response has no models"));
  }
  std::vector<HarnessModel> models;
  for (const auto& entry : list->as_array()) {
    // Entries without a usable id are left out without an error, so the result can be an empty
    // list and still count as success.
    if (auto m = claude_entry(entry)) models.push_back(std::move(*m));
  }
  return models;
}

asio::awaitable<ProbeOutcome> run_probe(bool codex, proc::WritePipe* input, proc::LineReader& lines,
                                        std::optional<std::string> version) {
  if (codex) {
    auto talk = codex_probe(input, lines, std::move(version));
    co_return co_await std::move(talk);
  }
  // The version is not passed on here, as only Codex's error answers make use of it.
  auto talk = claude_probe(input, lines);
  co_return co_await std::move(talk);
}

}  // namespace models
