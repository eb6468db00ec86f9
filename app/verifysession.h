// The instance's session check of the websocket bus (`VerifySession` of
// `WebsocketBusApp`): the request's session identifier verified by the
// user service. The application core answers the bus with it.
#pragma once

#include "app/api/user.h"
#include "lib/httpserver/request.h"

namespace quillora::app {

// True when the request carries a session identifier (header "SESSIONID",
// else cookie "sessionid") that the user service verifies without forcing a
// login; false without a user service.
bool VerifySession(api::UserService* users, const httpserver::Request& r);

}  // namespace quillora::app
