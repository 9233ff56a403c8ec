#pragma once

#include <string>

#include "vtcore/xml/xml.h"

// Small records of the Axis client.
namespace vtcore::axis {

struct AxisCamera
{
    std::string id;
    std::string name;
    std::string model;
    std::string firmware;

    // "name (model)", or the name alone when the model is empty.
    std::string display_text() const;
};

struct AxisRule
{
    std::string rule_id;
    std::string name;
    bool enabled = true;
    std::string xml;

    // From the "RuleID", "Name" and "Enabled" attributes of an ActionRule element ("Enabled"
    // true unless it says otherwise, ignoring case).
    static AxisRule from_xml_element(const vtcore::xml::Element &element);
};

} // namespace vtcore::axis
