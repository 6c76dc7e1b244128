#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/contact_service.h"

namespace brivantelo::handlers {

// The five contact routes, acting on the request's profile (getProfileID) and
// answering by the shared status table.
class ContactHandler {
 public:
  explicit ContactHandler(services::ContactService& service) : service_(service) {}

  void CreateContact(http::Request& req, http::Response& res);  // POST /api/contacts
  void ListContacts(http::Request& req, http::Response& res);   // GET /api/contacts
  void GetContact(http::Request& req, http::Response& res);     // GET /api/contacts/:id
  void UpdateContact(http::Request& req, http::Response& res);  // PUT /api/contacts/:id
  void DeleteContact(http::Request& req, http::Response& res);  // DELETE /api/contacts/:id

 private:
  services::ContactService& service_;
};

}  // namespace brivantelo::handlers
