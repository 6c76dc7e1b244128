#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/http/router.h"
#include "internal/services/client_service.h"

namespace brivantelo::handlers {

// The five client routes, acting on the request's profile (getProfileID) and
// answering by the shared status table.
class ClientHandler {
 public:
  explicit ClientHandler(services::ClientService& service) : service_(service), gate_(service) {}

  void CreateClient(http::Request& req, http::Response& res);  // POST /api/clients
  void ListClients(http::Request& req, http::Response& res);   // GET /api/clients
  void GetClient(http::Request& req, http::Response& res);     // GET /api/clients/:id
  void UpdateClient(http::Request& req, http::Response& res);  // PUT /api/clients/:id
  void DeleteClient(http::Request& req, http::Response& res);  // DELETE /api/clients/:id

  // For GET /api/clients: listings wait for what tells whether the kept one
  // is still current without holding a worker each.
  http::Gate& ListingGate() { return gate_; }

 private:
  class Gate final : public http::Gate {
   public:
    explicit Gate(services::ClientService& service) : service_(service) {}
    void Wait(const base::Context& ctx, std::move_only_function<void()> ready) override {
      service_.AfterListingCheck(ctx, std::move(ready));
    }

   private:
    services::ClientService& service_;
  };

  services::ClientService& service_;
  Gate gate_;
};

}  // namespace brivantelo::handlers
