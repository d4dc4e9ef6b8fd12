// push: alerts to the user's chat-robot and JSON webhook targets, and the targets' settings.
//
//   {"action":"config"}                          the targets, masked, with their delivery status
//   {"action":"save","targets":[...]}            replaces the targets (see apply_push_edit)
//   {"action":"send","alert":{...}}              queues one alert for every enabled target whose
//                                                minimum level it reaches
//   {"action":"test","targetId":"..."}           queues a test message (all enabled targets when
//                                                no id is given)
//
// send and test answer as soon as the messages are queued; "wait" (seconds, at most 60) makes
// them wait for the outcome instead, for a one-shot vornitel-cli call that would otherwise exit
// before anything went out.
#include <mutex>

#include "lib/command.h"
#include "lib/push_config.h"
#include "lib/push_message.h"
#include "lib/push_service.h"

namespace vornitel::lib {

namespace {

using models::OrderedJson;
using nlohmann::json;

// Every call runs the same early steps in order: check the action, find the config path, get the
// push service, read wait, then load the file under a lock. Config and save finish with the lock
// held and answer with the masked view. Send and test release it, hand their messages to the
// service and keep one ticket for each queued target. The queued entries point into the loaded
// configuration, so it has to outlive the building of the result. An error from any step ends the
// call early as a failed Result, which call passes to settle.
constexpr double MAX_WAIT_S = 60;

// One load-edit-save at a time, so two saves cannot interleave.
std::mutex& config_mutex() {
  // Built on the first call, with thread-safe initialisation, and then shared by all calls in the
  // process.
  static std::mutex mu;
  return mu;
}

OrderedJson status_json(const PushStatus& s) {
  OrderedJson o = OrderedJson::object();
  o["delivered"] = s.delivered;
  o["failed"] = s.failed;
  o["folded"] = s.folded;
  o["pending"] = s.pending;
  o["lastOkAt"] = s.last_ok_at;
  o["lastError"] = s.last_error;
  o["lastErrorAt"] = s.last_error_at;
  return o;
}

// The configuration is passed in, so save can show its edited targets without reading the file
// again. Delivery status is not part of it and is asked of the service by target id.
OrderedJson config_view(const std::string& path, const PushConfig& config, PushService& service) {
  OrderedJson targets = OrderedJson::array();
  for (const PushTarget& t : config.targets) {
    OrderedJson o = OrderedJson::object();
    o["id"] = t.id;
    o["kind"] = std::string(api::webhook_kind_name(t.kind));
    o["name"] = t.name;
    o["url"] = mask_url(t.url);
    o["hasSecret"] = !t.secret.empty();
    o["secret"] = mask_secret(t.secret);
    o["minLevel"] = level_name(t.min_level);
    o["enabled"] = t.enabled;
    o["status"] = status_json(service.status(t.id));
    targets.push_back(std::move(o));
  }
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["targets"] = std::move(targets);
  return out;
}

// Pending leaves the switch and shares the final return. With no default label, a compiler can
// warn when a new enumerator is not handled.
std::string state_name(PushState s) {
  switch (s) {
  case PushState::Delivered:
    return "delivered";
  case PushState::Folded:
    return "folded";
  case PushState::Failed:
    return "failed";
  case PushState::Pending:
    break;
  }
  return "pending";
}

// The target pointer does not own anything: it points into the vector of the configuration loaded
// in run, which must neither change nor go away while these entries are in use.
struct Queued {
  const PushTarget* target;
  std::shared_ptr<PushTicket> ticket;
};

OrderedJson queued_view(const std::vector<Queued>& queued, std::size_t skipped,
                        std::optional<double> wait_s) {
  // One deadline is shared by all tickets, so a wait of 10 with three slow targets ends after
  // about 10 seconds, not 30. A wait of 2.5 becomes 2500 ms.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<long long>(wait_s.value_or(0) * 1000));
  OrderedJson results = OrderedJson::array();
  for (const Queued& q : queued) {
    OrderedJson o = OrderedJson::object();
    o["id"] = q.target->id;
    o["name"] = q.target->name;
    std::string detail;
    // Without wait no ticket is asked and every target reads as pending. A wait of 0 still asks
    // each ticket, with a deadline that has already come.
    const PushState state = wait_s ? q.ticket->wait_until(deadline, detail) : PushState::Pending;
    o["state"] = state_name(state);
    o["error"] = state == PushState::Failed ? detail : "";
    results.push_back(std::move(o));
  }
  OrderedJson out = OrderedJson::object();
  out["queued"] = queued.size();
  out["skipped"] = skipped;
  out["results"] = std::move(results);
  return out;
}

std::optional<std::string> string_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    return std::nullopt;
  }
  return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// There are three outcomes: an error for a bad value, success holding an empty optional when wait
// is absent or null, and success holding the seconds. Callers must test the Result before looking
// at the optional inside.
Result<std::optional<double>> wait_arg(const json& args) {
  const auto it = args.find("wait");
  if (it == args.end() || it->is_null()) {
    return std::optional<double>();
  }
  if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > MAX_WAIT_S) {
    return fail("invalid args for command `push`: wait must be a number of seconds from 0 to 60");
  }
  return std::optional(it->get<double>());
}

Result<OrderedJson> run(const api::Settings& settings, const json& args) {
  const auto action = string_arg(args, "action");
  if (!action) {
    return fail("invalid args for command `push`: missing string `action`");
  }
  // Since other names are refused here, whatever gets past the config, save and send branches
  // below can only be test.
  if (*action != "config" && *action != "save" && *action != "send" && *action != "test") {
    return fail("invalid args for command `push`: unknown action `" + *action +
                "`, expected one of config, save, send, test");
  }
  auto path = push_config_path();
  if (!path) {
    return fail(path.error());
  }
  PushService& service = process_push_service(settings);
  auto wait = wait_arg(args);
  if (!wait) {
    return fail(wait.error());
  }

  // Taken before the load because save edits what it has just read; loading outside the lock could
  // undo a save that another call made in between.
  std::unique_lock lock(config_mutex());
  auto config = load_push_config(*path);
  if (!config) {
    return fail(config.error());
  }
  if (*action == "config") {
    return config_view(*path, *config, service);
  }
  if (*action == "save") {
    const auto targets = args.find("targets");
    if (targets == args.end()) {
      return fail("invalid args for command `push`: missing `targets`");
    }
    auto edited = apply_push_edit(*config, *targets);
    if (!edited) {
      return fail(edited.error());
    }
    if (auto saved = save_push_config(*path, *edited); !saved) {
      return fail(saved.error());
    }
    return config_view(*path, *edited, service);
  }
  // Waiting for tickets can take up to a minute, and holding the lock that long would block every
  // other push call.
  lock.unlock(); // the copy in `config` is what this call sends with

  std::vector<Queued> queued;
  std::size_t skipped = 0;
  if (*action == "send") {
    const auto alert_json = args.find("alert");
    // A missing alert is passed on as JSON null, which the parser refuses as not being an object,
    // so both cases share one error.
    auto alert = push_alert_from_json(alert_json == args.end() ? json() : *alert_json);
    if (!alert) {
      return fail(alert.error());
    }
    const int rank = push_alert_rank(*alert);
    for (const PushTarget& t : config->targets) {
      // Rank 0 reaches no target. An alert of rank 2 against enabled targets with minimum levels
      // 1, 2 and 3 queues two messages and counts one as skipped.
      if (!t.enabled || rank == 0 || rank < t.min_level) {
        ++skipped;
        continue;
      }
      queued.push_back({&t, service.send_alert(t, *alert)});
    }
    return queued_view(queued, skipped, *wait);
  }
  // test
  const auto id = string_arg(args, "targetId");
  for (const PushTarget& t : config->targets) {
    // With an id the enabled flag is ignored, so a target can be tested while it is switched off.
    if (id ? t.id == *id : t.enabled) {
      queued.push_back({&t, service.send_test(t)});
    }
  }
  if (id && queued.empty()) {
    return fail("推送目标不存在: " + *id);
  }
  if (queued.empty()) {
    return fail("没有已启用的推送目标");
  }
  return queued_view(queued, skipped, *wait);
}

CommandOutcome call(const api::Settings& settings, std::string_view, const json& args) {
  return settle(run(settings, args));
}

} // namespace

// A namespace-level const is private to its source file by default; extern makes this one visible
// to others. There is no decode step as in the make_command commands, because the fields that
// matter depend on the action and run reads the JSON itself.
extern const Command PUSH_COMMAND = Command{"push", &call};

} // namespace vornitel::lib
