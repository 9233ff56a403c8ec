// The rule half of the Axis provisioner: reading rules and their conditions, and rebuilding rules
// from the raw text of GetActionRules (a parsed and re-written tree would lose the declarations
// of prefixes used only inside text, such as "tnsaxis:" in a topic expression).
#include <algorithm>
#include <cctype>
#include <regex>

#include "vtcore/axis/provisioner.h"
#include "vtcore/log.h"

namespace vtcore::axis {

namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.axis.provisioner");
    return l;
}

const char *const SOAP_NS = "http://www.w3.org/2003/05/soap-envelope";
const char *const ACT_NS = "http://www.axis.com/vapix/ws/action1";
const char *const WSNT_NS = "http://docs.oasis-open.org/wsn/b-2";
const char *const TNS1_NS = "http://www.onvif.org/ver10/topics";
const char *const TNSAXIS_NS = "http://www.axis.com/2009/event/topics";
const char *const TOPIC_DIALECT = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
const char *const CONTENT_DIALECT =
    "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter";

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string esc(const std::string &text)
{
    return AxisClient::xml_escape(text);
}

void collect(const xml::Element &e, std::string_view name, std::string_view ns,
             std::vector<const xml::Element *> &out)
{
    for (const auto &c : e.children) {
        if (c.name == name && c.ns == ns)
            out.push_back(&c);
        collect(c, name, ns, out);
    }
}

std::string field(const xml::Element &e, std::string_view name)
{
    for (const auto &c : e.children)
        if (c.name == name && c.ns == ACT_NS) {
            auto t = trim(c.text);
            if (!t.empty())
                return t;
            break;
        }
    return trim(e.attribute(name).value_or(""));
}

void find_local(const xml::Element &e, std::string_view name,
                std::vector<const xml::Element *> &out)
{
    if (e.name == name)
        out.push_back(&e);
    for (const auto &c : e.children)
        find_local(c, name, out);
}

std::string declarations()
{
    return std::string(" xmlns:soap=\"") + SOAP_NS + "\" xmlns:act=\"" + ACT_NS +
           "\" xmlns:wsnt=\"" + WSNT_NS + "\" xmlns:tns1=\"" + TNS1_NS + "\" xmlns:tnsaxis=\"" +
           TNSAXIS_NS + "\"";
}

// The schedule a condition element refers to; "" for none.
std::string schedule_reference(const xml::Element &condition)
{
    for (const char *name : {"Schedule", "ScheduleName"}) {
        const auto *c = condition.child(name, std::string_view(ACT_NS));
        if (c && !trim(c->text).empty())
            return trim(c->text);
    }
    std::vector<const xml::Element *> topics;
    find_local(condition, "TopicExpression", topics);
    const bool scheduled = std::any_of(topics.begin(), topics.end(), [](const xml::Element *t) {
        const auto text = trim(t->text);
        return text.find("UserAlarm") != std::string::npos &&
               text.find("Recurring") != std::string::npos;
    });
    if (!scheduled)
        return {};
    static const std::regex by_id(R"re(@Name="id"\s+and\s+@Value="([^"]*)")re");
    static const std::regex any_value(R"re(@Value="([^"]*)")re");
    std::vector<const xml::Element *> contents;
    find_local(condition, "MessageContent", contents);
    for (const auto *c : contents) {
        if (c->text.find("@Value=") == std::string::npos)
            continue;
        std::smatch m;
        if (std::regex_search(c->text, m, by_id) || std::regex_search(c->text, m, any_value))
            return m[1].str();
    }
    return VELTRANE_SCHEDULE_NAME;
}

// --- Raw template ---

struct RuleTemplate
{
    std::string name;
    std::string enabled;
    std::string primary_action; // escaped
    std::string start_event;
    std::string conditions;     // those referencing no schedule
    std::string all_conditions; // every condition
};

std::string prefix_of(const std::string &text, const std::string &ns, const std::string &fallback)
{
    const std::regex re("xmlns:([A-Za-z_][\\w.-]*)=\"" +
                        std::regex_replace(ns, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "\"");
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : fallback;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    if (from == to || from.empty())
        return;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void rename_prefix(std::string &block, const std::string &from, const std::string &to)
{
    if (from == to)
        return;
    replace_all(block, "<" + from + ":", "<" + to + ":");
    replace_all(block, "</" + from + ":", "</" + to + ":");
    replace_all(block, "xmlns:" + from + "=", "xmlns:" + to + "=");
}

void rename_text_prefix(std::string &block, const std::string &from, const std::string &to)
{
    if (from == to)
        return;
    for (const char *before : {">", "\"", "/"})
        replace_all(block, before + from + ":", before + to + ":");
}

std::string raw_child(const std::string &block, const std::string &tag)
{
    const auto open = block.find("<" + tag);
    if (open == std::string::npos)
        return {};
    const std::string close = "</" + tag + ">";
    const auto end = block.find(close, open);
    if (end == std::string::npos) {
        // Self-closing: "<act:Conditions/>".
        const auto gt = block.find("/>", open);
        return gt == std::string::npos ? std::string() : block.substr(open, gt + 2 - open);
    }
    return block.substr(open, end + close.size() - open);
}

bool tag_boundary(char c)
{
    return c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/';
}

std::vector<std::string> condition_blocks(const std::string &conditions)
{
    std::vector<std::string> out;
    const std::string open = "<act:Condition";
    const std::string close = "</act:Condition>";
    std::size_t at = 0;
    while ((at = conditions.find(open, at)) != std::string::npos) {
        const auto after = at + open.size();
        if (after >= conditions.size() || !tag_boundary(conditions[after]) ||
            conditions[after] == '/') {
            at = after;
            continue;
        }
        const auto end = conditions.find(close, after);
        if (end == std::string::npos)
            break;
        out.push_back(conditions.substr(at, end + close.size() - at));
        at = end + close.size();
    }
    return out;
}

std::string block_reference(const std::string &block)
{
    try {
        const auto root = xml::parse("<wrapper" + declarations() + ">" + block + "</wrapper>",
                                     "a rule condition");
        for (const auto &c : root.children)
            return schedule_reference(c);
        return {};
    } catch (const std::exception &) {
        return block.find(SCHEDULE_TOPIC) != std::string::npos ||
                       block.find("tns1:UserAlarm/tnsaxis:Recurring") != std::string::npos
                   ? VELTRANE_SCHEDULE_NAME
                   : "";
    }
}

std::optional<RuleTemplate> extract_template(const AxisClient &client, const std::string &rule_id)
{
    std::string answer;
    try {
        answer = client.get_action_rules_xml();
    } catch (const std::exception &e) {
        logger().error("Cannot read action rules for rule " + rule_id + ": " + e.what());
        return std::nullopt;
    }
    logger().debug("GetActionRules raw response:\n" + answer);
    const auto act = prefix_of(answer, ACT_NS, "act");
    const auto wsnt = prefix_of(answer, WSNT_NS, "wsnt");
    const auto tns1 = prefix_of(answer, TNS1_NS, "tns1");
    const auto tnsaxis = prefix_of(answer, TNSAXIS_NS, "tnsaxis");
    logger().debug("Response namespace prefixes: act\u2192" + act + " wsnt\u2192" + wsnt +
                   " tns1\u2192" + tns1 + " tnsaxis\u2192" + tnsaxis);

    // The rule's block: the first ActionRule whose RuleID is exactly the id (a short id such as
    // "1" must not match inside other elements).
    const std::string open = "<" + act + ":ActionRule";
    const std::string close = "</" + act + ":ActionRule>";
    const std::string wanted = "<" + act + ":RuleID>" + rule_id + "</" + act + ":RuleID>";
    std::string block;
    for (std::size_t at = answer.find(open); at != std::string::npos;
         at = answer.find(open, at + 1)) {
        const auto after = at + open.size();
        if (after >= answer.size() || !tag_boundary(answer[after]))
            continue;
        const auto end = answer.find(close, after);
        if (end == std::string::npos)
            break;
        const auto candidate = answer.substr(at, end + close.size() - at);
        if (candidate.find(wanted) != std::string::npos) {
            block = candidate;
            break;
        }
    }
    if (block.empty()) {
        logger().error("Rule " + rule_id +
                       " not found in GetActionRules response (raw). Response excerpt: " +
                       answer.substr(0, 500));
        return std::nullopt;
    }
    rename_prefix(block, act, "act");
    rename_prefix(block, wsnt, "wsnt");
    rename_text_prefix(block, tns1, "tns1");
    rename_text_prefix(block, tnsaxis, "tnsaxis");

    const xml::Element *rule = nullptr;
    xml::Element root;
    try {
        root = xml::parse(answer, "the GetActionRules answer");
        std::vector<const xml::Element *> rules;
        collect(root, "ActionRule", ACT_NS, rules);
        for (const auto *r : rules)
            if (field(*r, "RuleID") == rule_id) {
                rule = r;
                break;
            }
    } catch (const std::exception &) {
    }
    if (!rule) {
        logger().error("Rule " + rule_id + " not found in GetActionRules response (ET)");
        return std::nullopt;
    }
    RuleTemplate t;
    t.name = field(*rule, "Name");
    if (t.name.empty())
        t.name = "Rule " + rule_id;
    t.enabled = field(*rule, "Enabled");
    if (t.enabled.empty())
        t.enabled = "true";
    t.primary_action = esc(field(*rule, "PrimaryAction"));
    t.start_event = raw_child(block, "act:StartEvent");
    for (const auto &c : condition_blocks(raw_child(block, "act:Conditions"))) {
        t.all_conditions += c;
        if (block_reference(c).empty())
            t.conditions += c;
    }
    return t;
}

std::string add_rule_request(const RuleTemplate &t, const std::string &name,
                             const std::optional<std::string> &schedule,
                             const std::optional<std::string> &enabled, bool keep_all = false)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope" + declarations() +
           "><soap:Body><act:AddActionRule><act:NewActionRule><act:Name>" + esc(name) +
           "</act:Name><act:Enabled>" + enabled.value_or(t.enabled) + "</act:Enabled>" +
           t.start_event + "<act:Conditions>" + (keep_all ? t.all_conditions : t.conditions) +
           (schedule ? schedule_condition_xml(*schedule) : std::string()) +
           "</act:Conditions><act:PrimaryAction>" + t.primary_action +
           "</act:PrimaryAction></act:NewActionRule></act:AddActionRule></soap:Body>"
           "</soap:Envelope>";
}

std::string new_rule_id(const std::string &answer)
{
    try {
        const auto root = xml::parse(answer, "the AddActionRule answer");
        std::vector<const xml::Element *> ids;
        collect(root, "RuleID", ACT_NS, ids);
        for (const auto *id : ids)
            if (!trim(id->text).empty())
                return trim(id->text);
    } catch (const std::exception &) {
    }
    return {};
}

std::string id_by_name(const AxisClient &client, const std::string &name)
{
    try {
        for (const auto &r : get_action_rules(client))
            if (r.name == name)
                return r.rule_id;
    } catch (const std::exception &) {
    }
    return {};
}

bool parses(const std::string &body, std::string &error)
{
    try {
        xml::parse(body, "the AddActionRule request");
        return true;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

std::string capitalised(const std::string &day)
{
    std::string out = lower(day);
    if (!out.empty())
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

} // namespace

std::vector<AxisRuleInfo> get_action_rules(const AxisClient &client)
{
    const auto root = xml::parse(client.get_action_rules_xml(), "the GetActionRules answer");
    std::vector<const xml::Element *> rules;
    collect(root, "ActionRule", ACT_NS, rules);
    std::vector<AxisRuleInfo> out;
    for (const auto *r : rules) {
        AxisRuleInfo info;
        info.rule_id = field(*r, "RuleID");
        if (info.rule_id.empty())
            continue;
        info.name = field(*r, "Name");
        if (info.name.empty())
            info.name = "Rule " + info.rule_id;
        const auto enabled = field(*r, "Enabled");
        info.enabled = enabled.empty() || lower(enabled) == "true";
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<AxisConditionInfo> get_rule_conditions(const AxisClient &client,
                                                   const std::string &rule_id)
{
    const auto root = xml::parse(client.get_action_rules_xml(), "the GetActionRules answer");
    std::vector<const xml::Element *> rules;
    collect(root, "ActionRule", ACT_NS, rules);
    std::vector<AxisConditionInfo> out;
    for (const auto *r : rules) {
        if (field(*r, "RuleID") != rule_id)
            continue;
        std::vector<const xml::Element *> conditions;
        collect(*r, "Condition", ACT_NS, conditions);
        for (const auto *c : conditions) {
            AxisConditionInfo info{field(*c, "ConditionID"), field(*c, "Type"),
                                   schedule_reference(*c)};
            if (!info.schedule_name.empty() && info.condition_type.empty())
                info.condition_type = "Schedule";
            out.push_back(std::move(info));
        }
        break;
    }
    return out;
}

bool has_veltrane_schedule_condition(const AxisClient &client, const std::string &rule_id,
                                     const std::optional<std::string> &schedule_name)
{
    for (const auto &c : get_rule_conditions(client, rule_id)) {
        if (schedule_name ? c.schedule_name == *schedule_name : !c.schedule_name.empty())
            return true;
    }
    return false;
}

std::string schedule_condition_xml(const std::string &schedule)
{
    return std::string("<act:Condition><wsnt:TopicExpression Dialect=\"") + TOPIC_DIALECT + "\">" +
           SCHEDULE_TOPIC + "</wsnt:TopicExpression><wsnt:MessageContent Dialect=\"" +
           CONTENT_DIALECT + "\">boolean(//SimpleItem[@Name=&quot;id&quot; and @Value=&quot;" +
           esc(schedule) +
           "&quot;]) and boolean(//SimpleItem[@Name=&quot;active&quot; and "
           "@Value=&quot;1&quot;])</wsnt:MessageContent></act:Condition>";
}

namespace {

bool readd_with_condition(const AxisClient &client, const std::string &rule_id,
                          const std::string &schedule_name)
{
    const auto t = extract_template(client, rule_id);
    if (!t)
        return false;
    const auto body = add_rule_request(*t, t->name, schedule_name, std::nullopt);
    logger().debug("AddActionRule body:\n" + body);
    std::string error;
    if (!parses(body, error)) {
        logger().error("Constructed AddActionRule XML is invalid (aborting without removing rule " +
                       rule_id + "): " + error + "\nBody:\n" + body);
        return false;
    }
    try {
        client.remove_action_rule_xml(rule_id);
    } catch (const std::exception &e) {
        logger().error("Failed to remove rule " + rule_id +
                       " for condition injection: " + e.what());
        return false;
    }
    try {
        const auto id = new_rule_id(client.add_action_rule_xml(body));
        logger().info("Rule " + rule_id + " recreated with schedule condition \u2014 new ID: " +
                      (id.empty() ? "(unknown)" : id));
        return true;
    } catch (const std::exception &e) {
        logger().error("AddActionRule failed after removing rule " + rule_id + ": " + e.what() +
                       "  \u2014 attempting to restore original rule.  Body sent:\n" + body);
    }
    try {
        client.add_action_rule_xml(add_rule_request(*t, t->name, std::nullopt, std::nullopt, true));
        logger().info("Original rule " + rule_id + " restored (without schedule condition)");
    } catch (const std::exception &e) {
        logger().error("FAILED to restore rule " + rule_id +
                       " after condition injection error: " + e.what());
    }
    return false;
}

} // namespace

bool add_schedule_condition(const AxisClient &client, const std::string &rule_id,
                            const std::string &schedule_name)
{
    const auto conditions = get_rule_conditions(client, rule_id);
    const bool any_schedule = std::any_of(conditions.begin(), conditions.end(),
                                          [](const auto &c) { return !c.schedule_name.empty(); });
    if (std::any_of(conditions.begin(), conditions.end(),
                    [&](const auto &c) { return c.schedule_name == schedule_name; }))
        return true;
    if (!any_schedule && capabilities(client).condition_calls.value_or(true)) {
        try {
            client.soap_request(AxisClient::soap_envelope(
                                    "act", "<act:AddActionCondition><act:RuleID>" + esc(rule_id) +
                                               "</act:RuleID><act:Condition><act:Type>Schedule"
                                               "</act:Type><act:ScheduleName>" +
                                               esc(schedule_name) +
                                               "</act:ScheduleName></act:Condition>"
                                               "</act:AddActionCondition>"),
                                log::Level::Debug);
            update_capabilities(client, [](AxisCapabilities &c) { c.condition_calls = true; });
            return true;
        } catch (const std::exception &) {
        }
        try {
            client.add_rule_condition_json(rule_id, "Schedule", schedule_name);
            update_capabilities(client, [](AxisCapabilities &c) { c.condition_calls = true; });
            return true;
        } catch (const std::exception &) {
        }
        update_capabilities(client, [](AxisCapabilities &c) { c.condition_calls = false; });
        logger().info("Camera " + client.host() +
                      " cannot add a condition to a rule in place; rules are rebuilt instead");
    }
    return readd_with_condition(client, rule_id, schedule_name);
}

std::string clone_rule_with_schedule(const AxisClient &client, const std::string &template_rule_id,
                                     const std::string &new_rule_name,
                                     const std::string &schedule_name)
{
    const auto t = extract_template(client, template_rule_id);
    if (!t)
        return {};
    // A clone is created armed: the base it is made from is kept disarmed.
    const auto body = add_rule_request(*t, new_rule_name, schedule_name, std::string("true"));
    logger().debug("Clone AddActionRule body:\n" + body);
    std::string error;
    if (!parses(body, error)) {
        logger().error("Constructed clone AddActionRule XML is invalid for template rule " +
                       template_rule_id + ": " + error + "\nBody:\n" + body);
        return {};
    }
    try {
        auto id = new_rule_id(client.add_action_rule_xml(body));
        if (id.empty())
            id = id_by_name(client, new_rule_name);
        logger().info("Cloned rule " + template_rule_id + " into '" + new_rule_name +
                      "' with schedule " + schedule_name +
                      " \u2014 new ID: " + (id.empty() ? "(unknown)" : id));
        return id;
    } catch (const std::exception &e) {
        logger().error("Failed to clone rule " + template_rule_id + " into '" + new_rule_name +
                       "' with schedule " + schedule_name + ": " + e.what());
        return {};
    }
}

std::string rewrite_rule_enabled_state(const AxisClient &client, const std::string &rule_id,
                                       bool enabled, bool keep_schedule_conditions)
{
    const auto t = extract_template(client, rule_id);
    if (!t)
        return {};
    const std::string value = enabled ? "true" : "false";
    const auto body = add_rule_request(*t, t->name, std::nullopt, value, keep_schedule_conditions);
    logger().debug("Rewrite AddActionRule body:\n" + body);
    std::string error;
    if (!parses(body, error)) {
        logger().error("Constructed rewrite AddActionRule XML is invalid for rule " + rule_id +
                       ": " + error + "\nBody:\n" + body);
        return {};
    }
    try {
        client.remove_action_rule_xml(rule_id);
    } catch (const std::exception &e) {
        logger().error("Failed to remove rule " + rule_id +
                       " for enabled-state rewrite: " + e.what());
        return {};
    }
    try {
        auto id = new_rule_id(client.add_action_rule_xml(body));
        if (id.empty())
            id = id_by_name(client, t->name);
        logger().info("Rule " + rule_id + " rewritten with enabled=" + value +
                      " \u2014 new ID: " + (id.empty() ? "(unknown)" : id));
        return id;
    } catch (const std::exception &e) {
        logger().error("Failed to rewrite rule " + rule_id + " with enabled=" + value +
                       " after removing it: " + e.what());
    }
    try {
        client.add_action_rule_xml(add_rule_request(*t, t->name, std::nullopt, std::nullopt, true));
        logger().info("Original rule " + rule_id + " restored after rewrite failure");
    } catch (const std::exception &e) {
        logger().error("FAILED to restore rule " + rule_id + " after rewrite failure: " + e.what());
    }
    return {};
}

std::map<std::string, bool> ensure_schedule_conditions(const AxisClient &client,
                                                       const std::vector<std::string> &rule_ids,
                                                       const std::string &schedule_name)
{
    std::map<std::string, bool> results;
    for (const auto &id : rule_ids) {
        try {
            const auto conditions = get_rule_conditions(client, id);
            if (std::any_of(conditions.begin(), conditions.end(),
                            [&](const auto &c) { return c.schedule_name == schedule_name; })) {
                logger().debug("Rule " + id + " already has schedule condition for " +
                               schedule_name);
                results[id] = true;
                continue;
            }
            const bool other = std::any_of(conditions.begin(), conditions.end(),
                                           [](const auto &c) { return !c.schedule_name.empty(); });
            if (other)
                logger().info("Replacing stale schedule condition on rule " + id + " with " +
                              schedule_name);
            else
                logger().info("Adding schedule condition " + schedule_name + " to rule " + id);
            results[id] = add_schedule_condition(client, id, schedule_name);
        } catch (const std::exception &e) {
            logger().error("Could not read the conditions of rule " + id + ": " + e.what());
            results[id] = false;
        }
    }
    return results;
}

std::string axis_generated_rule_name(const std::string &base_rule_name,
                                     const std::string &day_of_week, int number)
{
    return base_rule_name + " [VT " + capitalised(day_of_week) +
           (number > 1 ? " " + std::to_string(number) : std::string()) + "]";
}

std::set<std::string> referenced_schedules(const AxisClient &client)
{
    const auto root = xml::parse(client.get_action_rules_xml(), "the GetActionRules answer");
    std::vector<const xml::Element *> conditions;
    collect(root, "Condition", ACT_NS, conditions);
    std::set<std::string> names;
    for (const auto *c : conditions)
        if (auto name = schedule_reference(*c); !name.empty())
            names.insert(std::move(name));
    return names;
}

bool is_axis_generated_rule_name(const std::string &rule_name, const std::string &base_rule_name)
{
    const std::string prefix = base_rule_name + " [VT ";
    return rule_name.size() > prefix.size() && rule_name.rfind(prefix, 0) == 0 &&
           rule_name.back() == ']';
}

std::string set_rule_enabled(const AxisClient &client, const std::string &rule_id, bool enabled)
{
    if (capabilities(client).action_rule_state_calls.value_or(true)) {
        try {
            client.set_action_rule_state_xml(rule_id, enabled, log::Level::Warning);
            update_capabilities(client,
                                [](AxisCapabilities &c) { c.action_rule_state_calls = true; });
            return rule_id;
        } catch (const std::exception &e) {
            // Refused for a rule that exists: the camera lacks the call (ActionNotSupported).
            const auto rules = get_action_rules(client);
            if (std::none_of(rules.begin(), rules.end(),
                             [&](const auto &r) { return r.rule_id == rule_id; }))
                throw;
            update_capabilities(client,
                                [](AxisCapabilities &c) { c.action_rule_state_calls = false; });
        }
    }
    logger().info(std::string("Camera ") + client.host() + " has no " +
                  (enabled ? "EnableActionRule" : "DisableActionRule") + "; rule " + rule_id +
                  " is " + (enabled ? "armed" : "disarmed") + " by removing and re-adding it");
    return rewrite_rule_enabled_state(client, rule_id, enabled, true);
}

} // namespace vtcore::axis
