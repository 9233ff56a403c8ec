/*
 * Turns JSON answers into plain camera, rule, time and user records. Each from_dict reads its
 * fields through small helpers that treat a missing key, a null or a non-object as absent and
 * return a fallback, so a partial answer still yields a record. Integers are stricter: a value
 * that is present but not numeric raises ParseError, as does a rule without an id. No state is
 * shared, so the calls need no particular order.
 */
#include "vtcore/nx/models.h"

#include <charconv>

#include "vtcore/error.h"

namespace vtcore::nx {
namespace {

std::string text(const nlohmann::json &d, const char *key, const std::string &fallback = {})
{
    if (!d.is_object())
        return fallback;
    const auto it = d.find(key);
    if (it == d.end() || it->is_null())
        return fallback;
    if (it->is_string())
        return it->get<std::string>();
    // Other types become their JSON text instead of failing: the number 7 gives "7", true gives
    // "true".
    return it->dump();
}

bool flag(const nlohmann::json &d, const char *key, bool fallback)
{
    if (!d.is_object())
        return fallback;
    const auto it = d.find(key);
    if (it == d.end() || it->is_null())
        return fallback;
    if (it->is_boolean())
        return it->get<bool>();
    // A string is decided here and never reaches the fallback: "True", "yes" and "" all give
    // false.
    if (it->is_string())
        return *it == "true" || *it == "1";
    if (it->is_number())
        return it->get<double>() != 0;
    return fallback;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    // C++ division truncates toward zero, so one is subtracted when there is a remainder and the
    // signs differ: -1500 / 1000 gives -1 with remainder -500, hence -2. b must not be zero.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

std::int64_t json_integer(const nlohmann::json &object, const char *key, std::int64_t fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
    if (it->is_number())
        return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
        const auto &s = it->get_ref<const std::string &>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // The whole string must be consumed: "42" gives 42, while "42ms", " 42" and out-of-range
        // digits fall through to the error.
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty())
            return value;
    }
    throw ParseError(std::string("The server sent an invalid number for \"") + key + "\"");
}

NxCamera NxCamera::from_dict(const nlohmann::json &d)
{
    NxCamera c;
    c.id = text(d, "id");
    c.name = text(d, "name", "Unknown Camera");
    c.model = text(d, "model");
    c.vendor = text(d, "vendor");
    c.status = text(d, "status", "offline");
    c.server_id = text(d, "parentId");
    c.physical_id = text(d, "physicalId");
    c.mac = text(d, "mac");
    c.url = text(d, "url");
    return c;
}

std::string NxCamera::display_text() const
{
    return model.empty() ? name : name + " (" + model + ")";
}

NxRule NxRule::from_dict(const nlohmann::json &d)
{
    if (!d.is_object() || !d.contains("id"))
        throw ParseError("An event rule of the server has no \"id\"");
    NxRule r;
    r.id = text(d, "id");
    r.comment = text(d, "comment");
    r.disabled = flag(d, "disabled", false);
    r.event_type = text(d, "eventType");
    r.action_type = text(d, "actionType");
    r.schedule = text(d, "schedule");
    // Keeps the complete object, so keys not copied into a field above stay available.
    r.metadata = d;
    return r;
}

NxTimeInfo NxTimeInfo::from_dict(const nlohmann::json &d)
{
    // Accepts the time fields wrapped in "reply" or at the top level. The contains check must come
    // first, since operator[] on a const object requires the key to exist.
    const nlohmann::json &reply = d.is_object() && d.contains("reply") ? d["reply"] : d;
    NxTimeInfo t;
    t.vms_time_ms = json_integer(reply, "vmsTime");
    t.os_time_ms = json_integer(reply, "osTime");
    t.timezone_id = text(reply, "timeZoneId", "UTC");
    t.timezone_offset_ms = json_integer(reply, "timeZoneOffset");
    return t;
}

std::int64_t NxTimeInfo::utc_offset_seconds() const
{
    // Rounds down for offsets west of UTC too: -12600000 ms gives -12600 s.
    return floor_div(timezone_offset_ms, 1000);
}

NxUser NxUser::from_dict(const nlohmann::json &d)
{
    NxUser u;
    u.id = text(d, "id");
    u.name = text(d, "name");
    u.email = text(d, "email");
    u.full_name = text(d, "fullName");
    u.permissions = text(d, "permissions");
    u.user_role_id = text(d, "userRoleId");
    u.is_ldap = flag(d, "isLdap", false);
    u.is_enabled = flag(d, "isEnabled", true);
    u.is_cloud = flag(d, "isCloud", false);
    return u;
}

} // namespace vtcore::nx
