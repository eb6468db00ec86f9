/*
 * Answers false before asking the user service when there is no identifier; otherwise only the
 * presence of a result counts.
 */
#include "app/verifysession.h"

#include "app/api/path.h"

namespace quillora::app {

bool VerifySession(api::UserService* users, const httpserver::Request& r) {
  std::string id = api::FindSessionId(r);
  if (id.empty() || users == nullptr) return false;
  return users->VerifySessionId(id, false).has_value();
}

}  // namespace quillora::app
