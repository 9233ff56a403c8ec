#include "vtcore/rules/hikvision.h"

#include <cctype>
#include <cstdio>

#include "vtcore/hikvision/device_time.h"
#include "vtcore/log.h"
#include "xml_writer.h"

namespace vtcore::rules {

namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.adapters.hikvision");
    return l;
}

using detail::trim;

std::string child(const xml::Element &e, std::string_view name)
{
    return e.child_text(name);
}

// Every element of that local name at any depth, not looking inside matches.
void collect(const xml::Element &e, std::string_view name, std::vector<const xml::Element *> &out)
{
    for (const auto &c : e.children) {
        if (c.name == name)
            out.push_back(&c);
        else
            collect(c, name, out);
    }
}

const xml::Element *find_trigger(const xml::Element &root)
{
    return root.name == "EventTrigger" ? &root : root.find("EventTrigger");
}

std::string pretty_event(std::string type)
{
    bool start = true;
    for (auto &c : type) {
        if (c == '_') {
            c = ' ';
            start = true;
        } else if (start) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            start = false;
        } else {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return type;
}

std::vector<std::string> notification_methods(const xml::Element &trigger)
{
    std::vector<std::string> methods;
    if (const auto *list = trigger.child("EventTriggerNotificationList"))
        for (const auto *n : list->children_named("EventTriggerNotification"))
            methods.push_back(n->child_text("notificationMethod"));
    return methods;
}

bool trigger_armed(const xml::Element &trigger)
{
    for (const auto &m : notification_methods(trigger))
        if (!m.empty())
            return true;
    return false;
}

struct TriggerRule
{
    DiscoveredRule rule;
    std::string device_id;
};

TriggerRule trigger_rule(const xml::Element &t)
{
    TriggerRule out;
    const std::string id = child(t, "id");
    const std::string type = child(t, "eventType").empty() ? "unknown" : child(t, "eventType");
    const std::string description =
        child(t, "eventDescription").empty() ? type : child(t, "eventDescription");
    std::string name = description != type ? description : pretty_event(type);
    std::string channel = child(t, "videoInputChannelID");
    if (channel.empty())
        channel = child(t, "dynVideoInputChannelID");
    auto &r = out.rule;
    if (!channel.empty()) {
        name = "Ch" + channel + ": " + name;
        r.external_id = "trigger-ch" + channel + "-" + type + "-" + id;
    } else {
        r.external_id = "trigger-" + type + "-" + id;
    }
    r.name = name;
    r.is_enabled = trigger_armed(t);
    r.metadata = {{"type", "event_trigger"},
                  {"trigger_id", id},
                  {"event_type", type},
                  {"channel_id", channel},
                  {"notification_methods", notification_methods(t)}};
    out.device_id = id;
    return out;
}

const char *const UNUSED_IPV4 = "0.0.0.0";
const char *const UNUSED_IPV6 = "::";

bool has_address(const xml::Element &host)
{
    const std::string ip = host.child_text("ipAddress");
    const std::string ipv6 = host.child_text("ipv6Address");
    const std::string name = host.child_text("hostName");
    return (!ip.empty() && ip != UNUSED_IPV4) || (!ipv6.empty() && ipv6 != UNUSED_IPV6) ||
           !name.empty();
}

// A host slot notifies while it points somewhere: unused slots carry 0.0.0.0 (and, on every
// firmware seen, httpAuthenticationMethod "none", so that field says nothing). An enabled flag,
// where a firmware has one, can only switch it off.
bool host_armed(const xml::Element &host)
{
    if (const auto *enabled = host.child("enabled"); enabled && trim(enabled->text) == "false")
        return false;
    return has_address(host);
}

void set_child_text(xml::Element &e, std::string_view name, const std::string &text)
{
    for (auto &c : e.children)
        if (c.name == name)
            c.text = text;
}

// Devices that refuse a trigger list: the ISAPI "not supported" answers.
bool triggers_unsupported(const hikvision::HikvisionError &e)
{
    return e.status() == 403 || e.status() == 404 || e.status() == 501;
}

} // namespace

HikvisionAdapter::HikvisionAdapter(const std::string &host, int port, const std::string &username,
                                   const std::string &password, const AdapterOptions &options)
    : DeviceAdapter(host, port, username, password)
    , client_((port == 443 ? "https://" : "http://") + host + ":" + std::to_string(port), username,
              password, options.verify_ssl.value_or(true))
    , memory_(options.memory ? options.memory : std::make_shared<ProcessRuleMemory>())
{
}

ConnectionTestResult HikvisionAdapter::test_connection()
{
    try {
        check_login();
        const auto info = client_.get_device_info();
        const std::string name = info.child_text("deviceName", "Unknown");
        const std::string model = info.child_text("model", "Unknown");
        const std::string firmware = info.child_text("firmwareVersion");
        return {true,
                "Connected to " + (name.empty() ? "Unknown" : name) + " (" +
                    (model.empty() ? "Unknown" : model) + ").",
                firmware.empty() ? model : model + " (" + firmware + ")"};
    } catch (const std::exception &e) {
        note_refused_login(e);
        return {false, e.what(), {}};
    }
}

DeviceTimeInfo HikvisionAdapter::get_device_time()
{
    try {
        check_login();
        // The zone text is in the device family's own form: its summer field is the saving
        // added to standard time, not a POSIX offset (a Berlin device is UTC+2 in summer).
        const auto clock = client_.get_device_clock();
        DeviceTimeInfo info;
        info.device_datetime = std::chrono::floor<std::chrono::seconds>(clock.local);
        if (!clock.zone_text.empty())
            info.device_timezone = clock.zone_text;
        info.utc_offset_seconds =
            static_cast<int>(clock.utc_offset().value_or(std::chrono::seconds(0)).count());
        info.zone = clock.zone;
        return info;
    } catch (const std::exception &e) {
        note_refused_login(e);
        logger().warning(std::string("Could not read the device's clock: ") + e.what());
        return computer_utc_time();
    }
}

std::vector<DiscoveredRule> HikvisionAdapter::get_event_triggers()
{
    const auto root = client_.xml_request("GET", "/ISAPI/Event/triggers");
    // Older firmware wrap the list in <EventNotification>.
    std::vector<const xml::Element *> triggers;
    if (root.name == "EventTrigger")
        triggers.push_back(&root);
    else
        collect(root, "EventTrigger", triggers);
    std::vector<DiscoveredRule> rules;
    for (const auto *t : triggers)
        if (!child(*t, "id").empty())
            rules.push_back(trigger_rule(*t).rule);
    return rules;
}

std::vector<DiscoveredRule> HikvisionAdapter::host_rules()
{
    std::vector<DiscoveredRule> rules;
    for (const auto &h : client_.get_notification_hosts()) {
        const std::string id = h.child_text("id");
        if (id.empty())
            continue;
        DiscoveredRule r;
        r.external_id = "host-" + id;
        std::string target = h.child_text("ipAddress");
        if (target.empty())
            target = h.child_text("url");
        r.name = "HTTP Notification \u2192 " + (target.empty() ? "Unknown" : target);
        r.is_enabled = host_armed(h);
        r.metadata = {{"type", "notification_host"},
                      {"host_id", id},
                      {"url", h.child_text("url")},
                      {"ip_address", h.child_text("ipAddress")},
                      {"protocol", h.child_text("protocolType")}};
        rules.push_back(std::move(r));
    }
    return rules;
}

std::vector<DiscoveredRule> HikvisionAdapter::get_notification_hosts()
{
    try {
        return host_rules();
    } catch (const std::exception &e) {
        note_refused_login(e);
        logger().warning(std::string("Failed to discover notification hosts: ") + e.what());
    }
    return {};
}

std::vector<DiscoveredRule> HikvisionAdapter::discover_rules()
{
    check_login();
    try {
        try {
            return get_event_triggers();
        } catch (const hikvision::HikvisionError &e) {
            // Only a device without triggers is asked for its hosts instead: a device that is
            // down or refuses the login has not shown it lacks triggers.
            if (!triggers_unsupported(e))
                throw;
            logger().info(std::string("Event triggers unavailable, listing notification hosts: ") +
                          e.what());
        }
        return host_rules();
    } catch (const std::exception &e) {
        note_refused_login(e);
        throw;
    }
}

std::optional<std::string> HikvisionAdapter::device_trigger_id(const std::string &rule_id)
{
    const auto root = client_.xml_request("GET", "/ISAPI/Event/triggers");
    std::vector<const xml::Element *> triggers;
    if (root.name == "EventTrigger")
        triggers.push_back(&root);
    else
        collect(root, "EventTrigger", triggers);
    for (const auto *t : triggers) {
        const auto r = trigger_rule(*t);
        if (r.rule.external_id == rule_id)
            return r.device_id;
    }
    return std::nullopt;
}

xml::Element HikvisionAdapter::read_trigger(const std::string &device_id)
{
    const auto answer = client_.get_event_trigger(device_id);
    const auto *found = find_trigger(answer);
    if (!found)
        throw ParseError("The device's answer holds no EventTrigger for " + device_id);
    xml::Element trigger = *found;
    if (trigger.ns.empty())
        trigger.ns = answer.ns;
    return trigger;
}

bool HikvisionAdapter::set_trigger_state(const std::string &rule_id, bool enable)
{
    const auto device_id = device_trigger_id(rule_id);
    if (!device_id) {
        logger().warning("Hikvision event trigger for rule " + rule_id + " not found");
        return false;
    }
    xml::Element trigger = read_trigger(*device_id);
    if (trigger_armed(trigger) == enable) {
        logger().debug("Hikvision event trigger " + *device_id + " already " +
                       (enable ? "armed" : "disarmed"));
        // Armed on the device: whatever was kept from an earlier disarm is out of date.
        if (enable && memory_->recall(rule_id))
            memory_->forget(rule_id);
        return true;
    }
    xml::Element *list = nullptr;
    for (auto &c : trigger.children)
        if (c.name == "EventTriggerNotificationList")
            list = &c;
    if (!list) {
        trigger.children.push_back({"EventTriggerNotificationList", trigger.ns, "", {}, {}});
        list = &trigger.children.back();
    }
    if (enable) {
        const auto kept = memory_->recall(rule_id);
        if (!kept || !kept->contains("notifications") || !(*kept)["notifications"].is_array() ||
            (*kept)["notifications"].empty()) {
            logger().error("Hikvision event trigger " + *device_id + " (rule " + rule_id +
                           ") is disarmed and what it notified before is not known (it was not "
                           "disarmed by vtcore-rules, or its state file is gone); it is left "
                           "disarmed rather than armed with less. Give it its notification "
                           "methods on the device once");
            return false;
        }
        std::vector<xml::Element> entries;
        for (const auto &text : (*kept)["notifications"])
            entries.push_back(xml::parse(text.get<std::string>(), "a kept notification"));
        list->children = std::move(entries);
    } else {
        std::vector<std::string> removed;
        for (const auto &entry : list->children)
            removed.push_back(detail::write_element(entry));
        // Kept before the device loses them: a disarm that cannot keep them does not happen.
        memory_->remember(
            rule_id,
            {{"type", "event_trigger"}, {"trigger_id", *device_id}, {"notifications", removed}});
        list->children.clear();
        list->text.clear();
    }
    client_.update_event_trigger(*device_id, detail::write_element(trigger));
    if (trigger_armed(read_trigger(*device_id)) != enable) {
        logger().error("Hikvision event trigger " + *device_id + " is still " +
                       (enable ? "disarmed" : "armed") + " after the change was accepted");
        return false;
    }
    if (enable)
        memory_->forget(rule_id);
    logger().info("Hikvision event trigger " + *device_id + " " + (enable ? "armed" : "disarmed"));
    return true;
}

bool HikvisionAdapter::set_host_state(const std::string &rule_id, const std::string &host_id,
                                      bool enable)
{
    const auto host = client_.get_notification_host(host_id);
    // A host with an address may notify even with its enabled flag false (many firmware ignore
    // the flag), so only an empty address counts as disarmed here.
    if (enable ? host_armed(host) : !has_address(host)) {
        if (enable && memory_->recall(rule_id))
            memory_->forget(rule_id);
        return true;
    }
    xml::Element changed = host;
    if (enable && has_address(host)) {
        // Switched off by its enabled flag alone.
        set_child_text(changed, "enabled", "true");
    } else if (enable) {
        const auto kept = memory_->recall(rule_id);
        if (!kept || !kept->contains("host") || !(*kept)["host"].is_string()) {
            logger().error("Notification host " + host_id + " (rule " + rule_id +
                           ") has no address and the one it had is not known (it was not "
                           "disarmed by vtcore-rules, or its state file is gone); it is left as "
                           "it is. Give it its address on the device once");
            return false;
        }
        changed = xml::parse((*kept)["host"].get<std::string>(), "a kept notification host");
        if (changed.ns.empty())
            changed.ns = host.ns;
    } else {
        memory_->remember(rule_id, {{"type", "notification_host"},
                                    {"host_id", host_id},
                                    {"host", detail::write_element(host)}});
        // The form every firmware honours: an unused slot's address.
        set_child_text(changed, "ipAddress", UNUSED_IPV4);
        set_child_text(changed, "ipv6Address", UNUSED_IPV6);
        set_child_text(changed, "hostName", "");
        set_child_text(changed, "enabled", "false");
    }
    client_.update_notification_host(host_id, detail::write_element(changed));
    const auto after = client_.get_notification_host(host_id);
    if (enable ? !host_armed(after) : has_address(after)) {
        logger().error("Notification host " + host_id + " is still " +
                       (enable ? "disarmed" : "armed") + " after the change was accepted");
        return false;
    }
    if (enable)
        memory_->forget(rule_id);
    logger().info("Notification host " + host_id + " " + (enable ? "armed" : "disarmed"));
    return true;
}

bool HikvisionAdapter::set_rule_state(const std::string &rule_id, bool enable)
{
    try {
        check_login();
        if (rule_id.rfind("trigger-", 0) == 0)
            return set_trigger_state(rule_id, enable);
        if (rule_id.rfind("host-", 0) == 0)
            return set_host_state(rule_id, rule_id.substr(5), enable);
        logger().warning("Unknown Hikvision rule ID format: " + rule_id);
        return false;
    } catch (const std::exception &e) {
        note_refused_login(e);
        logger().error(std::string("Failed to ") + (enable ? "arm" : "disarm") + " rule " +
                       rule_id + ": " + e.what());
        return false;
    }
}

RuleResults HikvisionAdapter::arm_rules(const std::vector<std::string> &rule_ids)
{
    RuleResults results;
    for (const auto &id : rule_ids)
        results[id] = set_rule_state(id, true);
    return results;
}

RuleResults HikvisionAdapter::disarm_rules(const std::vector<std::string> &rule_ids)
{
    RuleResults results;
    for (const auto &id : rule_ids)
        results[id] = set_rule_state(id, false);
    return results;
}

RuleResults HikvisionAdapter::get_rule_status(const std::vector<std::string> &rule_ids)
{
    RuleResults results;
    for (const auto &id : rule_ids) {
        try {
            check_login();
            if (id.rfind("trigger-", 0) == 0) {
                const auto device_id = device_trigger_id(id);
                results[id] = device_id && trigger_armed(read_trigger(*device_id));
            } else if (id.rfind("host-", 0) == 0) {
                results[id] = host_armed(client_.get_notification_host(id.substr(5)));
            } else {
                results[id] = false;
            }
        } catch (const std::exception &e) {
            note_refused_login(e);
            logger().warning("Could not read the state of rule " + id + ": " + e.what());
            results[id] = false;
        }
    }
    return results;
}

} // namespace vtcore::rules
