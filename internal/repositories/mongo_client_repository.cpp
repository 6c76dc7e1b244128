#include "internal/repositories/mongo_client_repository.h"

namespace brivantelo::repositories {

MongoClientRepository::MongoClientRepository(mongo::Collection collection)
    : listings_(collection.Sibling(std::string(kListingVersionsCollection)), collection.name()),
      store_(std::move(collection), base::Error("client not found")) {}

base::Status MongoClientRepository::Marked(const base::Context& ctx, base::Status written) {
  // Marked even when the write failed: part of it may have been done.
  base::Status marked = listings_.Changed(ctx);
  if (!written) return written;
  return marked;
}

base::Status MongoClientRepository::Create(const base::Context& ctx, domain::Client& client) {
  return Marked(ctx, store_.Create(ctx, client));
}

base::Status MongoClientRepository::CreateMany(const base::Context& ctx,
                                               std::vector<domain::Client>& clients) {
  return Marked(ctx, store_.CreateMany(ctx, clients));
}

base::Status MongoClientRepository::Delete(const base::Context& ctx, std::string_view profile,
                                           std::string_view id) {
  return Marked(ctx, store_.Delete(ctx, profile, id));
}

base::Status MongoClientRepository::DeleteAll(const base::Context& ctx, std::string_view profile) {
  return Marked(ctx, store_.DeleteAll(ctx, profile));
}

base::Result<std::vector<domain::Client>> MongoClientRepository::GetAll(const base::Context& ctx,
                                                                        std::string_view profile) {
  return store_.GetAll(ctx, profile);
}

base::Result<std::string> MongoClientRepository::ListJSON(const base::Context& ctx,
                                                          std::string_view profile) {
  return listings_.Get(ctx, profile, [&] { return store_.ListJSON(ctx, profile); });
}

base::Result<domain::Client> MongoClientRepository::GetByID(const base::Context& ctx,
                                                            std::string_view profile,
                                                            std::string_view id) {
  return store_.GetByID(ctx, profile, id);
}

base::Status MongoClientRepository::Update(const base::Context& ctx, std::string_view id,
                                           domain::Client& client) {
  return Marked(ctx, store_.Update(ctx, id, client));
}

base::Status MongoClientRepository::ForEach(
    const base::Context& ctx, const std::function<base::Status(const domain::Client&)>& each) {
  return store_.ForEach(ctx, each);
}

}  // namespace brivantelo::repositories
