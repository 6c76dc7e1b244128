#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/client_service.h"

namespace brivantelo::handlers {

// The five client routes, acting on the request's profile (getProfileID) and
// answering by the shared status table.
class ClientHandler {
 public:
  explicit ClientHandler(services::ClientService& service) : service_(service) {}

  void CreateClient(http::Request& req, http::Response& res);  // POST /api/clients
  void ListClients(http::Request& req, http::Response& res);   // GET /api/clients
  void GetClient(http::Request& req, http::Response& res);     // GET /api/clients/:id
  void UpdateClient(http::Request& req, http::Response& res);  // PUT /api/clients/:id
  void DeleteClient(http::Request& req, http::Response& res);  // DELETE /api/clients/:id

 private:
  services::ClientService& service_;
};

}  // namespace brivantelo::handlers
