#pragma once

// The issuer snapshot that invoices and budgets carry, so that a document
// keeps the issuer's data as it was when issued.

#include "internal/domain/records.h"

namespace brivantelo::services {

// The profile's id (hexadecimal), name and type, and copies of its address,
// contact, bank, logo, currency and tax defaults.
domain::EmitterData emitterDataFromProfile(const domain::Profile& profile);

// Completes a snapshot stored before snapshots were complete. One that holds
// any of the issuer's name, tax id, address, city, postal code, country,
// email, phone or IBAN keeps what it has and takes only its empty texts and
// zero percentages from the profile; one without any of them becomes the
// profile's snapshot.
void completeEmitterData(domain::EmitterData& emitter, const domain::Profile& profile);

}  // namespace brivantelo::services
