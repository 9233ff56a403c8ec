#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Typed views of Nx answers; callers may use them or keep the raw JSON.
namespace vtcore::nx {

// An integer the server may send as a number or as decimal text ("1797052084159", "-1").
// Absent or null gives `fallback`; other text throws vtcore::ParseError.
std::int64_t json_integer(const nlohmann::json &object, const char *key, std::int64_t fallback = 0);

struct NxCamera
{
    std::string id;
    std::string name = "Unknown Camera";
    std::string model;
    std::string vendor;
    std::string status = "online";
    std::string server_id;
    std::string physical_id;
    std::string mac;
    std::string url;
    bool has_archive = true;

    // Missing keys take the defaults; a missing "status" reads as "offline".
    static NxCamera from_dict(const nlohmann::json &d);
    std::string display_text() const;
};

// Its implicit moves are those of std::string and nlohmann::json, which throw nothing; the check
// cannot see that through the JSON library's assertions.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct NxRule
{
    std::string id;
    std::string comment;
    bool disabled = false;
    std::string event_type;
    std::string action_type;
    std::string schedule;
    nlohmann::json metadata;

    // Throws vtcore::ParseError when "id" is missing.
    static NxRule from_dict(const nlohmann::json &d);
};

struct NxTimeInfo
{
    std::int64_t vms_time_ms = 0;
    std::int64_t os_time_ms = 0;
    std::string timezone_id = "UTC";
    std::int64_t timezone_offset_ms = 0;

    // Reads the "reply" object, or the object itself when it has none.
    static NxTimeInfo from_dict(const nlohmann::json &d);
    // Offset in seconds, rounded down.
    std::int64_t utc_offset_seconds() const;
};

struct NxUser
{
    std::string id;
    std::string name;
    std::string email;
    std::string full_name;
    std::string permissions;
    std::string user_role_id;
    bool is_ldap = false;
    bool is_enabled = true;
    bool is_cloud = false;

    static NxUser from_dict(const nlohmann::json &d);
};

} // namespace vtcore::nx
