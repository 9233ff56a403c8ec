// vtcore-rules: tests device connections, lists event rules, writes schedules to devices that
// hold them, and runs as an agent that arms and disarms rules at their schedules' edges on
// devices that do not. Passwords come from environment variables or private files named in the
// configuration, never from the command line or the configuration itself.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "vtcore/log.h"
#include "vtcore/rules/agent.h"
#include "vtcore/schedule/models.h"
#include "vtcore/version.h"

namespace {

using namespace vtcore::rules;

const char *const USAGE =
    "Usage: vtcore-rules COMMAND CONFIG [--device NAME] [--once] [--verbose]\n"
    "\n"
    "Commands:\n"
    "  test    connect to each device and report what answered\n"
    "  list    list each device's event rules, their state and schedules\n"
    "  apply   write the configured schedules to devices that keep schedules\n"
    "          themselves (Nx Witness, Axis)\n"
    "  run     arm and disarm rules at their schedules' edges on devices that\n"
    "          do not (Hikvision); --once makes one pass and exits\n"
    "\n"
    "CONFIG is a JSON file listing the devices; see the README. Each device names\n"
    "its password's source: \"password_env\" (an environment variable) or\n"
    "\"password_file\" (a file only its owner can read).\n"
    "\n"
    "Exit status: 0 when every device and rule did what was asked (for run --once:\n"
    "every rule is in the state its schedule wants), 1 when any did not, 2 for a\n"
    "usage or configuration error.\n";

// An empty list means the rule is never armed, so it gets words of its own instead of a blank.
// Otherwise windows are joined as in "monday 08:00-17:30, friday 22:00-06:00".
std::string windows_text(const std::vector<ScheduleWindow> &windows)
{
    if (windows.empty())
        return "(off all week)";
    std::string out;
    for (const auto &w : windows)
        out += (out.empty() ? "" : ", ") + w.day_of_week + " " +
               vtcore::schedule::format_time_of_day_short(w.from_time) + "-" +
               vtcore::schedule::format_time_of_day_short(w.to_time);
    return out;
}

// Everything a command needs besides the device list.
struct Context
{
    // Both are references to objects owned by main, which must outlive the context.
    const RulesConfig &config;
    const AgentStateFile &state;
};

// A refused login recorded for the device that still holds; printed as the device's failure.
bool skipped_for_refusal(const DeviceEntry &d, const Context &c, const std::string &prefix)
{
    const auto refusal = standing_refusal(
        c.state, d, c.config,
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // False means no refusal stands and the caller may log in. True means the failure line is
    // already printed, and the caller has only to count it and move on.
    if (!refusal)
        return false;
    std::cout << prefix << "FAILED - " << refusal_text(*refusal, c.config) << "\n";
    return true;
}

// Keeps a refusal the adapter met so that later runs leave the device alone.
void keep_refusal(const DeviceEntry &d, const DeviceAdapter &adapter, const Context &c)
{
    // Does nothing unless the adapter reports a refused login. The record carries the time and a
    // fingerprint of the login used, next to the adapter's own account of the refusal.
    if (const auto &refused = adapter.refused_login())
        record_refusal(
            c.state, d,
            LoginRefusal{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                         *refused, login_fingerprint(d)});
}

// Tries each device in turn and prints one line for it. An exception counts as that device's
// failure and does not stop the rest, so the exit status covers the whole list.
int command_test(const std::vector<const DeviceEntry *> &devices, const Context &c)
{
    int failures = 0;
    for (const auto *d : devices) {
        // Asked for by a person: tried even after a refused login, which a success clears.
        try {
            const auto adapter = make_adapter(*d, &c.state);
            const auto result = adapter->test_connection();
            std::cout << d->name << ": " << (result.success ? "OK" : "FAILED") << " - "
                      << result.message;
            if (result.server_version)
                std::cout << " [" << *result.server_version << "]";
            std::cout << "\n";
            failures += result.success ? 0 : 1;
            keep_refusal(*d, *adapter, c);
            // Without this, list and apply could go on skipping a device whose login works again.
            if (result.success && recorded_refusal(c.state, *d))
                record_refusal(c.state, *d, std::nullopt);
        } catch (const std::exception &e) {
            std::cout << d->name << ": FAILED - " << e.what() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Prints each device's rules with the schedules held on the device and those configured, matched
// through the ids that resolve_rule finds. A standing refusal, a device error or a configured rule
// that cannot be found makes the exit status 1.
int command_list(const std::vector<const DeviceEntry *> &devices, const Context &c)
{
    int failures = 0;
    for (const auto *d : devices) {
        std::cout << d->name << " (" << d->config.device_platform << ")\n";
        if (skipped_for_refusal(*d, c, "  ")) {
            ++failures;
            continue;
        }
        // Declared outside the try block so that a refusal met while reading the rules can still
        // be recorded after the exception is caught.
        std::unique_ptr<DeviceAdapter> adapter;
        try {
            adapter = make_adapter(*d, &c.state);
            const auto rules = adapter->discover_rules();
            std::map<std::string, std::optional<OnboardSchedule>> onboard;
            if (adapter->supports_onboard_schedules()) {
                std::vector<std::string> ids;
                for (const auto &r : rules)
                    ids.push_back(r.external_id);
                // Failing to read the schedules costs only the lines about them; the rules are
                // still listed and the device is not counted as failed.
                try {
                    onboard = adapter->get_rule_schedules(ids);
                } catch (const std::exception &e) {
                    std::cout << "  (schedules on the device could not be read: " << e.what()
                              << ")\n";
                }
            }
            // The name remembered for a configured rule is passed on as a second clue, so a rule
            // can be found again after the device has given it another id.
            const auto known = known_rule_names(c.state, *d);
            std::map<std::string, std::string> resolved;
            for (const auto &b : d->rules) {
                const auto name = known.find(b.rule);
                if (const auto id = resolve_rule(rules, b.rule,
                                                 name == known.end()
                                                     ? std::nullopt
                                                     : std::optional<std::string>(name->second)))
                    resolved[b.rule] = *id;
            }
            for (const auto &r : rules) {
                std::cout << "  " << r.external_id << "  " << r.name << "  "
                          << (r.is_enabled ? "armed" : "disarmed") << "\n";
                // The entry can be absent or hold no schedule, and both cases print nothing. A
                // schedule without windows is different and prints as off all week.
                if (const auto it = onboard.find(r.external_id); it != onboard.end() && it->second)
                    std::cout << "      on the device: " << windows_text(it->second->windows)
                              << "\n";
                for (const auto &b : d->rules)
                    if (resolved.count(b.rule) && resolved[b.rule] == r.external_id)
                        std::cout << "      configured: " << windows_text(b.schedule.windows)
                                  << "\n";
            }
            // Rules are missing from resolved when resolve_rule found no match; each one counts as
            // a failure, although the device itself answered.
            for (const auto &b : d->rules)
                if (!resolved.count(b.rule)) {
                    std::cout << "  configured rule not on the device: " << b.rule << "\n";
                    ++failures;
                }
            // Stored only after the device has answered and the matching is done, for later runs
            // to read through known_rule_names.
            remember_rule_names(c.state, *d, rules, resolved);
        } catch (const std::exception &e) {
            std::cout << "  FAILED - " << e.what() << "\n";
            ++failures;
        }
        // Reached after success and after an exception alike. The adapter is null when
        // make_adapter itself threw.
        if (adapter)
            keep_refusal(*d, *adapter, c);
    }
    return failures == 0 ? 0 : 1;
}

// Resolves each configured rule to the id the device uses now, collects the windows by that id and
// hands them to the adapter in one call. A rule that fails is counted without holding back the
// others.
int command_apply(const std::vector<const DeviceEntry *> &devices, const Context &c)
{
    int failures = 0;
    for (const auto *d : devices) {
        // With nothing to write, the device is not contacted at all.
        if (d->rules.empty())
            continue;
        if (skipped_for_refusal(*d, c, d->name + ": ")) {
            ++failures;
            continue;
        }
        std::unique_ptr<DeviceAdapter> adapter;
        try {
            adapter = make_adapter(*d, &c.state);
            // This is a notice, not a failure: a configuration that mixes both kinds of device can
            // still exit with 0.
            if (!adapter->supports_onboard_schedules()) {
                std::cout << d->name
                          << ": keeps no schedules; use \"run\" to arm and disarm its "
                             "rules\n";
                continue;
            }
            const auto rules = adapter->discover_rules();
            const auto known = known_rule_names(c.state, *d);
            RuleScheduleMap map;
            std::map<std::string, std::string> configured;
            std::map<std::string, std::string> resolved;
            for (const auto &b : d->rules) {
                const auto name = known.find(b.rule);
                const auto id = resolve_rule(
                    rules, b.rule,
                    name == known.end() ? std::nullopt : std::optional<std::string>(name->second));
                // Only this rule is left out; the schedules of the others are still written.
                if (!id) {
                    std::cout << d->name << ": rule not found: " << b.rule << "\n";
                    ++failures;
                    continue;
                }
                // A different id alone proves nothing, as the configuration may refer to a rule by
                // something other than its id. Only a remembered name together with a new id is
                // reported as a rebuilt rule.
                if (*id != b.rule && name != known.end())
                    std::cout << d->name << ": " << b.rule << " is now rule " << *id << " ("
                              << name->second << "; it was rebuilt)\n";
                map[*id] = b.schedule.windows;
                // The adapter reports results by device id; this leads back to the name in the
                // configuration, which the user will recognise.
                configured[*id] = b.rule;
                resolved[b.rule] = *id;
                for (const auto &note : adapter->schedule_notes(b.schedule.windows))
                    std::cout << d->name << ": " << b.rule << ": " << note << "\n";
            }
            // Done before the write, so the names are kept even if apply_schedules throws.
            remember_rule_names(c.state, *d, rules, resolved);
            for (const auto &[id, ok] : adapter->apply_schedules(map)) {
                std::cout << d->name << ": " << configured[id] << ": "
                          << (ok ? "schedule applied" : "FAILED") << "\n";
                failures += ok ? 0 : 1;
            }
        } catch (const std::exception &e) {
            std::cout << d->name << ": FAILED - " << e.what() << "\n";
            ++failures;
        }
        if (adapter)
            keep_refusal(*d, *adapter, c);
    }
    return failures == 0 ? 0 : 1;
}

// Takes the configuration by value because the agent keeps it. With once it makes a single pass;
// otherwise the agent works on its own thread while this one waits for a signal.
int command_run(RulesConfig config, const AgentStateFile &state, bool once)
{
    // Rule names are resolved to ids once a device answers.
    AdapterMaker maker = [state](const DeviceEntry &d) { return make_adapter(d, &state); };
    SystemAgentClock clock;
    RuleAgent agent(std::move(config), maker, clock, state);
    if (once) {
        agent.tick();
        // The status reflects the state the rules ended in, so a pass that ran through but left a
        // rule in the wrong state returns 1.
        return agent.all_in_state() ? 0 : 1;
    }
    // SIGINT and SIGTERM end the agent: they are taken by a thread of ours instead of a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the worker starts, because a new thread inherits the signal mask. If the
    // signals stayed unblocked, their default action would end the process before sigwait could
    // take them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::jthread worker([&](std::stop_token stop) { agent.run(stop); });
    int received = 0;
    // Blocks this thread until SIGINT or SIGTERM arrives.
    sigwait(&signals, &received);
    vtcore::log::Logger("vtcore.rules").info("Stopping on signal " + std::to_string(received));
    // Only asks the agent to stop. The jthread destructor then joins, and as worker is declared
    // after agent and clock, it has finished before they are destroyed.
    worker.request_stop();
    return 0;
}

} // namespace

// Reads the arguments, loads and narrows the configuration, opens the state file and only then
// runs the command. Problems found before that point return 2, which keeps them apart from the 1
// that commands return for devices and rules.
int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << USAGE;
        // Asking for help is a success; giving no arguments is a usage error, though both print
        // the same text.
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::cout << "vtcore-rules " << vtcore::VERSION << "\n";
        return 0;
    }
    std::string command;
    std::string config_path;
    std::set<std::string> only;
    bool once = false;
    // Options may stand anywhere. The first plain argument is the command, the second the
    // configuration path, and a third is an error. A --device with no name after it falls through
    // to the unknown option branch.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto &a = args[i];
        if (a == "--device" && i + 1 < args.size()) {
            // A set, so a name given twice counts once in the size comparison below.
            only.insert(args[++i]);
        } else if (a == "--once") {
            once = true;
        } else if (a == "--verbose") {
            vtcore::log::set_level(vtcore::log::Level::Debug);
        } else if (a.rfind("--", 0) == 0) {
            std::cerr << "Unknown option " << a
                      << " (passwords are never given on the command "
                         "line)\n"
                      << USAGE;
            return 2;
        } else if (command.empty()) {
            command = a;
        } else if (config_path.empty()) {
            config_path = a;
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }
    if (config_path.empty() ||
        (command != "test" && command != "list" && command != "apply" && command != "run")) {
        std::cerr << USAGE;
        return 2;
    }
    RulesConfig config;
    try {
        config = load_rules_config(config_path);
    } catch (const std::exception &e) {
        std::cerr << "vtcore-rules: " << e.what() << "\n";
        return 2;
    }
    if (!only.empty()) {
        std::vector<DeviceEntry> kept;
        for (auto &d : config.devices)
            if (only.count(d.name))
                kept.push_back(std::move(d));
        // Asking for two devices of which one exists gives 1 against 2 and stops here, before any
        // device is contacted. The comparison relies on device names being unique in the
        // configuration.
        if (kept.size() != only.size()) {
            std::cerr << "vtcore-rules: --device names a device that is not in " << config_path
                      << "\n";
            return 2;
        }
        config.devices = std::move(kept);
    }
    // Optional so that the constructor can throw inside the try block while the object lives on to
    // the end of main.
    std::optional<AgentStateFile> state;
    try {
        state.emplace(config.state_file.empty() ? AgentStateFile::default_path()
                                                : config.state_file);
    } catch (const std::exception &e) {
        std::cerr << "vtcore-rules: " << e.what() << "\n";
        return 2;
    }
    // These point into config.devices, so they are taken after the filtering above, and the vector
    // must not change while a command uses them.
    std::vector<const DeviceEntry *> devices;
    for (const auto &d : config.devices)
        devices.push_back(&d);
    const Context context{config, *state};
    if (command == "test")
        return command_test(devices, context);
    if (command == "list")
        return command_list(devices, context);
    if (command == "apply")
        return command_apply(devices, context);
    // Moving the configuration leaves the device pointers and the context unusable, which is fine
    // only because the commands that need them have returned above.
    return command_run(std::move(config), *state, once);
}
