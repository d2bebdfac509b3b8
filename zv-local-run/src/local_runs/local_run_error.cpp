// Local-run errors: codes, messages, details, and the reading of refused answers.

#include "local_runs/local_run_error.h"

#include "devices/dev_error.h"

namespace local_runs {

namespace {
// Turns the different failures of local runs into one error with a code, a message and sometimes
// details. The error is a variant, and code and message visit it with one lambda for each
// alternative, joined by this helper; an alternative without a matching lambda does not compile.
// from_dev and map_error build such errors from a device failure and from a refused answer.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// JSON integers may be held signed or unsigned, so both are tried. An unsigned value above
// INT64_MAX gives nothing rather than wrapping to a negative number.
std::optional<std::int64_t> signed_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

LocalRunError LocalRunError::from_dev(const devices::DevError& e) {
  // Only a refusal is taken over whole; a device failure that carries another kind of server error
  // goes on as its code.
  if (const zorvick::ZvError* z = e.zv(); z && z->kind() == zorvick::ZvError::Kind::Refused) return LocalRunError(*z);
  return device_code(e.code());
}

std::string LocalRunError::code() const {
  return std::visit(Overload{[](const zorvick::ZvError& z) { return z.code(); },
                             [](const StaleEpoch&) { return std::string("STALE_EPOCH"); },
                             [](const InvalidArgument&) { return std::string("INVALID_ARGUMENT"); },
                             [](const DeviceCode& d) { return d.code; },
                             [](const LocalStore&) { return std::string("STORE"); }},
                    v_);
}

std::string LocalRunError::message() const {
  return std::visit(Overload{[](const zorvick::ZvError& z) { return z.message(); },
                             [](const StaleEpoch&) { return std::string("control epoch changed"); },
                             [](const InvalidArgument&) { return std::string("invalid argument"); },
                             [](const DeviceCode& d) { return "device: " + d.code; },
                             [](const LocalStore& s) { return "local store: " + s.text; }},
                    v_);
}

std::optional<json::Value> LocalRunError::details() const {
  if (const auto* z = std::get_if<zorvick::ZvError>(&v_)) return z->details();
  return std::nullopt;
}

std::optional<std::int64_t> LocalRunError::current_control_epoch() const {
  if (const auto* s = std::get_if<StaleEpoch>(&v_)) return s->current_control_epoch;
  return std::nullopt;
}

LocalRunError map_error(std::uint16_t status, const json::Value& body) {
  const json::Value* code = body.find("code");
  if (code && code->is_string() && code->as_string() == "STALE_EPOCH") {
    // The epoch may be missing or no integer; the error is a stale epoch all the same, without a
    // current value.
    return LocalRunError::stale_epoch(signed_of(body.find("current_control_epoch")));
  }
  std::string text = code && code->is_string() ? code->as_string() : std::string("UNKNOWN");
  return LocalRunError(zorvick::ZvError::refused(status, std::move(text), zorvick::error_details(body)));
}

}  // namespace local_runs
