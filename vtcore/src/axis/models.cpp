/*
 * Builds a camera's display label and reads an action rule from its XML element.
 */
#include "vtcore/axis/models.h"

#include <algorithm>
#include <cctype>

namespace vtcore::axis {

std::string AxisCamera::display_text() const
{
    return model.empty() ? name : name + " (" + model + ")";
}

AxisRule AxisRule::from_xml_element(const vtcore::xml::Element &element)
{
    AxisRule rule;
    // Rule ids and names come as attributes or, in GetActionRules answers, as child elements.
    rule.rule_id = element.attribute("RuleID").value_or(element.child_text("RuleID"));
    rule.name = element.attribute("Name").value_or(element.child_text("Name"));
    // A missing value counts as "true", so the rule is enabled. After lower-casing, any text but
    // "true" disables it, "1" and "yes" included.
    std::string enabled =
        element.attribute("Enabled").value_or(element.child_text("Enabled", "true"));
    std::transform(enabled.begin(), enabled.end(), enabled.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rule.enabled = enabled == "true";
    return rule;
}

} // namespace vtcore::axis
