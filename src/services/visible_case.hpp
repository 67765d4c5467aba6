#pragma once

#include <string>
#include <string_view>

namespace services {

// The ethical wall as one SQL condition: true when the case (the row named case_alias, of
// the tables' "cases") is visible to the user whose id is the placeholder user_param. A
// restricted case is visible only to its assignees and the firm's owners. Every statement
// of the conflict check and search that reads case data applies it next to its tenant
// filter; a case alias that is NULL (no case) gives NULL, which callers treat explicitly.
inline std::string VisibleCase(std::string_view case_alias, std::string_view user_param) {
  std::string c(case_alias), u(user_param);
  return "(NOT " + c + ".restricted OR EXISTS (SELECT 1 FROM case_assignments wall_a WHERE " +
         "wall_a.case_id = " + c + ".id AND wall_a.user_id = " + u + ") OR EXISTS (SELECT 1 " +
         "FROM user_tenants wall_o WHERE wall_o.tenant_id = " + c + ".tenant_id AND " +
         "wall_o.user_id = " + u + " AND wall_o.role = 'owner'))";
}

}  // namespace services
