#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/profile_service.h"

namespace brivantelo::handlers {

// The four profile routes. Profile creation departs from the shared status
// table: its body is decoded strictly, a refused body answers 400 "Revisa los
// campos del nuevo perfil.", and a failure that is not a refusal of the
// profile's data answers 500 without the database's text.
class ProfileHandler {
 public:
  explicit ProfileHandler(services::ProfileService& service) : service_(service) {}

  // GET /api/profiles: every profile, without resolving an active one.
  void ListProfiles(http::Request& req, http::Response& res);
  // POST /api/profiles
  void CreateProfile(http::Request& req, http::Response& res);
  // GET /api/profiles/:id: ResolveProfile of the path's id, so a blank id
  // answers the default profile.
  void GetProfile(http::Request& req, http::Response& res);
  // PUT /api/profiles/:id
  void UpdateProfile(http::Request& req, http::Response& res);

 private:
  services::ProfileService& service_;
};

}  // namespace brivantelo::handlers
