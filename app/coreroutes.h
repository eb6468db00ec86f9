// The core routes of the local API: one login route per login of the user
// service and the logout (each publishing StateChanged "userlogin" or
// "userlogout"; a login refused with "serial not found" publishes
// "devicedeleted", the cloud having dropped this device), and the link
// status of the peer transport. Replies are the JSON envelope with the
// answer under "result"; failures the error envelope of the wrappers.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/api/app.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

// The largest JSON body a core route reads.
inline constexpr size_t kCoreRouteBodyLimit = 1 << 20;

// The text of a NAT type of the NAT detection ("Unknown" for any value
// outside 0..8).
std::string_view NatTypeText(int32_t type);

// Registers the routes (paths in the README's route table).
void RegisterCoreRoutes(api::App& app, httpserver::Router& router);

}  // namespace quillora::app
